#pragma once
// Child processes behind one interface (ProcessLauncher), so that the modules
// that start MCP servers, the `claude` tool, the recorder, replay scripts or a
// browser driver can be tested with real children and controlled time-outs.
// No shell is involved: the program and its arguments are passed as given.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace vt::proc {

enum class StderrMode { kCapture, kInherit, kDiscard };

struct Spec {
  std::string program;                 // looked up on PATH when it has no "/"
  std::vector<std::string> args;       // without the program itself
  // Full environment of the child; nullopt inherits a snapshot of ours.
  std::optional<std::map<std::string, std::string>> env;
  std::string cwd;                     // empty: ours
  StderrMode stderr_mode = StderrMode::kCapture;
  bool new_process_group = true;       // so that the whole group can be ended
  // PR_SET_PDEATHSIG(SIGKILL) for the child itself; for a child in its own
  // group, a reaper process also ends the whole group (SIGTERM, then SIGKILL
  // a second later) when this process dies, however it dies.
  bool die_with_parent = true;
  // Child::read_line refuses a line longer than this (see last_read_too_long).
  size_t max_line_bytes = 64u << 20;
};

struct RunResult {
  bool started = false;
  std::string start_error;   // why it did not start (not found, not executable)
  int exit_code = -1;        // -1 when killed by a signal or not started
  int signal = 0;            // signal that ended it, 0 if none
  bool timed_out = false;    // we ended it after the time-out
  std::string out;
  std::string err;
};

// A running child with pipes to its standard input and output.
class Child {
 public:
  // Ends the child (see shutdown) if still running. Its standard error is read
  // to its end for a short grace only: a grandchild that keeps it open past
  // that cannot hold the caller.
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // Writes all bytes to the child's input within `timeout`; false when the
  // pipe is closed or the child has not taken them in time (then
  // last_write_timed_out() is true, and part of `data` may have been written).
  virtual bool write(const std::string& data, std::chrono::milliseconds timeout) = 0;
  virtual bool last_write_timed_out() const { return false; }
  // Reads one line (without the newline) from the child's output. nullopt on
  // end of output or when `timeout` passes (then timed_out() is true).
  virtual std::optional<std::string> read_line(std::chrono::milliseconds timeout) = 0;
  virtual bool last_read_timed_out() const = 0;
  // True once a line grew past Spec::max_line_bytes without a newline: that
  // read_line and every later one return nullopt, and the output is not read
  // further (it can no longer be split into lines).
  virtual bool last_read_too_long() const { return false; }
  // Captured standard error so far (StderrMode::kCapture), drained in the background.
  virtual std::string stderr_text() const = 0;
  virtual void close_stdin() = 0;
  // Non-blocking: true once the child has exited (and it is reaped).
  virtual bool exited() = 0;
  // Waits for exit up to `timeout`; the exit code, or nullopt if still running.
  virtual std::optional<int> wait_for(std::chrono::milliseconds timeout) = 0;
  // Orderly end: close input, wait `grace`, SIGTERM (to the group), wait `grace`,
  // SIGKILL. Always reaps the child.
  virtual void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Runs to completion, draining both pipes concurrently. `input` is written to
  // its standard input, which is then closed. After `timeout` the child (and
  // its group) is killed and timed_out is set.
  virtual RunResult run(const Spec& spec, std::chrono::milliseconds timeout,
                        const std::string& input = "") = 0;
  // Starts a child with piped input and output; fails with why it cannot start
  // (the program is not found or not executable, the system refused).
  virtual Result<std::unique_ptr<Child>> spawn(const Spec& spec) = 0;
  // Starts a child that is not waited for and never becomes a zombie of ours.
  // Its output goes to `log_path` when given, else nowhere. Returns its pid.
  virtual Result<int> spawn_detached(const Spec& spec, const std::string& log_path = "") = 0;
};

std::shared_ptr<Launcher> default_launcher();

// Ends every child that a launcher of this process started and that is still
// running (detached ones included): SIGTERM to its group (or to it alone when
// it has none), a wait of up to `grace` for them to go, then SIGKILL to every
// group still there, so that a grandchild that ignores SIGTERM goes too. The
// children are still reaped by their owners. For the signal path.
void end_all_children(std::chrono::milliseconds grace);

// Finds a program on PATH (or checks a path); empty when not found.
std::string find_executable(const std::string& program);

// A process's line of /proc/<pid>/stat, or with `tid` one of its threads'
// own (a process's counts add up all its threads); nullopt when it is gone or
// the line cannot be read.
struct ProcStat {
  char state = 0;         // R running or runnable, S/D waiting, Z ended, ...
  int ppid = 0;
  long minor_faults = 0;  // memory touched for the first time
};
std::optional<ProcStat> read_proc_stat(int pid, int tid = 0);

// Core dumps of this process (they would hold its keys, tokens and typed
// access codes): off makes it non-dumpable and sets its soft core limit to 0
// (children inherit that limit, not the non-dumpable mark); on restores both
// as they were before the first call. Programs turn them off first thing and
// on again only when the ALLOW_CORE_DUMPS setting (see core_dumps_asked) says so.
void set_core_dumps(bool allowed);
// Whether `value` of ALLOW_CORE_DUMPS asks for core dumps: 1, true, yes or on.
bool core_dumps_asked(const std::string& value);

// Names the calling thread as top -H, gdb and /proc show it (at most 15
// bytes are kept).
void name_this_thread(const std::string& name);

}  // namespace vt::proc
