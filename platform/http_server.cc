#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "platform/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/http_framing.h"
#include "platform/log.h"

namespace vt::server {

void tune(httplib::Server& server, size_t max_body_bytes) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  server.set_payload_max_length(max_body_bytes);
  // Idle connections stay as long as nginx keeps them, and the Keep-Alive
  // header says so, so that clients close first: a request sent just as the
  // server closed its connection would get no answer.
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                  "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  Json body;
  body["status"] = "error";
  body["message"] = message;
  send_json(res, status, body);
}

bool is_json_content_type(const httplib::Request& req) {
  auto ct = req.get_header_value("Content-Type");
  auto semi = ct.find(';');
  if (semi != std::string::npos) ct = ct.substr(0, semi);
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  for (auto& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ct == "application/json" || (ct.rfind("application/", 0) == 0 && ct.size() > 5 &&
                                      ct.compare(ct.size() - 5, 5, "+json") == 0);
}

std::optional<Json> json_body(const httplib::Request& req) {
  if (!is_json_content_type(req)) return std::nullopt;
  auto parsed = vt::parse_json(req.body, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// ---------------------------------------------------------------------------
// Server

namespace {

using SteadyClock = std::chrono::steady_clock;

thread_local int serving_socket = -1;

// Marks the socket of the request this thread serves, for current_socket().
class ServingSocket {
 public:
  explicit ServingSocket(int fd) : previous_(serving_socket) { serving_socket = fd; }
  ~ServingSocket() { serving_socket = previous_; }
  ServingSocket(const ServingSocket&) = delete;
  ServingSocket& operator=(const ServingSocket&) = delete;

 private:
  int previous_;
};

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("http_server");
  return l;
}

struct Peer {
  std::string remote_ip = "127.0.0.1";
  int remote_port = 0;
  std::string local_ip = "127.0.0.1";
  int local_port = 0;
};

void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

void read_local_address(int fd, Peer& p) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, p.local_ip, p.local_port);
}

Peer peer_of(int fd) {
  Peer p;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, p.remote_ip, p.remote_port);
  read_local_address(fd, p);
  return p;
}

// The listening socket's own address when every connection shares it (bound
// to one address, not to all of the machine's).
std::optional<Peer> fixed_local_address(int listener) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (listener < 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  if (addr.ss_family == AF_INET && reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr == htonl(INADDR_ANY))
    return std::nullopt;
  if (addr.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr))
    return std::nullopt;
  Peer p;
  address_of(addr, p.local_ip, p.local_port);
  return p;
}

// A listening socket that nobody can reach (a local socket whose name is
// removed at once), for the library's accepting thread to wait on while the
// engine accepts on the real one. Closed by the library when it stops.
int unreachable_listener() {
  char dir_template[] = "/tmp/vt-listen-XXXXXX";
  if (!mkdtemp(dir_template)) return -1;
  const std::string dir = dir_template;
  const std::string path = dir + "/s";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy_n(path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1), addr.sun_path);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  if (!ok && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Writes all of `data` to a non-blocking socket, waiting for room when it is
// full, up to `timeout` in all.
bool send_all(int fd, const char* data, size_t size, std::chrono::milliseconds timeout) {
  // One deadline for the whole write: a client taking a byte now and then
  // cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1LL << 30)));
      if (ready > 0) continue;
      if (ready < 0 && errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

// A response head that announces a fixed-length body: the library writes the
// body right after it, so the two can leave in one segment.
bool is_head_with_length(const char* data, size_t size) {
  std::string_view text(data, size);
  if (text.rfind("HTTP/", 0) != 0 || !text.ends_with("\r\n\r\n")) return false;
  static constexpr std::string_view kLength = "\r\ncontent-length:";
  auto it = std::search(text.begin(), text.end(), kLength.begin(), kLength.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != text.end();
}

// One framed request as the routing layer reads it; answers go to the socket,
// or to `sink` when there is none. The library writes a response's head and
// its body separately; a head followed by a fixed-length body is held and sent
// with it (or by flush()), which halves the segments of small answers. Heads
// of streamed answers (chunked, event streams) go out at once.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(const std::string& request, int fd, const Peer& peer, std::chrono::milliseconds write_timeout,
                std::string* sink)
      : request_(request), fd_(fd), peer_(peer), write_timeout_(write_timeout), sink_(sink) {}

  bool is_readable() const override { return pos_ < request_.size(); }
  bool is_writable() const override { return !failed_; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, request_.size() - pos_);
    std::copy_n(request_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    if (held_.empty() && is_head_with_length(ptr, size)) {
      held_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!held_.empty()) {
      held_.append(ptr, size);
      const bool sent = deliver(held_.data(), held_.size());
      held_.clear();
      return sent ? static_cast<ssize_t>(size) : -1;
    }
    return deliver(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }
  // Sends a head still held (an answer with no body); false when it failed.
  bool flush() {
    if (held_.empty()) return !failed_;
    const bool sent = deliver(held_.data(), held_.size());
    held_.clear();
    return sent;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.remote_ip;
    port = peer_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.local_ip;
    port = peer_.local_port;
  }
  socket_t socket() const override { return fd_; }

 private:
  bool deliver(const char* ptr, size_t size) {
    if (sink_) {
      sink_->append(ptr, size);
      return true;
    }
    if (!send_all(fd_, ptr, size, write_timeout_)) failed_ = true;
    return !failed_;
  }

  const std::string& request_;
  size_t pos_ = 0;
  int fd_;
  const Peer& peer_;
  std::chrono::milliseconds write_timeout_;
  std::string* sink_;
  std::string held_;
  bool failed_ = false;
};

std::chrono::milliseconds to_ms(time_t sec, time_t usec) {
  return std::chrono::milliseconds(static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000);
}

}  // namespace

// Connections wait in one epoll set (one-shot, so one worker at a time owns a
// connection); the workers wait on the set itself, so a request ready to run
// is picked up by whichever worker is free, with no hand-over. A reaper thread
// ends connections past their deadline by re-arming them with an event that
// fires at once, so that only the owning worker ever closes a connection.
//
// Workers are elastic: as many stand free as there are cores, which is all a
// burst of short requests needs (more would only take turns on the cores, each
// with its own allocator arena to fault in). A worker held by one request for
// a while, waiting rather than computing (a node call answered in the same
// request, an event stream), does not count as free: the reaper starts
// another, up to the most allowed, and a worker beyond those needed ends
// after a while with nothing to do. A request that computes for a while, or a
// worker that waits its turn for a core under load, starts none: one more
// worker would only share the same cores.
class Server::Engine {
 public:
  struct Config {
    size_t workers, standing_workers;
    std::chrono::milliseconds spare_idle;
    std::chrono::milliseconds header_timeout, idle_timeout, read_timeout, write_timeout;
    FramingLimits framing;
    size_t max_connections, max_buffered_bytes, keep_alive_max_count;
    std::string long_call_prefix;
    size_t long_call_workers;
  };

  // `listener`: the listening socket, accepted on by the workers themselves
  // (the engine closes it when it stops); -1 when connections are handed in
  // by add() instead.
  Engine(Server& server, Config config, int listener)
      : server_(server), config_(with_descriptor_room(config)), standing_(standing_of(config_)),
        listener_(listener), local_(fixed_local_address(listener)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: every worker sees the stop
    ev.data.u64 = 0;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    if (listener_ >= 0) {
      fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL, 0) | O_NONBLOCK);
      ev.events = EPOLLIN | EPOLLONESHOT;  // one worker accepts at a time
      ev.data.u64 = kListener;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
    }
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < standing(); ++i) start_worker_locked();
    }
    reaper_ = std::thread([this] { reap(); });
  }

  ~Engine() { stop(); }

  bool accepts() const { return listener_ >= 0; }

  // A connection accepted elsewhere, to wait in the epoll set for its request.
  void add(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    auto conn = make_conn(fd, peer_of(fd));
    std::lock_guard lock(mutex_);
    if (Conn* c = enlist_locked(std::move(conn))) {
      arm_locked(*c, EPOLL_CTL_ADD, EPOLLIN);
      c->in_epoll = true;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
    }
    reaper_wake_.notify_all();
    reaper_.join();  // the only one that starts workers
    for (auto& [id, t] : workers_) t.join();
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : conns_) ::close(c->fd);
    conns_.clear();
    ::close(epoll_);
    ::close(wake_);
    if (listener_ >= 0) ::close(listener_);
  }

  size_t count() const {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }

  size_t worker_count() const {
    std::lock_guard lock(mutex_);
    return live_;
  }

 private:
  // kWrite: its client has left more than kMaxNotSent bytes of answers
  // unread; it waits, without a worker, until it reads them (or the write
  // time-out ends it) before a pipelined request is served.
  enum class Wait { kIdle, kRequest, kDrain, kWrite };
  static constexpr int kMaxNotSent = 64 * 1024;
  struct Conn {
    explicit Conn(FramingLimits limits) : framer(limits) {}
    uint64_t id = 0;
    int fd = -1;
    Peer peer;
    std::string in;  // received, not yet framed
    RequestFramer framer;
    size_t served = 0;
    size_t counted = 0;  // bytes counted in buffered_
    size_t drained = 0;
    Wait wait = Wait::kIdle;
    SteadyClock::time_point request_start{};
    // guarded by mutex_:
    SteadyClock::time_point since{};  // waiting since
    SteadyClock::time_point busy_since{};
    SteadyClock::time_point deadline{};
    bool busy = false;
    pid_t worker = 0;     // the thread serving it while busy
    bool held = false;    // busy, and its worker was seen waiting (not computing) past kHeldLong
    bool in_epoll = false;  // added to the epoll set (a connection served on accepting is not, at first)
    std::atomic<bool> expired{false};  // set under mutex_; read by its worker without it
  };

  // Leaves room under the process's descriptor limit, so that the oldest idle
  // connection makes way before accepting fails for want of descriptors.
  static Config with_descriptor_room(Config config) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      config.max_connections = std::min<size_t>(config.max_connections,
                                                std::max<size_t>(static_cast<size_t>(limit.rlim_cur) / 2, 16));
    return config;
  }

  void arm_locked(Conn& c, int op, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c.id;
    epoll_ctl(epoll_, op, c.fd, &ev);
  }

  // Marks the connection waiting longest for its client to be ended.
  bool evict_one_locked() {
    Conn* oldest = nullptr;
    for (auto& [id, c] : conns_)
      if (!c->busy && !c->expired && (!oldest || c->since < oldest->since)) oldest = c.get();
    if (!oldest) return false;
    expire_locked(*oldest);
    return true;
  }

  void expire_locked(Conn& c) {
    c.expired = true;
    // A client leaving answers unread gets none more: ending the socket makes
    // it ready, which its low-water mark on sending would not.
    if (c.wait == Wait::kWrite) ::shutdown(c.fd, SHUT_RDWR);
    arm_locked(c, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT);  // fires at once
  }

  size_t standing() const { return standing_; }

  static size_t standing_of(const Config& config) {
    size_t n = config.standing_workers;
    if (n == 0) n = std::max<size_t>(2, std::thread::hardware_concurrency());
    return std::clamp<size_t>(n, 1, std::max<size_t>(config.workers, 1));
  }

  void start_worker_locked() {
    const uint64_t id = next_worker_++;
    ++live_;
    workers_.emplace(id, std::thread([this, id] { work(id); }));
  }

  // A worker waiting this long inside one request is not counted as free.
  static constexpr std::chrono::milliseconds kHeldLong{5};

  // Workers beyond the standing ones and those held end once idle a while.
  bool spare() const { return live_ > standing() + held_; }

  void work(uint64_t self) {
    proc::name_this_thread("http-worker");
    const pid_t tid = ::gettid();
    epoll_event ev{};
    for (;;) {
      // Beyond the standing ones, a worker looks again after a while idle
      // whether it is still needed.
      const int timeout =
          live_ > standing() ? static_cast<int>(std::clamp<long long>(config_.spare_idle.count(), 1, 1LL << 30)) : -1;
      const int n = epoll_wait(epoll_, &ev, 1, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1 && ev.data.u64 == kListener) {
        if (Conn* c = accept_one(tid)) run(*c);
        continue;
      }
      Conn* c = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (n < 0 || (n == 0 && spare())) {
          --live_;
          ended_.push_back(self);  // joined by the reaper
          return;
        }
        if (n == 0 || ev.data.u64 == 0) continue;
        auto it = conns_.find(ev.data.u64);
        if (it == conns_.end() || it->second->busy) continue;
        c = it->second.get();
        take_locked(*c, tid);
      }
      run(*c);
    }
  }

  // Serves a connection this worker holds until it must wait for its client,
  // then hands it back to the epoll set or closes it.
  void run(Conn& c) {
    // An exception here would end the whole process from one request:
    // the connection is dropped instead.
    bool keep = false;
    try {
      keep = serve(c);
    } catch (const std::exception& e) {
      logger()->error("Dropped a connection from {}: {}", c.peer.remote_ip, e.what());
    }
    account(c);
    int closing = -1;
    {
      std::lock_guard lock(mutex_);
      if (!keep || stopping_) {
        buffered_ -= c.counted;
        closing = c.fd;
        conns_.erase(c.id);  // c is gone from here on
      } else {
        auto now = SteadyClock::now();
        c.since = now;
        switch (c.wait) {
          case Wait::kIdle: c.deadline = now + config_.idle_timeout; break;
          case Wait::kRequest:
            c.deadline = c.framer.in_head() ? c.request_start + config_.header_timeout : now + config_.read_timeout;
            break;
          case Wait::kDrain: break;  // fixed when the drain began
          case Wait::kWrite: c.deadline = now + config_.write_timeout; break;
        }
        c.busy = false;
        arm_locked(c, c.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.wait == Wait::kWrite ? EPOLLOUT : EPOLLIN);
        c.in_epoll = true;
      }
    }
    // Closed outside the lock: closing a TCP socket is one of the slower
    // calls here, and the other workers need the lock meanwhile. Closing also
    // takes the socket out of the epoll set, and nothing else holds it now.
    if (closing >= 0) ::close(closing);
  }

  // Takes one waiting connection, lets the next worker accept the one after
  // it, and returns the new connection to be served at once by this worker:
  // its request has usually arrived with it, so a burst spreads over the
  // workers at a cost of one wake-up per connection and no trip through the
  // epoll set. Null when none was waiting.
  Conn* accept_one(pid_t worker) {
    sockaddr_storage addr{};
    int fd = -1;
    int error = 0;
    for (;;) {
      socklen_t len = sizeof addr;
      fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      error = errno;
      if (fd >= 0 || (error != EINTR && error != ECONNABORTED)) break;
    }
    // Out of descriptors: the connection stays queued; wait a moment rather
    // than be woken for it again at once.
    if (fd < 0 && (error == EMFILE || error == ENFILE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kListener;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
    if (fd < 0) return nullptr;
    Peer peer;
    address_of(addr, peer.remote_ip, peer.remote_port);
    if (local_) {
      peer.local_ip = local_->local_ip;
      peer.local_port = local_->local_port;
    } else {
      read_local_address(fd, peer);
    }
    server_.activity_->note();
    return enlist_busy(fd, std::move(peer), worker);
  }

  std::unique_ptr<Conn> make_conn(int fd, Peer peer) const {
    auto conn = std::make_unique<Conn>(config_.framing);
    conn->fd = fd;
    conn->peer = std::move(peer);
    return conn;
  }

  // Adds a connection held by the calling worker; null if it was closed
  // instead.
  Conn* enlist_busy(int fd, Peer peer, pid_t worker) {
    auto conn = make_conn(fd, std::move(peer));
    std::lock_guard lock(mutex_);
    Conn* c = enlist_locked(std::move(conn));
    if (c) take_locked(*c, worker);
    return c;
  }

  static void take_locked(Conn& c, pid_t worker) {
    c.busy = true;
    c.busy_since = SteadyClock::now();
    c.worker = worker;
    c.held = false;
  }

  // Adds a connection, waiting for its request; null if it was closed
  // instead (the server stops, or it is full of connections all running).
  Conn* enlist_locked(std::unique_ptr<Conn> conn) {
    if (stopping_ || (conns_.size() >= config_.max_connections && !evict_one_locked())) {
      ::close(conn->fd);
      return nullptr;
    }
    conn->id = next_id_++;
    conn->since = SteadyClock::now();
    conn->deadline = conn->since + config_.header_timeout;
    const uint64_t id = conn->id;
    return conns_.emplace(id, std::move(conn)).first->second.get();
  }

  void reap() {
    proc::name_this_thread("http-reaper");
    std::unique_lock lock(mutex_);
    size_t last_served = 0;
    auto last_change = SteadyClock::now();
    bool busy = false;  // a request was running at the last look
    while (!stopping_) {
      reaper_wake_.wait_for(lock, busy ? std::chrono::milliseconds(kHeldLong) : std::chrono::milliseconds(50));
      if (stopping_) break;
      auto now = SteadyClock::now();
      busy = false;
      size_t held_long = 0;
      for (auto& [id, c] : conns_) {
        if (c->busy && !c->held && now - c->busy_since >= kHeldLong) c->held = waits(c->worker);
        // Requests still to be told apart are looked at again soon; those
        // held (event streams, node calls) need no closer watch.
        busy = busy || (c->busy && !c->held);
        if (c->busy && c->held) ++held_long;
        if (!c->busy && !c->expired && now >= c->deadline) expire_locked(*c);
      }
      held_ = held_long;
      if (live_ < standing() + held_long && live_ < config_.workers) start_worker_locked();
      join_ended_locked(lock);
      // Once a burst is over (a second without requests), the memory its
      // requests used goes back to the system rather than staying in the
      // allocator's per-thread pools. Never under load: trimming locks them.
      size_t served = served_;
      if (served != last_served) {
        last_served = served;
        last_change = now;
      } else if (served != served_at_trim_ && !busy && now - last_change > std::chrono::seconds(1)) {
        served_at_trim_ = served;
        lock.unlock();
        malloc_trim(0);
        lock.lock();
      }
    }
  }

  // Whether a worker is waiting (on its client, a remote service, a timer)
  // rather than computing or waiting its turn for a core: only a waiting one
  // is held, since another worker would only share the cores with a computing
  // or preempted one. When its state cannot be read, it counts as waiting.
  static bool waits(pid_t worker) {
    const auto stat = proc::read_proc_stat(static_cast<int>(::getpid()), static_cast<int>(worker));
    return !stat || stat->state != 'R';
  }

  void join_ended_locked(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> ended;
    for (uint64_t id : ended_) {
      auto it = workers_.find(id);
      ended.push_back(std::move(it->second));
      workers_.erase(it);
    }
    ended_.clear();
    if (ended.empty()) return;
    lock.unlock();
    for (auto& t : ended) t.join();
    lock.lock();
  }

  // Bytes this connection holds, in the server-wide count.
  void account(Conn& c) {
    size_t held = c.in.size() + c.framer.held_bytes();
    buffered_ += held;
    buffered_ -= c.counted;
    c.counted = held;
  }

  void refuse(Conn& c, int status, const std::string& message, std::string_view extra_headers = "") {
    std::string answer = plain_error_response(status, message, extra_headers);
    send_all(c.fd, answer.data(), answer.size(), config_.write_timeout);
  }

  // Stops reading requests and lets the client see the answer before the
  // connection closes: unread bytes at close would reset it and lose the answer.
  void begin_drain(Conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.wait = Wait::kDrain;
    c.in.clear();
    c.framer.reset();
    std::lock_guard lock(mutex_);
    c.deadline = SteadyClock::now() + std::chrono::seconds(2);
  }

  // A request of the long-call kind holds one of their workers while it lives.
  class LongCall {
   public:
    LongCall(Engine& engine, std::string_view request) : engine_(engine) {
      const auto& prefix = engine.config_.long_call_prefix;
      if (engine.config_.long_call_workers == 0 || prefix.empty()) return;
      const size_t space = request.find(' ');
      if (space == std::string_view::npos || request.compare(space + 1, prefix.size(), prefix) != 0) return;
      counted_ = true;
      admitted_ = engine.long_calls_.fetch_add(1) < engine.config_.long_call_workers;
    }
    ~LongCall() {
      if (counted_) engine_.long_calls_.fetch_sub(1);
    }
    LongCall(const LongCall&) = delete;
    LongCall& operator=(const LongCall&) = delete;
    bool admitted() const { return admitted_; }

   private:
    Engine& engine_;
    bool counted_ = false;
    bool admitted_ = true;
  };

  // Whether the client leaves its answers unread: then the socket wakes the
  // epoll set only once it has taken them down to kMaxNotSent.
  static bool answers_unread(int fd) {
    int not_sent = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &not_sent) != 0 || not_sent <= kMaxNotSent) return false;
    int low = kMaxNotSent;
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low, sizeof low);
    return true;
  }

  static bool bytes_waiting(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // Runs the connection until it must wait for its client; false to close it.
  bool serve(Conn& c) {
    if (c.expired && c.wait == Wait::kIdle && bytes_waiting(c.fd)) {
      // A request arrived just as the idle time ran out: it is served.
      std::lock_guard lock(mutex_);
      c.expired = false;
    }
    if (c.expired) {
      if (c.wait == Wait::kRequest) refuse(c, 408, "Request timeout");
      return false;
    }
    char buf[16 * 1024];
    if (c.wait == Wait::kWrite) c.wait = c.framer.started() ? Wait::kRequest : Wait::kIdle;  // it read them
    if (c.wait == Wait::kDrain) {
      for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0 && (c.drained += static_cast<size_t>(n)) < 64 * 1024 * 1024) continue;
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    for (;;) {
      auto state = c.framer.feed(c.in);
      if (c.framer.started() && c.wait != Wait::kRequest) {
        c.wait = Wait::kRequest;
        c.request_start = SteadyClock::now();
      }
      if (state == RequestFramer::State::kRefused) {
        logger()->warn("Refused a request from {}: {} {}", c.peer.remote_ip, c.framer.error_status(),
                       c.framer.error_message());
        refuse(c, c.framer.error_status(), c.framer.error_message());
        begin_drain(c);
        return true;
      }
      if (state == RequestFramer::State::kComplete) {
        std::string request = c.framer.take_request();
        c.framer.reset();
        c.wait = Wait::kIdle;
        account(c);
        LongCall long_call(*this, request);
        if (!long_call.admitted()) {
          logger()->warn("Refused a request from {}: {} requests of {} run already", c.peer.remote_ip,
                         config_.long_call_workers, config_.long_call_prefix);
          refuse(c, 503, "The server is busy with node calls; try again shortly", "Retry-After: 1\r\n");
          begin_drain(c);
          return true;
        }
        bool close_connection = c.served + 1 >= config_.keep_alive_max_count;
        bool closed = false;
        RequestStream strm(request, c.fd, c.peer, config_.write_timeout, nullptr);
        server_.activity_->note();
        ServingSocket serving(c.fd);
        bool ok = server_.process_request(strm, close_connection, closed, nullptr);
        ok = strm.flush() && ok;
        server_.activity_->note();
        ++c.served;
        ++served_;
        if (!ok || closed || close_connection) return false;
        if (answers_unread(c.fd)) {
          c.wait = Wait::kWrite;
          return true;
        }
        // A pipelined request already read is served now; otherwise the
        // connection waits its turn behind the others ready, so that a
        // client sending back to back cannot keep a worker to itself.
        if (c.in.empty()) return true;
        continue;
      }
      if (c.framer.take_continue()) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!send_all(c.fd, kContinue.data(), kContinue.size(), config_.write_timeout)) return false;
      }
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        account(c);
        if (buffered_ + static_cast<size_t>(n) > config_.max_buffered_bytes) {
          logger()->warn("Refused a request from {}: the server holds too many request bytes", c.peer.remote_ip);
          refuse(c, 503, "The server is busy; try again later");
          return false;
        }
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  static constexpr uint64_t kListener = UINT64_MAX;  // the epoll tag of the listening socket

  Server& server_;
  const Config config_;
  const size_t standing_;  // workers kept ready
  const int listener_;
  const std::optional<Peer> local_;
  int epoll_ = -1;
  int wake_ = -1;
  std::unordered_map<uint64_t, std::thread> workers_;  // guarded by mutex_; changed by the reaper only
  std::vector<uint64_t> ended_;                        // workers that ended; guarded by mutex_
  uint64_t next_worker_ = 0;                           // guarded by mutex_
  std::atomic<size_t> live_{0};     // workers running; changed under mutex_
  std::atomic<size_t> held_{0};     // workers held long by one request, at the reaper's last look
  std::thread reaper_;
  std::condition_variable reaper_wake_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;  // guarded by mutex_
  uint64_t next_id_ = 1;                                        // guarded by mutex_
  bool stopping_ = false;                                       // guarded by mutex_
  std::atomic<size_t> buffered_{0};
  std::atomic<size_t> served_{0};
  std::atomic<size_t> long_calls_{0};  // long-call requests running
  size_t served_at_trim_ = 0;  // reaper only
};

namespace {

// Runs each accepted connection's hand-over inline on the accepting thread
// (it only adds the socket to the engine); shutting down stops the engine.
class EngineQueue : public httplib::TaskQueue {
 public:
  explicit EngineQueue(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { on_shutdown_(); }

 private:
  std::function<void()> on_shutdown_;
};

}  // namespace

Server::Server() : Server(Limits{}) {}

Server::Server(Limits limits) : limits_(limits) {
  // Called by the library once the socket is bound, right before it accepts.
  new_task_queue = [this]() -> httplib::TaskQueue* {
    ::listen(svr_sock_, SOMAXCONN);
    Engine::Config config{
        limits_.workers,
        limits_.standing_workers,
        limits_.spare_idle,
        limits_.header_timeout,
        std::chrono::milliseconds(static_cast<long long>(keep_alive_timeout_sec_) * 1000),
        to_ms(read_timeout_sec_, read_timeout_usec_),
        to_ms(write_timeout_sec_, write_timeout_usec_),
        FramingLimits{limits_.max_head_bytes, payload_max_length_},
        limits_.max_connections,
        limits_.max_buffered_bytes,
        std::max<size_t>(keep_alive_max_count_, 1),
        limits_.long_call_prefix,
        limits_.long_call_workers};
    // The workers accept on the listening socket themselves; the library's
    // accepting thread is given one nobody can reach, to wait on until stop()
    // closes it.
    int listener = -1;
    if (const int idle = unreachable_listener(); idle >= 0) {
      listener = svr_sock_.exchange(idle);
    }
    auto engine = std::make_shared<Engine>(*this, config, listener);
    {
      std::lock_guard lock(engine_mutex_);
      engine_ = engine;
    }
    return new EngineQueue([this, engine] {
      engine->stop();
      std::lock_guard lock(engine_mutex_);
      if (engine_ == engine) engine_.reset();
    });
  };
}

Server::~Server() {
  stop();
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(engine_mutex_);
    engine = std::move(engine_);
  }
  if (engine) engine->stop();
}

bool Server::process_and_close_socket(socket_t sock) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(engine_mutex_);
    engine = engine_;
  }
  if (!engine || engine->accepts()) {  // nothing legitimate arrives here while the engine accepts
    ::close(sock);
    return false;
  }
  activity_->note();
  engine->add(sock);
  return true;
}

void Server::Activity::note() {
  last_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
}

std::chrono::microseconds Server::Activity::quiet_in(std::chrono::microseconds quiet) const {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  const auto left = quiet - (now - std::chrono::nanoseconds(last_ns_.load(std::memory_order_relaxed)));
  return left.count() > 0 ? std::chrono::ceil<std::chrono::microseconds>(left) : std::chrono::microseconds{0};
}

size_t Server::connection_count() const {
  std::lock_guard lock(engine_mutex_);
  return engine_ ? engine_->count() : 0;
}

size_t Server::worker_count() const {
  std::lock_guard lock(engine_mutex_);
  return engine_ ? engine_->worker_count() : 0;
}

std::string Server::serve_bytes(std::string_view raw) {
  RequestFramer framer(FramingLimits{limits_.max_head_bytes, payload_max_length_});
  std::string in(raw);
  std::string out;
  Peer peer;
  for (;;) {
    auto state = framer.feed(in);
    if (state == RequestFramer::State::kRefused) {
      out += plain_error_response(framer.error_status(), framer.error_message());
      break;
    }
    if (state != RequestFramer::State::kComplete) break;
    std::string request = framer.take_request();
    framer.reset();
    bool closed = false;
    RequestStream strm(request, -1, peer, std::chrono::milliseconds(0), &out);
    const bool ok = process_request(strm, false, closed, nullptr);
    strm.flush();
    if (!ok || closed) break;
  }
  return out;
}

int current_socket() { return serving_socket; }

size_t unsent_bytes(int fd) {
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

int BackgroundServer::start(const std::string& host, int port) {
  if (port == 0) {
    port_ = server_.bind_to_any_port(host.c_str());
  } else {
    port_ = server_.bind_to_port(host.c_str(), port) ? port : -1;
  }
  if (port_ < 0) return -1;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return port_;
}

void BackgroundServer::stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

}  // namespace vt::server
