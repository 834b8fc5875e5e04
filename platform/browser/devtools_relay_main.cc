// browser-devtools-relay: the browser driver starts this program as its
// browser. It starts the real browser (VT_DEVTOOLS_BROWSER) with the same
// arguments and stands on the DevTools pipe between the two (fds 3 and 4,
// messages ended by NUL), passing the driver's traffic through unchanged. It
// also connects to the agent's Unix socket (VT_DEVTOOLS_SOCKET) and gives the
// agent the same pipe: no port is opened. The agent's messages carry ids from
// kOwnIds up and sessions of its own, and their answers and events go back to
// it alone; the driver never sees them. The relay ends with the browser, and
// the browser ends when the driver closes its end of the pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "platform/browser/devtools_pipe.h"
#include "platform/json.h"
#include "platform/json_parse.h"

namespace {

using vt::browser::devtools::kOwnIds;

// One direction of bytes, with what could not be written yet.
struct Outlet {
  int fd = -1;
  std::string pending;
  void send(std::string_view message) {
    if (fd < 0) return;
    pending.append(message);
    pending.push_back('\0');
    flush();
  }
  void flush() {
    while (fd >= 0 && !pending.empty()) {
      ssize_t n = ::write(fd, pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;  // the rest when poll says the reader has room
      } else {
        ::close(fd);  // the reader is gone
        fd = -1;
        pending.clear();
      }
    }
  }
};

// Reads what is there; calls on_message for each whole message. False at end.
template <class F>
bool read_messages(int fd, std::string& buffer, F&& on_message) {
  char chunk[65536];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  size_t from = buffer.size();
  buffer.append(chunk, static_cast<size_t>(n));
  size_t start = 0;
  for (size_t end; (end = buffer.find('\0', from)) != std::string::npos; from = start = end + 1)
    on_message(std::string_view(buffer).substr(start, end - start));
  buffer.erase(0, start);
  return true;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

class Relay {
 public:
  Relay(int driver_in, int driver_out, int browser_in, int browser_out, int agent)
      : driver_in_(driver_in), browser_out_(browser_out), agent_in_(agent) {
    to_driver_.fd = driver_out;
    to_browser_.fd = browser_in;
    to_agent_.fd = agent;
    for (int fd : {driver_in, driver_out, browser_in, browser_out, agent})
      if (fd >= 0) set_nonblocking(fd);
  }

  // Until the browser closes its end of the pipe.
  void run() {
    std::string from_driver, from_browser, from_agent;
    while (browser_out_ >= 0) {
      pollfd fds[6];
      int n = 0;
      auto add = [&](int fd, short events) {
        fds[n] = {fd, events, 0};
        return n++;
      };
      const int d = driver_in_ >= 0 ? add(driver_in_, POLLIN) : -1;
      const int b = add(browser_out_, POLLIN);
      const int a = agent_in_ >= 0 ? add(agent_in_, POLLIN) : -1;
      const int wb = !to_browser_.pending.empty() && to_browser_.fd >= 0 ? add(to_browser_.fd, POLLOUT) : -1;
      const int wd = !to_driver_.pending.empty() && to_driver_.fd >= 0 ? add(to_driver_.fd, POLLOUT) : -1;
      const int wa = !to_agent_.pending.empty() && to_agent_.fd >= 0 ? add(to_agent_.fd, POLLOUT) : -1;
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (wb >= 0 && fds[wb].revents) to_browser_.flush();
      if (wd >= 0 && fds[wd].revents) to_driver_.flush();
      if (wa >= 0 && fds[wa].revents) to_agent_.flush();
      if (d >= 0 && fds[d].revents &&
          !read_messages(driver_in_, from_driver, [&](std::string_view m) { to_browser_.send(m); })) {
        // The driver is gone: so is the browser's reason to live.
        ::close(driver_in_);
        driver_in_ = -1;
        ::close(to_browser_.fd);
        to_browser_.fd = -1;
      }
      if (a >= 0 && fds[a].revents &&
          !read_messages(agent_in_, from_agent, [&](std::string_view m) { from_agent_message(m); })) {
        agent_in_ = -1;  // the agent's socket; to_agent_ closes it
        ::close(to_agent_.fd);
        to_agent_.fd = -1;
      }
      if (fds[b].revents &&
          !read_messages(browser_out_, from_browser, [&](std::string_view m) { from_browser_message(m); })) {
        ::close(browser_out_);
        browser_out_ = -1;
      }
    }
  }

 private:
  void from_agent_message(std::string_view m) {
    // An attach of the agent's: the browser announces the new session as an
    // event on the top session, which must reach the agent, not the driver.
    if (m.find("\"Target.attachToTarget\"") != std::string_view::npos) {
      vt::Json j = vt::parse_json(m, false);
      if (j.is_object() && j["params"].is_object() && j["params"]["targetId"].is_string())
        attaching_.insert(j["params"]["targetId"].get<std::string>());
    }
    to_browser_.send(m);
  }

  void from_browser_message(std::string_view m) {
    const bool own = is_own(m);
    (own ? to_agent_ : to_driver_).send(m);
  }

  bool is_own(std::string_view m) {
    // Answers: the id comes first in the browser's messages.
    static constexpr std::string_view kIdKey = "{\"id\":";
    if (m.substr(0, kIdKey.size()) == kIdKey) {
      const long long id = std::atoll(std::string(m.substr(kIdKey.size(), 20)).c_str());
      if (id < kOwnIds) return false;
      remember_attached(m);
      return true;
    }
    // Events of a session of the agent's: the session comes last.
    static constexpr std::string_view kSessionKey = "\"sessionId\":\"";
    const size_t at = m.rfind(kSessionKey);
    if (at != std::string_view::npos && m.size() >= 2 && m.substr(m.size() - 2) == "\"}") {
      const std::string session(m.substr(at + kSessionKey.size(), m.size() - 2 - at - kSessionKey.size()));
      if (sessions_.count(session)) return true;
    }
    if (!attaching_.empty() && m.find("\"Target.attachedToTarget\"") != std::string_view::npos) {
      vt::Json j = vt::parse_json(m, false);
      const vt::Json params = j.is_object() ? j.value("params", vt::Json::object()) : vt::Json::object();
      const vt::Json info = params.value("targetInfo", vt::Json::object());
      const std::string target = info.value("targetId", "");
      if (attaching_.erase(target) > 0) {
        sessions_.insert(params.value("sessionId", ""));
        return true;
      }
    }
    return false;
  }

  void remember_attached(std::string_view m) {
    if (m.size() > 4096 || m.find("\"sessionId\"") == std::string_view::npos) return;
    vt::Json j = vt::parse_json(m, false);
    if (j.is_object() && j["result"].is_object() && j["result"]["sessionId"].is_string())
      sessions_.insert(j["result"]["sessionId"].get<std::string>());
  }

  int driver_in_, browser_out_, agent_in_;
  Outlet to_driver_, to_browser_, to_agent_;
  std::set<std::string> attaching_;  // targets the agent asked to attach to
  std::set<std::string> sessions_;   // the agent's sessions
};

int connect_agent(const char* path) {
  if (!path || !*path) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Every other argument is the browser's, passed on as it is; the help
  // alone is ours (the driver never asks the browser for it).
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs("usage: browser-devtools-relay [BROWSER ARGUMENTS...]\n\n"
               "The browser driver starts this program as its browser: it starts the browser that\n"
               "VT_DEVTOOLS_BROWSER names with the same arguments and stands on the DevTools pipe\n"
               "(fds 3 and 4) between the two, giving the agent at VT_DEVTOOLS_SOCKET the same pipe.\n\n"
               "options:\n"
               "  -h, --help  print this help and exit (alone; any other argument is the browser's)\n",
               stdout);
    return 0;
  }
  const char* browser = std::getenv("VT_DEVTOOLS_BROWSER");
  if (!browser || !*browser) {
    std::fprintf(stderr, "browser-devtools-relay: VT_DEVTOOLS_BROWSER names no browser\n");
    return 127;
  }
  argv[0] = const_cast<char*>(browser);
  // Without the pipe (the driver asked for a port, or for the version) there
  // is nothing to stand between: become the browser.
  if (::fcntl(3, F_GETFD) < 0 || ::fcntl(4, F_GETFD) < 0) {
    ::execv(browser, argv);
    std::perror("browser-devtools-relay: exec");
    return 127;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int to_browser[2], from_browser[2];
  if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) return 127;
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    // dup2 leaves the new descriptors open across exec.
    ::dup2(to_browser[0], 3);
    ::dup2(from_browser[1], 4);
    ::signal(SIGPIPE, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(browser, argv);
    _exit(127);
  }
  ::close(to_browser[0]);
  ::close(from_browser[1]);
  // The driver's ends are ours alone from here on.
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  ::fcntl(4, F_SETFD, FD_CLOEXEC);
  Relay relay(3, 4, to_browser[1], from_browser[0], connect_agent(std::getenv("VT_DEVTOOLS_SOCKET")));
  relay.run();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
