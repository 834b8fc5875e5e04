/*
 * Runs autopilot cycles one after another on an engine thread, with each cycle on a detached
 * worker thread of its own so that a cycle that hangs can be given up. The public operations
 * start, stop, pause and resume that loop through flags and condition variables, and report its
 * progress as JSON. All state lives in one Shared object, which the engine and its thread both
 * hold, so the thread can outlive the engine. Between cycles the loop checks its limits, backs off
 * after failures and waits out the interval. Waits go through the Clock given at construction,
 * apart from the paused loop's.
 */
#include "services/autopilot_service/autopilot_engine.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/autopilot_config.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/time_util.h"
#include "services/autopilot_service/autopilot_service.h"

namespace vt {
using std::chrono::seconds;

EngineSettings EngineSettings::from_config() {
  EngineSettings s;
  s.cycle_interval = AutopilotConfig::CYCLE_INTERVAL;
  s.max_cycles = AutopilotConfig::MAX_CYCLES;
  s.auto_restart_on_failure = AutopilotConfig::AUTO_RESTART_ON_FAILURE;
  s.max_consecutive_failures = AutopilotConfig::MAX_CONSECUTIVE_FAILURES;
  s.failure_backoff_multiplier = AutopilotConfig::FAILURE_BACKOFF_MULTIPLIER;
  s.enable_pause_between_cycles = AutopilotConfig::ENABLE_PAUSE_BETWEEN_CYCLES;
  s.memory_cleanup_interval = AutopilotConfig::MEMORY_CLEANUP_INTERVAL;
  s.max_cycle_duration = AutopilotConfig::MAX_CYCLE_DURATION;
  s.shutdown_timeout = AutopilotConfig::SHUTDOWN_TIMEOUT;
  return s;
}

namespace {

// Cycle workers still running in the process (abandoned ones included).
std::atomic<int> g_live_cycle_workers{0};

Json result(const std::string& status, const std::string& message) {
  Json r = Json::object();
  r["status"] = status;
  r["message"] = message;
  return r;
}

// Durations come from the monotonic clock: a jump of the wall clock (a
// correction, a change of summer time by hand) must not read as a cycle of
// hours. Start times shown to people stay on the wall clock.
double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// Has three separate locks: mutex for state and counters, pause_mutex for the pause flag,
// thread_mutex for the thread handle. The loop takes the first two but never thread_mutex, which
// is why another thread may hold thread_mutex while it waits for the loop to end.
struct AutopilotEngine::Shared {
  std::shared_ptr<CycleService> service;
  EngineSettings settings;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<spdlog::logger> log = log::get("autopilot_engine");

  mutable std::mutex mutex;  // guards the fields below up to the flags
  std::string engine_state = "stopped";
  long long cycle_count = 0;
  long long total_cycles = 0;
  long long consecutive_failures = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> current_cycle_id;
  std::optional<std::chrono::system_clock::time_point> start_time;
  // Has meaning only once start_time is set; the readers test start_time first.
  std::chrono::steady_clock::time_point start_steady;
  std::chrono::steady_clock::time_point cycle_start_time;
  long long stats_total = 0, stats_successful = 0, stats_failed = 0;
  double stats_average = 0, stats_last = 0, stats_runtime = 0;

  StopSignal stop_event;
  std::mutex pause_mutex;
  std::condition_variable pause_cv;
  bool paused = false;  // guarded by pause_mutex

  // One owner at a time joins the engine thread: the caller's operations and
  // the destructor may run on different threads (a signal's stop and the
  // main routine's end).
  std::mutex thread_mutex;
  std::thread engine_thread;         // guarded by thread_mutex
  std::shared_future<void> loop_done;  // guarded by thread_mutex
  // Engine thread only.
  std::shared_future<void> worker_done;

  void set_state(const std::string& state) {
    std::lock_guard lock(mutex);
    engine_state = state;
  }
  std::string state() const {
    std::lock_guard lock(mutex);
    return engine_state;
  }
  bool is_paused() {
    std::lock_guard lock(pause_mutex);
    return paused;
  }

  // Waits for a future at most `limit`, on the engine's clock.
  bool wait_on(const std::shared_future<void>& f, std::chrono::microseconds limit) {
    // An invalid future means that nothing was ever started, so there is nothing to wait for.
    if (!f.valid()) return true;
    return clock->wait_for_work(
        limit, [&f](Clock::Duration real) { return f.wait_for(real) == std::future_status::ready; });
  }

  bool worker_running() const {
    // A wait of zero only polls. The valid() test must come first, since waiting on a future
    // without shared state is undefined.
    return worker_done.valid() && worker_done.wait_for(seconds{0}) != std::future_status::ready;
  }

  // Joins the engine thread once its loop has ended, waiting at most `limit`.
  // True when no engine thread is left; false when its loop is still going.
  bool finish_engine_thread(std::chrono::microseconds limit) {
    // The lock is held through both the wait and the join, so two callers cannot join the same
    // thread. Once loop_done is ready the thread has nothing left to do, and the join is short.
    std::lock_guard lock(thread_mutex);
    if (!engine_thread.joinable()) return true;
    if (!wait_on(loop_done, limit)) return false;
    engine_thread.join();
    return true;
  }

  void loop();
  bool run_cycle();
  void update_stats(bool success);
  bool back_off();
  void wait_for_next_cycle();
};

// Each pass tests stop, the cycle limit, the failure limit, the pause and a leftover worker, in
// that order, before it runs a cycle. Leaving the loop by any of these ends in the state
// "stopped".
void AutopilotEngine::Shared::loop() {
  set_state("running");
  log->info("Autopilot engine loop started");
  try {
    while (!stop_event.stop_requested()) {
      long long cycles, failures;
      {
        std::lock_guard lock(mutex);
        cycles = cycle_count;
        failures = consecutive_failures;
      }
      if (stop_event.stop_requested()) break;
      // An unset max_cycles means no limit. With a limit of 3, the pass after the third cycle
      // finds a count of 3 and ends the loop.
      if (settings.max_cycles && cycles >= *settings.max_cycles) {
        log->info("Reached maximum cycles ({})", *settings.max_cycles);
        break;
      }
      if (failures >= settings.max_consecutive_failures) {
        log->error("Too many consecutive failures ({})", failures);
        break;
      }
      if (is_paused()) {
        log->info("Engine paused, waiting for resume...");
        // stop_engine notifies without holding pause_mutex, so its signal can fall between the
        // test and the wait; the one-second limit makes sure the stop is still seen soon.
        // Afterwards the pass starts again from the top, so a stop during the pause starts no
        // cycle.
        std::unique_lock lock(pause_mutex);
        while (paused && !stop_event.stop_requested()) pause_cv.wait_for(lock, seconds{1});
        continue;
      }
      // A timed-out cycle may still be using the service, and a second one must not run beside it.
      // The wait goes in steps of a second so that a stop can break it off.
      if (worker_running()) {
        log->warn("Previous cycle still running - waiting for it to end before the next cycle");
        while (!wait_on(worker_done, seconds{1}))
          if (stop_event.stop_requested()) break;
        if (stop_event.stop_requested()) break;
      }
      bool success = run_cycle();
      update_stats(success);
      long long count;
      {
        // The failure count must be brought up to date before back_off, which reads it as its
        // exponent.
        std::lock_guard lock(mutex);
        if (success) consecutive_failures = 0;
        else ++consecutive_failures;
        count = cycle_count;
      }
      if (!success && !back_off()) break;
      // The first test also keeps a zero interval out of the modulo. With an interval of 10, the
      // clean-up follows cycles 10, 20 and so on.
      if (settings.memory_cleanup_interval >= 1 && count % settings.memory_cleanup_interval == 0) {
        log->info("🧹 Performing memory cleanup...");
        // Asks glibc to hand free heap memory back to the system.
        malloc_trim(0);
      }
      // A failed cycle comes here too, after its back-off, so the two waits add up.
      if (settings.enable_pause_between_cycles) wait_for_next_cycle();
    }
  } catch (const std::exception& e) {
    log->error("Fatal error in engine loop: {}", e.what());
    std::lock_guard lock(mutex);
    // The message stays readable in the status after the state turns to "stopped" below.
    last_error = e.what();
    engine_state = "error";
  }
  if (worker_running()) {
    // A cycle that outlived its time-out is asked once more to end, but the
    // loop does not wait for it: the engine is stopped now. The next loop
    // waits for it before it starts a cycle of its own.
    service->request_cancel();
  }
  // The state changes slightly before loop_done is set, so a caller can read "stopped" while this
  // thread is still ending; start_engine waits for that.
  set_state("stopped");
  log->info("Autopilot engine loop ended");
}

// Runs one cycle and returns true when its worker ended within max_cycle_duration, false when the
// preparation threw or the time ran out. It relies on the loop having waited for the previous
// worker, because it resets the service and replaces worker_done.
bool AutopilotEngine::Shared::run_cycle() {
  long long number;
  std::string id;
  {
    std::lock_guard lock(mutex);
    ++cycle_count;
    ++total_cycles;
    number = cycle_count;
    auto now = clock->now();
    // The seventh cycle, started at epoch second 1700000000, gets the ID cycle_7_1700000000.
    id = fmt::format("cycle_{}_{}", total_cycles,
                     std::chrono::duration_cast<seconds>(now.time_since_epoch()).count());
    current_cycle_id = id;
    cycle_start_time = clock->steady_now();
  }
  log->info("🔄 Starting cycle {} (ID: {})", number, id);
  try {
    service->reset_autopilot();
    // A detached thread cannot be joined, so this promise is how the engine learns that the worker
    // has ended.
    auto done = std::make_shared<std::promise<void>>();
    worker_done = done->get_future().share();
    ++g_live_cycle_workers;
    // The worker holds the service and the promise but nothing of the engine, so it can go on
    // after the engine is gone.
    std::thread([svc = service, done] {
      try {
        // An exception leaving a thread's function would end the whole process, so both handlers
        // stop it here, and set_value below is still reached.
        svc->start_autopilot();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception in autopilot cycle worker: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "Exception in autopilot cycle worker\n");
      }
      done->set_value();
      // The count falls just after the future becomes ready, so live_cycle_workers may briefly
      // include a worker whose cycle is already over.
      --g_live_cycle_workers;
    }).detach();
  } catch (const std::exception& e) {
    log->error("❌ Cycle {} failed: {}", number, e.what());
    std::lock_guard lock(mutex);
    last_error = e.what();
    return false;
  }
  if (!wait_on(worker_done, wait_seconds(settings.max_cycle_duration))) {
    log->error("Cycle {} timed out after {}s", number, settings.max_cycle_duration);
    // This only asks the cycle to end. worker_done stays in place, and the next pass waits on it.
    service->request_cancel();
    return false;
  }
  double took;
  {
    std::lock_guard lock(mutex);
    took = seconds_between(cycle_start_time, clock->steady_now());
  }
  log->info("✅ Cycle {} completed successfully in {:.2f}s", number, took);
  return true;
}

// Must run once after each run_cycle, which sets the total and the start time used here. Timed-out
// cycles count in the times as well.
void AutopilotEngine::Shared::update_stats(bool success) {
  std::lock_guard lock(mutex);
  stats_total = total_cycles;
  double t = seconds_between(cycle_start_time, clock->steady_now());
  stats_last = t;
  const auto count = static_cast<double>(stats_total);
  // Updates the mean without keeping the single times: an average of 10s over two cycles and a
  // third of 16s give (10 * 2 + 16) / 3 = 12s.
  stats_average = stats_total > 0 ? (stats_average * (count - 1) + t) / count : t;
  if (success) ++stats_successful;
  else ++stats_failed;
  stats_runtime = start_time ? seconds_between(start_steady, clock->steady_now()) : 0.0;
}

// Waits after a failure and returns false when the loop should end, either because restarts are
// off or because a stop came in.
bool AutopilotEngine::Shared::back_off() {
  if (!settings.auto_restart_on_failure) {
    log->error("Auto-restart disabled, stopping engine");
    return false;
  }
  long long failures;
  {
    std::lock_guard lock(mutex);
    failures = consecutive_failures;
  }
  // The wait grows with each failure in a row, up to 300s: an interval of 60 and a multiplier of 2
  // give 60, 120 and 240, and the fourth failure's 480 is cut to 300. The exponent is failures -
  // 1, so the first failure waits the plain interval.
  double backoff = std::min(300.0, static_cast<double>(settings.cycle_interval) *
                                       std::pow(settings.failure_backoff_multiplier, static_cast<double>(failures - 1)));
  // A negative or NaN multiplier would make no wait, not an undefined one.
  if (!(backoff > 0)) backoff = 0;
  log->warn("Failure {}, backing off for {:.1f}s", failures, backoff);
  // Whole seconds are slept one at a time, with the stop flag tested before each.
  auto whole = static_cast<long long>(backoff);
  for (long long i = 0; i < whole; ++i) {
    if (stop_event.stop_requested()) return false;
    stop_event.sleep_for(*clock, seconds{1});
  }
  return true;
}

// A pause does not shorten this wait; the loop notices it on its next pass.
void AutopilotEngine::Shared::wait_for_next_cycle() {
  log->info("⏳ Waiting {}s before next cycle...", settings.cycle_interval);
  for (long long i = 0; i < settings.cycle_interval; ++i) {
    if (stop_event.stop_requested()) return;
    stop_event.sleep_for(*clock, seconds{1});
  }
}

AutopilotEngine::AutopilotEngine(std::shared_ptr<Clock> clock)
    : AutopilotEngine(nullptr, EngineSettings::from_config(), clock) {}

AutopilotEngine::AutopilotEngine(std::shared_ptr<CycleService> service, EngineSettings settings,
                                 std::shared_ptr<Clock> clock)
    : shared_(std::make_shared<Shared>()) {
  // The default service below gets this same clock, so that engine and cycles agree on the time.
  shared_->clock = clock ? clock : real_clock();
  shared_->settings = settings;
  if (!service) {
    AutopilotServiceDeps deps;
    deps.clock = shared_->clock;
    service = std::make_shared<AutopilotService>(AutopilotConfig::SUPABASE_ENABLED, deps);
  }
  shared_->service = std::move(service);
  shared_->log->info("AutopilotEngine initialized");
}

// Requests the stop and clears the pause before notifying, so that a paused loop wakes and ends.
// The wait for it is bounded by shutdown_timeout.
AutopilotEngine::~AutopilotEngine() {
  auto& s = *shared_;
  s.stop_event.request_stop();
  {
    std::lock_guard lock(s.pause_mutex);
    s.paused = false;
  }
  s.pause_cv.notify_all();
  if (!s.finish_engine_thread(wait_seconds(s.settings.shutdown_timeout))) {
    std::lock_guard lock(s.thread_mutex);
    // The lock was released in between, so another thread may have joined it meanwhile; detaching
    // a thread that is not joinable would throw.
    if (s.engine_thread.joinable()) s.engine_thread.detach();  // it keeps its own reference to the shared data
  }
}

// Counts over all engines in the process.
int AutopilotEngine::live_cycle_workers() { return g_live_cycle_workers.load(); }

Json AutopilotEngine::start_engine() {
  auto& s = *shared_;
  std::string state = s.state();
  if (state != "stopped") {
    s.log->warn("Engine is already {}", state);
    return result("error", "Engine is already " + state);
  }
  // The loop of an earlier start may still be finishing.
  if (!s.finish_engine_thread(wait_seconds(s.settings.shutdown_timeout))) {
    s.log->warn("Engine is already stopping");
    return result("error", "Engine is already stopping");
  }
  s.log->info("Starting autopilot engine");
  {
    // Set before the thread exists, so that the loop's own "running" cannot be overwritten by
    // "starting".
    std::lock_guard lock(s.mutex);
    s.engine_state = "starting";
    s.start_time = s.clock->now();
    s.start_steady = s.clock->steady_now();
  }
  // Safe in this place only because the old loop has ended: clearing the flag earlier would hide
  // the stop from it and it would run on.
  s.stop_event.reset();
  {
    std::lock_guard lock(s.pause_mutex);
    // stop_engine leaves the flag as it is, so a stop during a pause would otherwise make the new
    // loop start paused.
    s.paused = false;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::lock_guard lock(s.thread_mutex);
  // The future and the thread change under one lock, so finish_engine_thread cannot pair the new
  // thread with the old, already finished future.
  s.loop_done = done->get_future().share();
  s.engine_thread = std::thread([keep = shared_, done] {
    keep->loop();
    done->set_value();
  });
  return result("success", "Autopilot engine started");
}

Json AutopilotEngine::stop_engine() {
  auto& s = *shared_;
  if (s.state() == "stopped") {
    s.log->warn("Engine is already stopped");
    return result("error", "Engine is already stopped");
  }
  s.log->info("Stopping autopilot engine");
  s.set_state("stopping");
  s.stop_event.request_stop();
  s.pause_cv.notify_all();
  // A loop that outlasts the time-out is left to end by itself, and the next start_engine waits
  // for it.
  s.finish_engine_thread(wait_seconds(s.settings.shutdown_timeout));
  s.set_state("stopped");
  return result("success", "Autopilot engine stopped");
}

Json AutopilotEngine::pause_engine() {
  auto& s = *shared_;
  {
    // The test and the change share one lock, so of two callers pausing at once only one succeeds.
    // A cycle under way is not interrupted; the loop sees the flag on its next pass.
    std::lock_guard lock(s.mutex);
    if (s.engine_state != "running") return result("error", "Cannot pause engine in state: " + s.engine_state);
    s.log->info("Pausing autopilot engine");
    s.engine_state = "paused";
  }
  std::lock_guard lock(s.pause_mutex);
  s.paused = true;
  return result("success", "Autopilot engine paused");
}

Json AutopilotEngine::resume_engine() {
  auto& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (s.engine_state != "paused") return result("error", "Cannot resume engine in state: " + s.engine_state);
    s.log->info("Resuming autopilot engine");
    s.engine_state = "running";
  }
  {
    std::lock_guard lock(s.pause_mutex);
    s.paused = false;
  }
  // Wakes the loop at once instead of at the end of its one-second wait.
  s.pause_cv.notify_all();
  return result("success", "Autopilot engine resumed");
}

std::string AutopilotEngine::engine_state() const { return shared_->state(); }

// The engine's fields are copied under one lock and so belong to the same moment. The service is
// asked after the lock is released, so a slow answer does not hold up the loop.
Json AutopilotEngine::get_engine_status() const {
  auto& s = *shared_;
  Json status = Json::object();
  {
    std::lock_guard lock(s.mutex);
    status["engine_state"] = s.engine_state;
    status["cycle_count"] = s.cycle_count;
    status["total_cycles"] = s.total_cycles;
    status["consecutive_failures"] = s.consecutive_failures;
    status["last_error"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
    status["current_cycle_id"] = s.current_cycle_id ? Json(*s.current_cycle_id) : Json(nullptr);
    status["start_time"] = s.start_time ? Json(timeutil::iso_local(*s.start_time)) : Json(nullptr);
    status["uptime_seconds"] = s.start_time ? seconds_between(s.start_steady, s.clock->steady_now()) : 0.0;
    Json stats = Json::object();
    // Taken over when a cycle ends, so during the fifth cycle this still says 4 while the outer
    // total_cycles says 5.
    stats["total_cycles"] = s.stats_total;
    stats["successful_cycles"] = s.stats_successful;
    stats["failed_cycles"] = s.stats_failed;
    stats["average_cycle_time"] = s.stats_average;
    stats["last_cycle_time"] = s.stats_last;
    stats["total_runtime"] = s.stats_runtime;
    status["cycle_stats"] = stats;
  }
  status["configuration"] = AutopilotConfig::get_config_summary();
  status["autopilot_state"] = s.service->get_current_state();
  return status;
}

}  // namespace vt
