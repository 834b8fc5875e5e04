/*
 * Runs the engine against a scripted cycle service and, in nearly all tests, a fake clock, so that
 * waits of minutes pass in moments. The fixture makes the clock and the service; a test sets the
 * script and the settings, builds the engine, starts it and then polls in real time until a state,
 * a log line or a flag shows up. The evidence comes from three places: the captured log lines of
 * the engine, its status record, and the counters and flags of the cycle service. Those counters
 * and flags are atomics because the service is called from the engine's threads while the test
 * reads them. The script has to be in place before the start, as the tests write it without a
 * lock.
 */
#include "services/autopilot_service/autopilot_engine.h"

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "config/autopilot_config.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/autopilot_service/autopilot_service.h"
#include "tests/test_support.h"

namespace vt {
namespace {

using namespace std::chrono;
// A cycle service whose cycles take 10 fake seconds, hang until they are
// cancelled or released, or stay stuck until released, as scripted per cycle
// ("ok", "jump", "hang" or "stuck"; "ok" when the script is used up). It notes any overlap of a cycle with a reset or another cycle.
class FakeCycle : public CycleService {
 public:
  explicit FakeCycle(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  std::deque<std::string> script;  // set before the engine starts
  // Counts cycles begun, so a cycle that hangs is counted while it still hangs.
  std::atomic<int> starts{0};
  std::atomic<int> resets{0};
  // Once true it stays true, as nothing in this class clears it; one check at the end of a test
  // covers all the cycles before it.
  std::atomic<bool> overlap{false};
  // Stays set through a reset, unlike cancelled, so after a release later "hang" and "stuck" steps
  // end at once.
  std::atomic<bool> release{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> in_cycle{false};

  Json start_autopilot() override {
    // fetch_add gives the count before the addition: 0 for a lone cycle, 1 or more when another
    // one is still inside.
    if (running_.fetch_add(1) > 0) overlap = true;
    std::string step;
    {
      // Covers only the taking of a step; holding it through the cycle would make a second cycle
      // wait here instead of running beside the first.
      std::lock_guard lock(mutex_);
      if (!script.empty()) {
        step = script.front();
        script.pop_front();
      }
    }
    ++starts;
    // Set after starts is raised, so a test that sees in_cycle finds the cycle already counted.
    in_cycle = true;
    if (step == "hang" || step == "stuck") {
      auto deadline = steady_clock::now() + seconds{20};  // a safety net for a broken engine
      // "hang" leaves on a cancel or a release, "stuck" on a release alone. The loop sleeps in
      // real time and leaves the fake clock untouched.
      while (!(step == "hang" && cancelled) && !release && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds{1});
    } else {
      if (step == "jump")  // the wall clock is set two hours ahead during the cycle
        if (auto fake = std::dynamic_pointer_cast<FakeClock>(clock_)) fake->set_now(fake->now() + hours{2});
      clock_->sleep_for(seconds{10});
    }
    // running_ drops last, so a reset that comes in before the cycle is completely through still
    // shows as an overlap.
    in_cycle = false;
    --running_;
    return {{"status", "success"}};
  }
  // Lowers the cancel flag so that the next "hang" really hangs; left up, every hang after the
  // first time-out would end at once.
  Json reset_autopilot() override {
    ++resets;
    if (running_ > 0) overlap = true;
    cancelled = false;
    return {{"status", "reset"}};
  }
  // The fixed text lets a test recognise this value in the autopilot_state field of the engine's
  // status.
  std::string get_current_state() const override { return "rest"; }
  // Raises a flag and returns without waiting; a hanging cycle sees it at its next check, about a
  // millisecond later, and a stuck one ignores it.
  void request_cancel() override { cancelled = true; }

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  // Cycles inside start_autopilot at this moment. Anything above 1, or above 0 during a reset, is
  // an overlap.
  std::atomic<int> running_{0};
};

class AutopilotEngineTest : public ::testing::Test {
 protected:
  // Some tests also call this in mid-test to get a new clock and a new service with zeroed
  // counters. An engine keeps what it was given, so the call must come before make().
  void SetUp() override {
    AutopilotConfig::reset_for_testing();
    clock_ = std::make_shared<FakeClock>();
    cycle_ = std::make_shared<FakeCycle>(clock_);
  }
  void TearDown() override { AutopilotConfig::reset_for_testing(); }

  // With no clock given, the engine shares the fixture's fake clock with the cycle service, so the
  // sleeps of both fall on one time line.
  std::unique_ptr<AutopilotEngine> make(EngineSettings settings, std::shared_ptr<Clock> clock = nullptr) {
    return std::make_unique<AutopilotEngine>(cycle_, settings, clock ? clock : clock_);
  }

  // Waits (real time) until the engine's state is `state`.
  static bool wait_state(AutopilotEngine& engine, const std::string& state, milliseconds limit = milliseconds{5000}) {
    // A state that comes and goes between two polls can be missed, so wait for one that lasts,
    // such as a stopped loop or a cycle that hangs.
    return testing::eventually([&] { return engine.engine_state() == state; }, limit, milliseconds{1});
  }

  static std::vector<std::string> engine_lines(const log::Capture& capture) {
    std::vector<std::string> out;
    // The capture may hold lines of other sources too; the filter keeps their wording from
    // affecting the counts.
    for (const auto& r : capture.records())
      if (r.source == "autopilot_engine") out.push_back(r.message);
    return out;
  }

  // Compares whole lines, not parts of them, so every number and symbol in the expected text
  // matters.
  static int count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<FakeCycle> cycle_;
};

TEST_F(AutopilotEngineTest, fresh_status_record) {
  auto engine = make(EngineSettings{});
  auto status = engine->get_engine_status();
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names, and that order is not
  // alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"engine_state", "cycle_count", "total_cycles", "consecutive_failures",
                                            "last_error", "current_cycle_id", "start_time", "uptime_seconds",
                                            "cycle_stats", "configuration", "autopilot_state"}));
  EXPECT_EQ(status["engine_state"], "stopped");
  EXPECT_EQ(status["cycle_count"], 0);
  EXPECT_TRUE(status["last_error"].is_null());
  EXPECT_TRUE(status["current_cycle_id"].is_null());
  EXPECT_TRUE(status["start_time"].is_null());
  EXPECT_EQ(status["uptime_seconds"], 0.0);
  // Comparing the dumped text also pins the number types: counts print as 0, times as 0.0.
  EXPECT_EQ(status["cycle_stats"].dump(),
            R"({"total_cycles":0,"successful_cycles":0,"failed_cycles":0,"average_cycle_time":0.0,)"
            R"("last_cycle_time":0.0,"total_runtime":0.0})");
  EXPECT_EQ(status["autopilot_state"], "rest");
}

TEST_F(AutopilotEngineTest, cycle_limit_runs_each_cycle_then_waits_and_stops) {
  EngineSettings s;
  s.max_cycles = 2;
  auto engine = make(s);
  log::Capture capture;
  EXPECT_EQ(engine->start_engine().dump(), R"({"status":"success","message":"Autopilot engine started"})");
  auto again = engine->start_engine();
  if (engine->engine_state() != "stopped") {  // the loop may already be over
    EXPECT_EQ(again["status"], "error");
    // rfind with position 0 tests for a prefix. The word after it is left open because it depends
    // on how far the loop has got.
    EXPECT_EQ(again["message"].get<std::string>().rfind("Engine is already ", 0), 0u);
  }
  ASSERT_TRUE(wait_state(*engine, "stopped"));
  auto lines = engine_lines(capture);
  // The wait follows the last cycle too: the limit is met only at the check before a third cycle,
  // hence two waits for two cycles.
  EXPECT_EQ(count(lines, "⏳ Waiting 30s before next cycle..."), 2);
  EXPECT_EQ(count(lines, "Reached maximum cycles (2)"), 1);
  EXPECT_EQ(count(lines, "Autopilot engine loop ended"), 1);
  EXPECT_EQ(cycle_->starts, 2);
  // One reset for each cycle.
  EXPECT_EQ(cycle_->resets, 2);
  auto status = engine->get_engine_status();
  EXPECT_EQ(status["cycle_stats"]["successful_cycles"], 2);
  // Ten fake seconds per cycle, plus a second whenever the engine's wait slice passed first.
  EXPECT_GE(status["cycle_stats"]["average_cycle_time"].get<double>(), 10.0);
  EXPECT_LE(status["cycle_stats"]["average_cycle_time"].get<double>(), 13.0);
  // The id of the last cycle stays in the record after the loop has ended.
  EXPECT_EQ(status["current_cycle_id"].get<std::string>().rfind("cycle_2_", 0), 0u);
  // The seconds may be 10 to 13, so only their first digit and the closing "s" are matched.
  EXPECT_TRUE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.rfind("✅ Cycle 1 completed successfully in 1", 0) == 0 && l.back() == 's';
              }) != lines.end());

  // A new start keeps the counters and ends at the first check.
  engine->start_engine();
  ASSERT_TRUE(wait_state(*engine, "stopped"));
  EXPECT_EQ(cycle_->starts, 2);
  EXPECT_EQ(count(engine_lines(capture), "Reached maximum cycles (2)"), 2);
}

// A cycle's figures are measured on the monotonic clock: a jump of the wall
// clock during a cycle does not read as hours of work.
TEST_F(AutopilotEngineTest, cycle_figures_ignore_a_wall_clock_jump) {
  EngineSettings s;
  s.max_cycles = 1;
  s.enable_pause_between_cycles = false;
  cycle_->script = {"jump"};
  auto engine = make(s);
  // Read before the start, so the check below can prove that the jump took place; without it, the
  // bounds on the figures would show nothing.
  const auto wall_start = clock_->now();
  engine->start_engine();
  ASSERT_TRUE(wait_state(*engine, "stopped"));
  EXPECT_GE(clock_->now() - wall_start, hours{2});
  auto status = engine->get_engine_status();
  // The cycle itself sleeps 10 seconds, and 13 leaves room for a few one-second wait slices.
  // Measured on the wall clock, the figures would be above 7200.
  for (const char* figure : {"last_cycle_time", "average_cycle_time", "total_runtime"}) {
    EXPECT_GE(status["cycle_stats"][figure].get<double>(), 10.0) << figure;
    EXPECT_LE(status["cycle_stats"][figure].get<double>(), 13.0) << figure;
  }
  EXPECT_LE(status["uptime_seconds"].get<double>(), 13.0);
}

TEST_F(AutopilotEngineTest, timed_out_cycles_back_off_and_never_overlap) {
  cycle_->script = {"hang", "hang", "hang"};
  EngineSettings s;
  s.max_cycle_duration = 5;
  auto engine = make(s);
  log::Capture capture;
  engine->start_engine();
  ASSERT_TRUE(wait_state(*engine, "stopped"));
  auto lines = engine_lines(capture);
  EXPECT_EQ(count(lines, "Cycle 1 timed out after 5s"), 1);
  // The default interval of 30 is multiplied by 2.0 for each earlier failure in the row: 30, then
  // 60, then 120.
  EXPECT_EQ(count(lines, "Failure 1, backing off for 30.0s"), 1);
  EXPECT_EQ(count(lines, "Failure 2, backing off for 60.0s"), 1);
  EXPECT_EQ(count(lines, "Failure 3, backing off for 120.0s"), 1);
  // The normal wait between cycles comes on top of the back-off, after the third failure as well.
  EXPECT_EQ(count(lines, "⏳ Waiting 30s before next cycle..."), 3);
  // The third failure still gets its back-off; the loop ends at the check that follows.
  EXPECT_EQ(count(lines, "Too many consecutive failures (3)"), 1);
  EXPECT_FALSE(cycle_->overlap);
  EXPECT_EQ(cycle_->starts, 3);
  auto status = engine->get_engine_status();
  EXPECT_EQ(status["consecutive_failures"], 3);
  EXPECT_EQ(status["cycle_stats"]["failed_cycles"], 3);
}

TEST_F(AutopilotEngineTest, back_off_is_capped_and_whole_seconds_are_waited) {
  // First case: 200 x 2.0 would be 400 and is capped at 300. Second case: a multiplier below 1
  // shrinks the wait, 5 x 0.5 = 2.5.
  struct {
    long long interval;
    double multiplier;
    std::vector<std::string> lines;
  } cases[] = {
      {200, 2.0, {"Failure 1, backing off for 200.0s", "Failure 2, backing off for 300.0s"}},
      {5, 0.5, {"Failure 1, backing off for 5.0s", "Failure 2, backing off for 2.5s"}},
  };
  for (const auto& c : cases) {
    // Gives each case a new clock, so after the loop clock_ holds the sleeps of the last case
    // alone.
    SetUp();
    cycle_->script = {"hang", "hang"};
    EngineSettings s;
    s.cycle_interval = c.interval;
    s.failure_backoff_multiplier = c.multiplier;
    s.max_consecutive_failures = 2;
    s.enable_pause_between_cycles = false;
    s.max_cycle_duration = 1;
    auto engine = make(s);
    log::Capture capture;
    engine->start_engine();
    ASSERT_TRUE(wait_state(*engine, "stopped"));
    auto lines = engine_lines(capture);
    for (const auto& line : c.lines) EXPECT_EQ(count(lines, line), 1) << line;
  }
  // 2.5 s of back-off sleeps two whole seconds: 1 (time-out) + 5 + 1 (time-out) + 2.
  long long slept = 0;
  // The sleeps are summed in microseconds, so 9'000'000 is nine seconds; the upper bound leaves
  // room for one more second.
  for (auto d : clock_->sleeps()) slept += d.count();
  EXPECT_GE(slept, 9'000'000);
  EXPECT_LE(slept, 10'000'000);
}

TEST_F(AutopilotEngineTest, failure_without_auto_restart_ends_the_loop_and_success_clears_failures) {
  {
    cycle_->script = {"hang"};
    EngineSettings s;
    s.auto_restart_on_failure = false;
    s.max_cycle_duration = 1;
    auto engine = make(s);
    log::Capture capture;
    engine->start_engine();
    ASSERT_TRUE(wait_state(*engine, "stopped"));
    auto lines = engine_lines(capture);
    EXPECT_EQ(count(lines, "Auto-restart disabled, stopping engine"), 1);
    // The loop ends right after the failure, before it would come to the wait between cycles.
    EXPECT_EQ(count(lines, "⏳ Waiting 30s before next cycle..."), 0);
    EXPECT_EQ(cycle_->starts, 1);
  }
  SetUp();
  // Two failures stay below the default limit of three, so the third cycle gets its chance to
  // succeed.
  cycle_->script = {"hang", "hang", "ok"};
  EngineSettings s;
  s.max_cycles = 3;
  s.max_cycle_duration = 1;
  // Of the three cycles only the third is a multiple of 3, hence a single clean-up line.
  s.memory_cleanup_interval = 3;
  auto engine = make(s);
  log::Capture capture;
  engine->start_engine();
  ASSERT_TRUE(wait_state(*engine, "stopped"));
  auto status = engine->get_engine_status();
  // A success clears the failures in a row, while the total of failed cycles keeps its 2.
  EXPECT_EQ(status["consecutive_failures"], 0);
  EXPECT_EQ(status["cycle_stats"]["successful_cycles"], 1);
  EXPECT_EQ(status["cycle_stats"]["failed_cycles"], 2);
  EXPECT_EQ(count(engine_lines(capture), "🧹 Performing memory cleanup..."), 1);
  EXPECT_FALSE(cycle_->overlap);
}

TEST_F(AutopilotEngineTest, refusals_and_pause_after_the_running_cycle) {
  EngineSettings s;
  s.max_cycles = 2;
  auto engine = make(s);
  EXPECT_EQ(engine->pause_engine().dump(),
            R"({"status":"error","message":"Cannot pause engine in state: stopped"})");
  EXPECT_EQ(engine->stop_engine().dump(), R"({"status":"error","message":"Engine is already stopped"})");

  cycle_->script = {"hang"};
  log::Capture capture;
  engine->start_engine();
  ASSERT_TRUE(wait_state(*engine, "running"));
  EXPECT_EQ(engine->start_engine().dump(), R"({"status":"error","message":"Engine is already running"})");
  EXPECT_EQ(engine->resume_engine().dump(),
            R"({"status":"error","message":"Cannot resume engine in state: running"})");
  // The pause has to fall inside the first cycle. Asked for earlier, it could hold the loop before
  // any cycle had begun.
  ASSERT_TRUE(testing::eventually([&] { return cycle_->in_cycle.load(); }, seconds{60}));
  EXPECT_EQ(engine->pause_engine().dump(), R"({"status":"success","message":"Autopilot engine paused"})");
  cycle_->release = true;
  // The cycle and its wait finish, then the loop holds.
  EXPECT_TRUE(testing::eventually(
      [&] { return count(engine_lines(capture), "Engine paused, waiting for resume...") > 0; }, seconds{5},
      milliseconds{1}));
  // Real time in which a loop that failed to hold would start its second cycle; only then does the
  // count of 1 mean something.
  std::this_thread::sleep_for(milliseconds{30});
  EXPECT_EQ(cycle_->starts, 1);
  EXPECT_EQ(count(engine_lines(capture), "⏳ Waiting 30s before next cycle..."), 1);
  auto resumed_at = steady_clock::now();
  EXPECT_EQ(engine->resume_engine().dump(), R"({"status":"success","message":"Autopilot engine resumed"})");
  EXPECT_TRUE(testing::eventually([&] { return cycle_->starts >= 2; }, seconds{5}, milliseconds{1}));
  EXPECT_EQ(cycle_->starts, 2);
  // Bounds in real time how long the resumed loop takes to begin the next cycle.
  EXPECT_LT(steady_clock::now() - resumed_at, milliseconds{1100});
  EXPECT_TRUE(wait_state(*engine, "stopped"));
}

TEST_F(AutopilotEngineTest, stop_during_the_wait_is_seen_within_a_second) {
  auto real = real_clock();
  // The engine runs on the real clock here but the cycle gets a fake one of its own, so its ten
  // seconds pass at once and the engine soon reaches its wait.
  cycle_ = std::make_shared<FakeCycle>(std::make_shared<FakeClock>());  // cycles take no real time
  auto engine = make(EngineSettings{}, real);
  log::Capture capture;
  engine->start_engine();
  // The stop must meet the loop in its 30-second wait and not in the cycle, so the wait's log line
  // is awaited first.
  EXPECT_TRUE(testing::eventually(
      [&] { return count(engine_lines(capture), "⏳ Waiting 30s before next cycle...") > 0; }, seconds{5},
      milliseconds{1}));
  auto asked = steady_clock::now();
  EXPECT_EQ(engine->stop_engine()["status"], "success");
  EXPECT_LT(steady_clock::now() - asked, milliseconds{1100});
  EXPECT_EQ(engine->engine_state(), "stopped");
  EXPECT_EQ(cycle_->starts, 1);
}

TEST_F(AutopilotEngineTest, stop_during_a_cycle_gives_up_after_the_shutdown_time_out_and_start_waits_for_it) {
  cycle_->script = {"hang"};
  EngineSettings s;
  s.max_cycles = 1;
  auto engine = make(s);
  engine->start_engine();
  ASSERT_TRUE(testing::eventually([&] { return cycle_->in_cycle.load(); }, seconds{60}));
  // The stop reports success although the cycle still hangs; the 30-second shutdown time-out
  // passes on the fake clock.
  EXPECT_EQ(engine->stop_engine()["status"], "success");
  EXPECT_EQ(engine->engine_state(), "stopped");
  EXPECT_TRUE(cycle_->in_cycle);  // the cycle itself is not interrupted
  // The old loop is still held by its cycle, so this start waits out the shutdown time-out and is
  // then refused.
  EXPECT_EQ(engine->start_engine().dump(), R"({"status":"error","message":"Engine is already stopping"})");
  cycle_->release = true;
  ASSERT_TRUE(testing::eventually([&] { return !cycle_->in_cycle; }, seconds{60}));
  // The old loop ends at its next check; a start then succeeds and meets the cycle limit.
  EXPECT_EQ(engine->start_engine()["status"], "success");
  ASSERT_TRUE(wait_state(*engine, "stopped"));
  // The first cycle used up the limit of one, so the accepted start runs no cycle of its own.
  EXPECT_EQ(cycle_->starts, 1);
  EXPECT_FALSE(cycle_->overlap);
}

// Time-outs far beyond what the library's waits can hold are clamped, not
// overflowed (which made every cycle time out at once), and a back-off that
// computes to minus infinity waits nothing.
TEST_F(AutopilotEngineTest, huge_time_outs_and_back_offs_stay_defined) {
  EngineSettings s;
  s.max_cycles = 1;
  s.enable_pause_between_cycles = false;
  // In nanoseconds this is 10^19, more than the 9.2 x 10^18 a signed 64-bit count can hold.
  s.max_cycle_duration = 10'000'000'000;
  s.shutdown_timeout = std::numeric_limits<long long>::max();
  // The list keeps the fake clock made before the loop, while SetUp gives the cycle a new one, so
  // engine and cycle run on different clocks in both rounds.
  for (auto clock : {std::shared_ptr<Clock>(clock_), real_clock()}) {
    SetUp();
    auto engine = make(s, clock);
    log::Capture capture;
    engine->start_engine();
    ASSERT_TRUE(wait_state(*engine, "stopped"));
    auto lines = engine_lines(capture);
    EXPECT_EQ(count(lines, "Cycle 1 timed out after 10000000000s"), 0);
    EXPECT_EQ(cycle_->starts, 1);
    EXPECT_EQ(engine->get_engine_status()["cycle_stats"]["successful_cycles"], 1);
  }
  SetUp();
  cycle_->script = {"hang", "hang"};
  EngineSettings b;
  // The first back-off is the plain 30 seconds; the second is 30 x -1e308, which leaves the range
  // of a double and becomes minus infinity.
  b.failure_backoff_multiplier = -1e308;
  // Two failures are needed, as the multiplier first takes effect on the second.
  b.max_consecutive_failures = 2;
  b.enable_pause_between_cycles = false;
  b.max_cycle_duration = 1;
  auto engine = make(b);
  log::Capture capture;
  engine->start_engine();
  ASSERT_TRUE(wait_state(*engine, "stopped"));
  EXPECT_EQ(count(engine_lines(capture), "Failure 2, backing off for 0.0s"), 1);
}

// A cycle that ignores its cancellation does not hold the engine "running":
// the loop ends at once, the next start waits for that cycle before its own.
TEST_F(AutopilotEngineTest, the_loop_ends_without_waiting_for_an_abandoned_cycle) {
  // "stuck" ignores the cancel that follows the time-out, so the worker outlives its loop until
  // the test releases it.
  cycle_->script = {"stuck"};
  EngineSettings s;
  s.auto_restart_on_failure = false;
  s.max_cycle_duration = 1;
  s.max_cycles = 2;
  auto engine = make(s);
  log::Capture capture;
  engine->start_engine();
  ASSERT_TRUE(wait_state(*engine, "stopped"));
  EXPECT_TRUE(cycle_->in_cycle);
  // The count spans the engines of the whole process, so only a lower bound can be checked.
  EXPECT_GE(AutopilotEngine::live_cycle_workers(), 1);
  EXPECT_EQ(count(engine_lines(capture), "Auto-restart disabled, stopping engine"), 1);
  EXPECT_EQ(engine->start_engine()["status"], "success");
  ASSERT_TRUE(wait_state(*engine, "running"));
  // Real time for a loop that does not wait to begin its cycle beside the stuck one.
  std::this_thread::sleep_for(milliseconds{50});
  EXPECT_EQ(cycle_->starts, 1);  // the stuck cycle is waited for
  cycle_->release = true;
  ASSERT_TRUE(wait_state(*engine, "stopped"));
  EXPECT_EQ(cycle_->starts, 2);
  EXPECT_FALSE(cycle_->overlap);
  // Logged once for the whole wait, not once per check.
  EXPECT_EQ(count(engine_lines(capture), "Previous cycle still running - waiting for it to end before the next cycle"),
            1);
}

// Two stops at once (a signal's and the main routine's) and the destructor
// join the engine thread once between them.
TEST_F(AutopilotEngineTest, concurrent_stops_and_destruction_join_the_engine_thread_once) {
  // Repeated because the order in which the threads meet differs from run to run.
  for (int round = 0; round < 5; ++round) {
    SetUp();
    cycle_->script = {"hang"};
    EngineSettings s;
    s.max_cycles = 1;
    auto engine = make(s);
    engine->start_engine();
    ASSERT_TRUE(testing::eventually([&] { return cycle_->in_cycle.load(); }, seconds{60}));
    std::thread other([&] { engine->stop_engine(); });
    // The delayed release lets both stops begin while the cycle still hangs.
    std::thread release([&] {
      std::this_thread::sleep_for(milliseconds{10});
      cycle_->release = true;
    });
    engine->stop_engine();
    // Both helper threads end before the engine is destroyed, as one of them uses it by reference.
    other.join();
    release.join();
    engine.reset();
    // The worker may outlast the engine, so the round waits until the cycle itself is over.
    ASSERT_TRUE(testing::eventually([&] { return !cycle_->in_cycle; }, seconds{60}));
  }
}

}  // namespace
}  // namespace vt
