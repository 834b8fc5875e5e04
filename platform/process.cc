#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/env.h"

namespace vt::proc {
namespace {

using Clock = std::chrono::steady_clock;

struct Prepared {
  std::string path;
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

bool prepare(const Spec& spec, Prepared& p, std::string* error) {
  p.path = find_executable(spec.program);
  if (p.path.empty()) {
    if (error) *error = "No such file or directory: '" + spec.program + "'";
    return false;
  }
  p.argv_store.push_back(spec.program);
  for (const auto& a : spec.args) p.argv_store.push_back(a);
  auto env = spec.env ? *spec.env : env::snapshot();
  for (const auto& [k, v] : env) p.env_store.push_back(k + "=" + v);
  for (auto& s : p.argv_store) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_store) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  return true;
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

// Forks and execs; returns pid or -1 with error set. fds: child's ends.
pid_t start(const Spec& spec, const Prepared& p, int in_fd, int out_fd, int err_fd,
            std::string* error) {
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return -1;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = std::strerror(errno);
    close(status_pipe[0]);
    close(status_pipe[1]);
    return -1;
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
    if (error) *error = std::string(std::strerror(child_errno)) + ": '" + spec.program + "'";
    return -1;
  }
  return pid;
}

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
  PosixChild(pid_t pid, bool group, int in, int out, int err)
      : pid_(pid), group_(group), in_(in), out_(out), err_(err) {
    if (err_ >= 0) {
      err_thread_ = std::thread([this] {
        char buf[4096];
        while (true) {
          ssize_t n = ::read(err_, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          std::lock_guard lock(err_mutex_);
          if (err_text_.size() < (1u << 20)) err_text_.append(buf, static_cast<size_t>(n));
        }
      });
    }
  }
  ~PosixChild() override {
    shutdown(std::chrono::milliseconds(500));
    if (err_thread_.joinable()) err_thread_.join();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  int pid() const override { return pid_; }

  bool write(const std::string& data) override {
    if (in_ < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  std::optional<std::string> read_line(std::chrono::milliseconds timeout) override {
    timed_out_ = false;
    auto deadline = Clock::now() + timeout;
    while (true) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (eof_ || out_ < 0) {
        if (!buffer_.empty()) {
          std::string rest;
          rest.swap(buffer_);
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
      char buf[8192];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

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
    auto deadline = Clock::now() + timeout;
    while (!exited()) {
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  }

 private:
  pid_t pid_;
  bool group_;
  int in_, out_, err_;
  std::string buffer_;
  bool eof_ = false;
  bool timed_out_ = false;
  bool reaped_ = false;
  int status_ = 0;
  std::thread err_thread_;
  mutable std::mutex err_mutex_;
  std::string err_text_;  // guarded by err_mutex_
};

class PosixLauncher : public Launcher {
 public:
  RunResult run(const Spec& spec, std::chrono::milliseconds timeout,
                const std::string& input) override {
    RunResult r;
    Prepared p;
    if (!prepare(spec, p, &r.start_error)) return r;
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
    pid_t pid = start(spec, p, in[0], out[1], err_child, &r.start_error);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (devnull >= 0) ::close(devnull);
    if (pid < 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      return r;
    }
    r.started = true;
    // Feed input from a thread so that a child that writes before reading cannot
    // deadlock us.
    std::thread feeder([fd = in[1], input] {
      size_t off = 0;
      while (off < input.size()) {
        ssize_t n = ::write(fd, input.data() + off, input.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    auto deadline = Clock::now() + timeout;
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
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
    feeder.join();
    if (!r.timed_out) decode_status(st, r);
    return r;
  }

  std::unique_ptr<Child> spawn(const Spec& spec, std::string* error) override {
    Prepared p;
    if (!prepare(spec, p, error)) return nullptr;
    int in[2], out[2], err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) {
      if (error) *error = std::strerror(errno);
      return nullptr;
    }
    int err_child = 2;
    int devnull = -1;
    if (spec.stderr_mode == StderrMode::kCapture) {
      if (pipe2(err, O_CLOEXEC)) {
        if (error) *error = std::strerror(errno);
        return nullptr;
      }
      err_child = err[1];
    } else if (spec.stderr_mode == StderrMode::kDiscard) {
      devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      err_child = devnull;
    }
    pid_t pid = start(spec, p, in[0], out[1], err_child, error);
    ::close(in[0]);
    ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    if (devnull >= 0) ::close(devnull);
    if (pid < 0) {
      ::close(in[1]);
      ::close(out[0]);
      if (err[0] >= 0) ::close(err[0]);
      return nullptr;
    }
    return std::make_unique<PosixChild>(pid, spec.new_process_group, in[1], out[0], err[0]);
  }

  int spawn_detached(const Spec& spec, std::string* error, const std::string& log_path) override {
    Spec s = spec;
    s.die_with_parent = false;
    s.new_process_group = true;
    Prepared p;
    if (!prepare(s, p, error)) return -1;
    int devnull_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = log_path.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                               : ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = start(s, p, devnull_in, out, out, error);
    ::close(devnull_in);
    ::close(out);
    if (pid < 0) return -1;
    // A reaper thread waits for it, so it never stays a zombie.
    std::thread([pid] {
      int st;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return pid;
  }
};

}  // namespace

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
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

std::shared_ptr<Launcher> default_launcher() {
  static auto launcher = std::make_shared<PosixLauncher>();
  return launcher;
}

}  // namespace vt::proc
