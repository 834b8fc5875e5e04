// bench-autopilot: how punctually the autopilot starts events, what waiting
// costs, and how fast the engine stops.
//   bench-autopilot [--events N] [--spacing SECONDS] [--idle SECONDS]
// 1. Lateness: N events (default 20) scheduled SPACING seconds apart (default
//    2) are each waited for with the real clock; the start of each is compared
//    with its scheduled time (p50, p99, max, and any early start). An event
//    less than a second ahead when its wait begins starts at once by design:
//    such events are counted apart, and an early start of any other is a
//    fault (the program then exits 1).
// 2. CPU while waiting for an event 10 minutes ahead, sampled over IDLE
//    seconds (default 20) of that wait.
// 3. Time from stop_engine() during the wait between cycles to the engine
//    stopped.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/autopilot_config.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/autopilot_service/autopilot_engine.h"
#include "services/autopilot_service/autopilot_service.h"
#include "services/autopilot_service/execution_timing.h"

namespace {

using namespace std::chrono;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class InstantCycle : public vt::CycleService {
 public:
  vt::Json start_autopilot() override { return {{"status", "success"}}; }
  vt::Json reset_autopilot() override { return {{"status", "reset"}}; }
  std::string get_current_state() const override { return "rest"; }
  void request_cancel() override {}
};

}  // namespace

int main(int argc, char** argv) {
  int events = 20;
  double spacing = 2.0, idle = 20.0;
  vt::cli::Options options("bench-autopilot",
                           "How punctually the autopilot starts events, what waiting costs, and how fast\n"
                           "the engine stops.");
  options.integer("--events", "N", "events whose start is timed (default 20)", &events, 1, 100000)
      .number("--spacing", "SECONDS", "time between two events (default 2)", &spacing, 0, 3600)
      .number("--idle", "SECONDS", "time over which the CPU of a long wait is sampled (default 20)", &idle, 0, 3600);
  if (auto status = options.parse(argc, argv)) return *status;
  vt::log::setup(vt::log::Format::kAutopilot, spdlog::level::err);  // keep the measurement quiet
  vt::AutopilotConfig::USER_TIMEZONE = "UTC";
  vt::AutopilotConfig::SERVER_TIMEZONE = "UTC";

  vt::AutopilotServiceDeps deps;
  deps.make_orchestrator = vt::OrchestratorFactory{};
  std::FILE* devnull = std::freopen("/dev/null", "w", stdout);  // the waits print their lines
  vt::AutopilotService service(false, deps);

  // 1. Lateness of event starts.
  std::vector<double> lateness_ms;
  int in_window = 0;
  auto first = system_clock::now() + milliseconds{1500};
  for (int i = 0; i < events; ++i) {
    auto when = floor<microseconds>(first + duration_cast<microseconds>(duration<double>(spacing * i)));
    std::string text = vt::timeutil::iso_utc_with_offset(when);
    const bool window = when - system_clock::now() < seconds{1};
    service._wait_until_execution_time(text, std::to_string(i + 1));
    const double late = duration<double, std::milli>(system_clock::now() - when).count();
    if (window) ++in_window;
    else lateness_ms.push_back(late);
  }
  if (lateness_ms.empty()) lateness_ms.push_back(0);
  std::sort(lateness_ms.begin(), lateness_ms.end());
  auto pct = [&](double p) {
    size_t k = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(lateness_ms.size()))) - 1;
    return lateness_ms[std::min(k, lateness_ms.size() - 1)];
  };
  int early = static_cast<int>(std::count_if(lateness_ms.begin(), lateness_ms.end(), [](double v) { return v < 0; }));

  // 2. CPU while waiting for an event ten minutes ahead.
  std::string far = vt::timeutil::iso_utc_with_offset(floor<microseconds>(system_clock::now() + minutes{10}));
  std::thread waiter([&] { service._wait_until_execution_time(far, "far"); });
  std::this_thread::sleep_for(milliseconds{200});
  double cpu0 = cpu_seconds();
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(idle));
  double cpu_share = (cpu_seconds() - cpu0) / duration<double>(steady_clock::now() - t0).count();
  service.request_cancel();
  waiter.join();

  // 3. Stop during the wait between cycles.
  vt::EngineSettings settings;
  settings.cycle_interval = 30;
  vt::AutopilotEngine engine(std::make_shared<InstantCycle>(), settings);
  engine.start_engine();
  std::this_thread::sleep_for(milliseconds{500});  // the first cycle is over; the wait has begun
  auto asked = steady_clock::now();
  engine.stop_engine();
  double stop_ms = duration<double, std::milli>(steady_clock::now() - asked).count();

  (void)devnull;
  std::fprintf(stderr,
               "event start lateness over %d events (%.1f s apart): p50 %.3f ms, p99 %.3f ms, max %.3f ms, "
               "early starts %d; %d more, inside the designed one-second window, started at once\n"
               "CPU while waiting for an event 10 minutes ahead: %.4f%% of a core (over %.0f s)\n"
               "stop_engine during the wait between cycles: %.1f ms to stopped (state %s)\n",
               events - in_window, spacing, pct(50), pct(99), lateness_ms.back(), early, in_window,
               cpu_share * 100.0, idle, stop_ms,
               engine.engine_state().c_str());
  return early == 0 ? 0 : 1;
}
