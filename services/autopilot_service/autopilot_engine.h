#pragma once
// The continuous engine: runs autopilot cycles one after another on a thread
// of its own, each cycle on a worker thread under a time-out, with failure
// back-off, a wait between cycles, pause and resume, periodic memory clean-up,
// statistics and a status record.
//
// Threads: the caller's thread calls the operations; the engine thread runs
// the loop; one worker thread per cycle runs the cycle. All engine data is
// behind one mutex, so get_engine_status() may be called at any time.
//
// Two cycles never run on one cycle service at once: a cycle that outlives its
// time-out is asked to cancel (its waits end and no further event starts), and
// the next reset and cycle wait until its worker has ended; the loop itself
// ends without waiting for it. Settings of any size are safe: every wait is
// clamped (see kMaxWait). A start that comes
// while the loop of an earlier start is still finishing waits for it, at most
// the shutdown time-out, and is refused with "Engine is already stopping"
// after that.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.h"

namespace vt {

class Clock;
class CycleService;

// The settings the engine runs by.
struct EngineSettings {
  long long cycle_interval = 30;              // seconds between cycles, base of the back-off
  std::optional<long long> max_cycles;        // nullopt: no limit
  bool auto_restart_on_failure = true;
  long long max_consecutive_failures = 3;
  double failure_backoff_multiplier = 2.0;
  bool enable_pause_between_cycles = true;
  long long memory_cleanup_interval = 10;     // cycles; below 1: never
  long long max_cycle_duration = 300;         // seconds, the cycle time-out
  long long shutdown_timeout = 30;            // seconds a stop waits for the loop

  // From the autopilot settings.
  static EngineSettings from_config();
};

class AutopilotEngine {
 public:
  // Builds its own cycle service, with state tracking exactly when
  // SUPABASE_ENABLED is set, and takes its settings from the autopilot settings.
  explicit AutopilotEngine(std::shared_ptr<Clock> clock = nullptr);
  // Runs cycles of the given service under the given settings.
  AutopilotEngine(std::shared_ptr<CycleService> service, EngineSettings settings,
                  std::shared_ptr<Clock> clock = nullptr);
  ~AutopilotEngine();
  AutopilotEngine(const AutopilotEngine&) = delete;
  AutopilotEngine& operator=(const AutopilotEngine&) = delete;

  // Each gives {"status": "success"|"error", "message": ...}.
  Json start_engine();
  Json stop_engine();
  Json pause_engine();
  Json resume_engine();

  Json get_engine_status() const;
  std::string engine_state() const;

  // Cycle workers of every engine still running, abandoned ones (timed out,
  // not yet returned) included. A program that ends while one runs must end
  // without running its static destructors under it.
  static int live_cycle_workers();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vt
