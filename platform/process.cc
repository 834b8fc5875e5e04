#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/files.h"

namespace vt::proc {
namespace {

using Clock = std::chrono::steady_clock;

// ---- children still running, for end_all_children and the reaper ----

struct Tracked {
  bool group;
  bool reaper;  // announced to the reaper process
};
// Never destroyed: a detached child's reaper thread may still untrack its
// child while the process's static objects are being destroyed at exit.
std::mutex& g_live_mutex = *new std::mutex;
std::map<pid_t, Tracked>& g_live = *new std::map<pid_t, Tracked>;  // guarded by g_live_mutex

// The reaper: a process of its own (not our child: it is forked twice) that
// holds one end of a socket pair. We announce each group that must die with
// us (+pgid) and each that has gone (-pgid); when our end closes (we exited or
// were killed) it ends every group still announced. PR_SET_PDEATHSIG reaches
// only the direct child; this reaches the whole group.
std::mutex& g_reaper_mutex = *new std::mutex;  // never destroyed, as above
int g_reaper_fd = -1;       // guarded by g_reaper_mutex
bool g_reaper_tried = false;  // guarded by g_reaper_mutex

constexpr int kReaperSlots = 8192;
pid_t g_reaper_groups[kReaperSlots];  // used only inside the reaper process

void reaper_sleep(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// In the reaper process, after fork: only async-signal-safe calls.
[[noreturn]] void reaper_main(int fd) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaction(sig, &ignore, nullptr);
  setsid();  // out of our terminal's reach: Ctrl+C goes to us, not to it
  prctl(PR_SET_NAME, "vt-reaper");
  const unsigned keep = static_cast<unsigned>(fd);
  if (!((keep == 0 || close_range(0, keep - 1, 0) == 0) && close_range(keep + 1, ~0U, 0) == 0)) {
    for (int other = 0; other < 65536; ++other)
      if (other != fd) close(other);
  }
  int count = 0;
  unsigned char buf[4096];
  size_t have = 0;
  while (true) {
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t used = 0;
    for (; used + sizeof(std::int32_t) <= have; used += sizeof(std::int32_t)) {
      std::int32_t v;
      std::memcpy(&v, buf + used, sizeof v);
      if (v > 0 && count < kReaperSlots) {
        g_reaper_groups[count++] = v;
      } else if (v < 0) {
        for (int i = 0; i < count; ++i)
          if (g_reaper_groups[i] == -v) {
            g_reaper_groups[i] = g_reaper_groups[--count];
            break;
          }
      }
    }
    std::memmove(buf, buf + used, have - used);
    have -= used;
  }
  if (count > 0) {
    for (int i = 0; i < count; ++i) kill(-g_reaper_groups[i], SIGTERM);
    reaper_sleep(1000);
    for (int i = 0; i < count; ++i) kill(-g_reaper_groups[i], SIGKILL);
  }
  _exit(0);
}

// The socket to the reaper, started on first use; -1 when it cannot start.
// Called with g_reaper_mutex held.
int reaper_socket_locked() {
  if (g_reaper_tried) return g_reaper_fd;
  g_reaper_tried = true;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  pid_t middle = fork();
  if (middle == 0) {
    if (fork() == 0) reaper_main(sv[1]);
    _exit(0);
  }
  close(sv[1]);
  if (middle < 0) {
    close(sv[0]);
    return -1;
  }
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  g_reaper_fd = sv[0];
  return g_reaper_fd;
}

void tell_reaper(std::int32_t value) {
  std::lock_guard lock(g_reaper_mutex);
  int fd = reaper_socket_locked();
  if (fd < 0) return;
  const char* p = reinterpret_cast<const char*>(&value);
  size_t left = sizeof value;
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reaper is gone: nothing more to do
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void track(pid_t pid, const Spec& spec) {
  bool reaper = spec.new_process_group && spec.die_with_parent;
  if (reaper) tell_reaper(pid);
  std::lock_guard lock(g_live_mutex);
  g_live[pid] = Tracked{spec.new_process_group, reaper};
}

// After the child was reaped and its group ended.
void untrack(pid_t pid) {
  bool reaper = false;
  {
    std::lock_guard lock(g_live_mutex);
    auto it = g_live.find(pid);
    if (it == g_live.end()) return;
    reaper = it->second.reaper;
    g_live.erase(it);
  }
  if (reaper) tell_reaper(-pid);
}

struct Prepared {
  std::string path;
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Status prepare(const Spec& spec, Prepared& p) {
  p.path = find_executable(spec.program);
  if (p.path.empty()) return Status::failure("No such file or directory: '" + spec.program + "'");
  p.argv_store.push_back(spec.program);
  for (const auto& a : spec.args) p.argv_store.push_back(a);
  auto env = spec.env ? *spec.env : env::snapshot();
  for (const auto& [k, v] : env) p.env_store.push_back(k + "=" + v);
  for (auto& s : p.argv_store) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_store) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  return Status::success();
}

// In the child after fork: only async-signal-safe calls.
[[noreturn]] void exec_child(const Spec& spec, const Prepared& p, int in_fd, int out_fd,
                             int err_fd, int status_fd, pid_t parent) {
  if (spec.new_process_group) setpgid(0, 0);
  if (spec.die_with_parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
  }
  // Restore default signal handling that the parent may have changed.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (in_fd >= 0) dup2(in_fd, 0);
  if (out_fd >= 0) dup2(out_fd, 1);
  if (err_fd >= 0) dup2(err_fd, 2);
  if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) {
    int e = errno;
    (void)!write(status_fd, &e, sizeof e);
    _exit(127);
  }
  // Close every other descriptor so that pipes of other children do not leak.
  // close_range does it in one call; the loop (one call per possible
  // descriptor, about 100 ms per start on a busy machine) is the fallback.
  const unsigned status = static_cast<unsigned>(status_fd);
  bool closed_all = status_fd < 3 ? close_range(3, ~0U, 0) == 0
                                  : (status == 3 || close_range(3, status - 1, 0) == 0) &&
                                        close_range(status + 1, ~0U, 0) == 0;
  if (!closed_all) {
    long maxfd = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < maxfd && fd < 65536; ++fd)
      if (fd != status_fd) close(fd);
  }
  execve(p.path.c_str(), p.argv.data(), p.envp.data());
  int e = errno;
  (void)!write(status_fd, &e, sizeof e);
  _exit(127);
}

// Forks and execs; returns the pid. fds: child's ends.
Result<pid_t> start(const Spec& spec, const Prepared& p, int in_fd, int out_fd, int err_fd) {
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return Status::failure(std::strerror(errno));
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    Status failed = Status::failure(std::strerror(errno));
    close(status_pipe[0]);
    close(status_pipe[1]);
    return failed;
  }
  if (pid == 0) exec_child(spec, p, in_fd, out_fd, err_fd, status_pipe[1], parent);
  close(status_pipe[1]);
  if (spec.new_process_group) setpgid(pid, pid);  // avoid the race with the child's own call
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (n == sizeof child_errno) {
    int st;
    waitpid(pid, &st, 0);
    return Status::failure(std::string(std::strerror(child_errno)) + ": '" + spec.program + "'");
  }
  track(pid, spec);
  return pid;
}

void close_both(int (&fds)[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

// A descriptor that becomes readable when `pid` exits (Linux 5.3 and later),
// so that a wait for a child's exit sleeps in poll instead of in steps; -1
// when the kernel has none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
#else
  (void)pid;
  return -1;
#endif
}

enum class Ready { kYes, kTimedOut, kWoken };

// Waits until `fd` is ready for `events` (or has an error the next call will
// report) or `deadline` passes; a byte on `wake`, when given, ends it early.
Ready wait_ready(int fd, short events, Clock::time_point deadline, int wake = -1) {
  while (true) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Ready::kTimedOut;
    // Rounded up, so that a wait of less than a millisecond does not spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int pr = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(ms, 3600 * 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return Ready::kYes;
    if (wake >= 0 && fds[1].revents != 0) return Ready::kWoken;
    if (fds[0].revents != 0) return Ready::kYes;
  }
}

// Writing to a pipe whose reader has exited raises SIGPIPE, which would end
// the whole process. Block it on this thread for the write and swallow a
// SIGPIPE the write itself caused; the write then fails with EPIPE instead.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// Writes all of `data` to a non-blocking descriptor by `deadline`. False when
// the reader is gone, `wake` got a byte, or the deadline passed (then
// *timed_out is set): a reader that stops reading cannot hold the writer.
bool write_all(int fd, std::string_view data, Clock::time_point deadline, int wake = -1,
               bool* timed_out = nullptr) {
  SigpipeGuard guard;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Ready r = wait_ready(fd, POLLOUT, deadline, wake);
      if (r == Ready::kTimedOut && timed_out) *timed_out = true;
      if (r != Ready::kYes) return false;
      continue;
    }
    return false;
  }
  return true;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void kill_tree(pid_t pid, bool group, int sig) {
  if (group) ::kill(-pid, sig);
  ::kill(pid, sig);
}

void decode_status(int st, RunResult& r) {
  if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
}

class PosixChild : public Child {
 public:
  PosixChild(pid_t pid, bool group, int in, int out, int err, size_t max_line_bytes)
      : pid_(pid), group_(group), in_(in), out_(out), err_(err), max_line_bytes_(max_line_bytes),
        pidfd_(open_pidfd(pid)) {
    if (err_ >= 0 && pipe2(err_wake_, O_CLOEXEC) != 0) err_wake_[0] = err_wake_[1] = -1;
    if (err_ >= 0) {
      err_thread_ = std::thread([this] {
        char buf[4096];
        while (wait_ready(err_, POLLIN, Clock::time_point::max(), err_wake_[0]) == Ready::kYes) {
          ssize_t n = ::read(err_, buf, sizeof buf);
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (n <= 0) break;
          std::lock_guard lock(err_mutex_);
          if (err_text_.size() < (1u << 20)) err_text_.append(buf, static_cast<size_t>(n));
        }
        std::lock_guard lock(err_mutex_);
        err_ended_ = true;
        err_ended_cv_.notify_all();
      });
    }
  }
  ~PosixChild() override {
    shutdown(std::chrono::milliseconds(500));
    if (err_thread_.joinable()) {
      // What the child wrote before it ended is in the pipe already; only a
      // process that escaped its group (setsid) and kept the pipe open can
      // hold the end of output back, and it is not waited for.
      {
        std::unique_lock lock(err_mutex_);
        err_ended_cv_.wait_for(lock, kStderrGrace, [this] { return err_ended_; });
      }
      if (err_wake_[1] >= 0) (void)!::write(err_wake_[1], "x", 1);
      err_thread_.join();
    }
    for (int fd : {out_, err_, err_wake_[0], err_wake_[1], pidfd_})
      if (fd >= 0) ::close(fd);
  }

  int pid() const override { return pid_; }

  bool write(const std::string& data, std::chrono::milliseconds timeout) override {
    write_timed_out_ = false;
    if (in_ < 0) return false;
    return write_all(in_, data, Clock::now() + clamp_wait(timeout), -1, &write_timed_out_);
  }
  bool last_write_timed_out() const override { return write_timed_out_; }

  std::optional<std::string> read_line(std::chrono::milliseconds timeout) override {
    timed_out_ = false;
    if (too_long_) return std::nullopt;
    auto deadline = Clock::now() + clamp_wait(timeout);
    while (true) {
      // Only the bytes that arrived since the last look are searched, so a
      // long line arriving in small reads costs linear time.
      auto nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos && nl <= max_line_bytes_) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buffer_.size();
      if (nl != std::string::npos || buffer_.size() > max_line_bytes_) {
        // The stream cannot be framed any more: nothing after this is read.
        too_long_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        scanned_ = 0;
        return std::nullopt;
      }
      if (eof_ || out_ < 0) {
        if (!buffer_.empty()) {
          std::string rest;
          rest.swap(buffer_);
          scanned_ = 0;
          return rest;
        }
        return std::nullopt;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return std::nullopt;
      }
      pollfd pfd{out_, POLLIN, 0};
      int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  bool last_read_too_long() const override { return too_long_; }
  bool last_read_timed_out() const override { return timed_out_; }

  std::string stderr_text() const override {
    std::lock_guard lock(err_mutex_);
    return err_text_;
  }

  void close_stdin() override {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
  }

  bool exited() override {
    if (reaped_) return true;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
    }
    return reaped_;
  }

  std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + clamp_wait(timeout);
    auto nap = std::chrono::microseconds(100);
    bool pidfd_ready = pidfd_ >= 0;
    while (!exited()) {
      if (Clock::now() >= deadline) return std::nullopt;
      if (pidfd_ready) {
        // Readable once the child has ended; should waitpid still not reap it
        // (someone else did), the loop goes on in steps below.
        if (wait_ready(pidfd_, POLLIN, deadline) == Ready::kYes && !exited()) pidfd_ready = false;
        continue;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - Clock::now()));
      nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(5));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  void shutdown(std::chrono::milliseconds grace) override {
    close_stdin();
    if (!reaped_) {
      if (!wait_for(grace)) {
        kill_tree(pid_, group_, SIGTERM);
        if (!wait_for(grace)) {
          kill_tree(pid_, group_, SIGKILL);
          wait_for(std::chrono::milliseconds(5000));
        }
      }
    }
    // Anything the child left in its group goes too.
    if (group_) ::kill(-pid_, SIGKILL);
    untrack(pid_);
  }

 private:
  pid_t pid_;
  bool group_;
  int in_, out_, err_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ already known to hold no newline
  size_t max_line_bytes_;
  bool too_long_ = false;
  bool eof_ = false;
  bool timed_out_ = false;
  bool write_timed_out_ = false;
  bool reaped_ = false;
  int status_ = 0;
  int pidfd_ = -1;
  static constexpr std::chrono::milliseconds kStderrGrace{250};
  int err_wake_[2] = {-1, -1};  // a byte ends the standard error reader
  std::thread err_thread_;
  mutable std::mutex err_mutex_;
  std::condition_variable err_ended_cv_;
  bool err_ended_ = false;  // guarded by err_mutex_
  std::string err_text_;    // guarded by err_mutex_
};

class PosixLauncher : public Launcher {
 public:
  RunResult run(const Spec& spec, std::chrono::milliseconds timeout,
                const std::string& input) override {
    RunResult r;
    Prepared p;
    if (Status prepared = prepare(spec, p); !prepared) {
      r.start_error = prepared.message();
      return r;
    }
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
      r.start_error = std::strerror(errno);
      return r;
    }
    int devnull = -1;
    int err_child = err[1];
    if (spec.stderr_mode == StderrMode::kInherit) err_child = 2;
    if (spec.stderr_mode == StderrMode::kDiscard) {
      devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      err_child = devnull;
    }
    Result<pid_t> started = start(spec, p, in[0], out[1], err_child);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (devnull >= 0) ::close(devnull);
    if (!started) {
      r.start_error = started.error();
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      return r;
    }
    const pid_t pid = *started;
    r.started = true;
    // Feed input from a thread so that a child that writes before reading cannot
    // deadlock us; it gives up at the deadline, or when the child has been
    // reaped and what holds its input open (a grandchild) does not read.
    auto deadline = Clock::now() + clamp_wait(timeout);
    int feeder_wake[2] = {-1, -1};
    if (pipe2(feeder_wake, O_CLOEXEC) != 0) feeder_wake[0] = feeder_wake[1] = -1;
    set_nonblocking(in[1]);
    std::thread feeder([fd = in[1], &input, deadline, wake = feeder_wake[0]] {
      write_all(fd, input, deadline, wake);
      ::close(fd);
    });
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[16384];
    while (open_fds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        r.timed_out = true;
        break;
      }
      int pr = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (pr < 0 && errno == EINTR) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    int st = 0;
    if (r.timed_out) {
      kill_tree(pid, spec.new_process_group, SIGKILL);
    }
    waitpid(pid, &st, 0);
    if (spec.new_process_group) ::kill(-pid, SIGKILL);
    untrack(pid);
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
    if (feeder_wake[1] >= 0) (void)!::write(feeder_wake[1], "x", 1);
    feeder.join();
    for (int fd : feeder_wake)
      if (fd >= 0) ::close(fd);
    if (!r.timed_out) decode_status(st, r);
    return r;
  }

  Result<std::unique_ptr<Child>> spawn(const Spec& spec) override {
    Prepared p;
    if (Status prepared = prepare(spec, p); !prepared) return prepared;
    int in[2], out[2], err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC)) return Status::failure(std::strerror(errno));
    if (pipe2(out, O_CLOEXEC)) {
      Status failed = Status::failure(std::strerror(errno));
      close_both(in);
      return failed;
    }
    int err_child = 2;
    int devnull = -1;
    if (spec.stderr_mode == StderrMode::kCapture) {
      if (pipe2(err, O_CLOEXEC)) {
        Status failed = Status::failure(std::strerror(errno));
        close_both(in);
        close_both(out);
        return failed;
      }
      err_child = err[1];
    } else if (spec.stderr_mode == StderrMode::kDiscard) {
      devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      err_child = devnull;
    }
    Result<pid_t> started = start(spec, p, in[0], out[1], err_child);
    ::close(in[0]);
    ::close(out[1]);
    set_nonblocking(in[1]);  // our end only: writes wait in poll, with a deadline
    if (err[1] >= 0) ::close(err[1]);
    if (devnull >= 0) ::close(devnull);
    if (!started) {
      ::close(in[1]);
      ::close(out[0]);
      if (err[0] >= 0) ::close(err[0]);
      return started.status();
    }
    return std::unique_ptr<Child>(
        std::make_unique<PosixChild>(*started, spec.new_process_group, in[1], out[0], err[0], spec.max_line_bytes));
  }

  Result<int> spawn_detached(const Spec& spec, const std::string& log_path) override {
    Spec s = spec;
    s.die_with_parent = false;
    s.new_process_group = true;
    Prepared p;
    if (Status prepared = prepare(s, p); !prepared) return prepared;
    int devnull_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = log_path.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                               : ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Result<pid_t> started = start(s, p, devnull_in, out, out);
    ::close(devnull_in);
    ::close(out);
    if (!started) return started.status();
    const pid_t pid = *started;
    // A reaper thread waits for it, so it never stays a zombie.
    std::thread([pid] {
      int st;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      untrack(pid);
    }).detach();
    return pid;
  }
};

}  // namespace

std::optional<ProcStat> read_proc_stat(int pid, int tid) {
  // Through read_file: a process that ends while its file is read makes the
  // read fail with ESRCH, which a stream's buffer would throw.
  std::string path = "/proc/" + std::to_string(pid);
  if (tid > 0) path += "/task/" + std::to_string(tid);
  const auto text = read_file(path + "/stat", 4096);
  if (!text) return std::nullopt;
  const size_t name_end = text->rfind(')');  // the name may hold spaces and parentheses
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(name_end + 1));
  ProcStat stat;
  std::string skip;  // process group, session, terminal, its group, flags
  if (!(fields >> stat.state >> stat.ppid >> skip >> skip >> skip >> skip >> skip >> stat.minor_faults))
    return std::nullopt;
  return stat;
}

void set_core_dumps(bool allowed) {
  static std::mutex mutex;
  static std::optional<rlimit> before;
  std::lock_guard lock(mutex);
  rlimit now{};
  if (::getrlimit(RLIMIT_CORE, &now) != 0) now = {RLIM_INFINITY, RLIM_INFINITY};
  if (!before) before = now;
  if (allowed) {
    ::setrlimit(RLIMIT_CORE, &*before);
    ::prctl(PR_SET_DUMPABLE, 1);
    return;
  }
  rlimit none{0, now.rlim_max};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0);
}

bool core_dumps_asked(const std::string& value) {
  std::string v;
  for (char c : value)
    if (c != ' ') v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

std::string find_executable(const std::string& program) {
  auto executable = [](const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.empty()) return "";
  if (program.find('/') != std::string::npos) return executable(program) ? program : "";
  std::string path = env::get_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(1, '.');
    candidate.append("/").append(program);
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

void end_all_children(std::chrono::milliseconds grace) {
  // Under the lock throughout, so that no pid is signalled after its owner
  // reaped it (when it could belong to someone else).
  auto signal_all = [](int sig) {
    std::lock_guard lock(g_live_mutex);
    for (const auto& [pid, t] : g_live) {
      if (t.group) ::kill(-pid, sig);
      ::kill(pid, sig);
    }
    return !g_live.empty();
  };
  if (!signal_all(SIGTERM)) return;
  // A group is gone once none of its processes is left (its leader may stay a
  // zombie until its owner reaps it, which also untracks it).
  auto any_left = [] {
    std::lock_guard lock(g_live_mutex);
    for (const auto& [pid, t] : g_live)
      if ((t.group ? ::kill(-pid, 0) : ::kill(pid, 0)) == 0) return true;
    return false;
  };
  auto deadline = Clock::now() + grace;
  while (any_left() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  signal_all(SIGKILL);
}

std::shared_ptr<Launcher> default_launcher() {
  static auto launcher = std::make_shared<PosixLauncher>();
  return launcher;
}

}  // namespace vt::proc
