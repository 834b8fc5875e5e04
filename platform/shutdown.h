#pragma once
// The process's end on SIGINT or SIGTERM: a watcher thread takes the signal,
// runs the registered hooks (newest first), ends every live child process
// group the launcher started, removes the registered folders, and ends the
// process. Code that owns a resource that must not outlive the process (a
// warm server pool, a run folder) registers it here and unregisters it when
// it cleans up by itself.
#include <cstdint>
#include <functional>
#include <string>

namespace vt::shutdown {

using Id = std::uint64_t;

// A hook runs on the watcher thread, once, while other threads still run; it
// must not wait longer than its own bounded stop (a drain's grace period):
// the children are ended after the hooks either way.
Id add_hook(std::function<void()> hook);
void remove_hook(Id id);
// Runs (and removes) every hook, newest first. The watcher calls it.
void run_hooks();

// A folder removed (with its contents) when the process is interrupted.
Id add_folder(std::string path);
void remove_folder(Id id);
// Removes every registered folder. The watcher calls it.
void remove_folders();

// True once SIGINT or SIGTERM has been taken; the signal's number.
bool interrupted();
int interrupt_signal();
// Test hook: as if `signal_number` had been taken (0 clears it).
void set_interrupted_for_testing(int signal_number);

// When a signal is being handled, blocks for good (the watcher ends the
// process once its clean-up is done); returns at once otherwise. For a main
// thread whose work ended because the signal's clean-up ended its children.
void await_if_interrupted();

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts
// later) and starts the watcher. Call first in main, before any thread
// starts. On a signal the watcher logs nothing itself: it calls
// `on_signal(number)` (for the program's own line), runs the hooks, ends the
// children (SIGTERM to each group, up to `grace`, then SIGKILL), removes the
// folders, then calls `finish(number)`, which must end the process; by
// default it flushes the logs and output and ends with status 128 + number.
struct WatcherOptions {
  std::function<void(int)> on_signal;
  std::function<void(int)> finish;
  int grace_ms = 1000;
};
void start_signal_watcher(WatcherOptions options = {});

// Flushes the logs and standard output/error, then ends the process at once
// with `status` (no static destructors: other threads may still run).
[[noreturn]] void end_process(int status);

}  // namespace vt::shutdown
