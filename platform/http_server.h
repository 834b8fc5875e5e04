#pragma once
// Helpers shared by every HTTP server of the project (node host, simulator):
// JSON answers, JSON body parsing, and the socket settings that keep small
// answers fast (TCP_NODELAY on the listening socket; accepted sockets inherit it).
// Server: the node host's server, the same routes and handlers over an event
// loop that frames each request with limits before any worker is involved.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "platform/json.h"

namespace vt::server {

// How long an idle keep-alive connection stays open (as nginx keeps them).
inline constexpr int kKeepAliveSeconds = 75;

void tune(httplib::Server& server, size_t max_body_bytes = 8 * 1024 * 1024);

void send_json(httplib::Response& res, int status, const Json& body);
// {"status": "error", "message": message}
void send_error(httplib::Response& res, int status, const std::string& message);

// The body as JSON when the request says it is JSON (Content-Type
// application/json); nullopt otherwise or when it does not parse.
std::optional<Json> json_body(const httplib::Request& req);
bool is_json_content_type(const httplib::Request& req);

// The node host's HTTP server: httplib's routing, handlers, pre-routing and
// error handlers, unchanged, behind its own connection handling, because the
// library's own (a worker thread held per connection from its first byte,
// bodies read by the worker, a listen backlog of 5) lets a few slow or
// oversized clients starve it:
//   - connections wait in one epoll set, not in threads: a worker takes a
//     connection only once a whole request has arrived, runs the route and
//     hands the connection back, so slow headers or idle keep-alive
//     connections hold no worker;
//   - each request is framed first (RequestFramer): a head past 64 KiB gets
//     431, a declared or chunked body past the payload limit gets 413 before
//     the rest is read, compressed bodies 415, conflicting framing 400, and a
//     request with neither Content-Length nor Transfer-Encoding has an empty
//     body (answered at once, not after the read time-out);
//   - time limits: the whole head within header_timeout, no body read stalled
//     longer than the read time-out, idle keep-alive connections close after
//     the keep-alive time-out; connections beyond max_connections push out the
//     longest-waiting idle one; request bytes held at once are capped
//     (max_buffered_bytes, 503 beyond);
//   - the socket listens with the system's largest backlog;
//   - a client that leaves more than 64 KiB of answers unread waits without
//     a worker until it reads them, its pipelined requests unserved, and is
//     closed when the write time-out passes first; each write of an answer
//     has the write time-out in all;
//   - a worker that accepts a connection serves its first request at once
//     when it came with it;
//   - as many workers stand free as there are cores; one held by a request
//     that waits long (a node call, an event stream; not one that computes)
//     makes another start, up to `workers`, and workers not needed end once
//     idle a minute.
// Settings made with tune() (payload limit, time-outs, keep-alive count) apply.
// Do not replace `new_task_queue`: it starts this server's workers.
class Server : public httplib::Server {
 public:
  struct Limits {
    size_t workers = 64;           // request handlers running at once, at most
    // Kept free for requests; one held long by a request that waits (a node
    // call, an event stream) makes another start. 0: as many as the cores, at least 2
    // (more only take turns on the cores: a burst of 200 requests on 2 cores
    // took about 10% more CPU per request with 4, and wrk's p99 rose from
    // about 1.5 ms to 20 ms with 8).
    size_t standing_workers = 0;
    std::chrono::milliseconds spare_idle{60000};  // a worker beyond those ends after this idle
    std::chrono::milliseconds header_timeout{5000};
    size_t max_head_bytes = 64 * 1024;
    size_t max_connections = 1024;
    size_t max_buffered_bytes = 128 * 1024 * 1024;
    // Requests whose target starts with long_call_prefix (node calls, which
    // may wait minutes on a model or a browser) hold at most
    // long_call_workers workers at once; beyond that they get 503 with
    // Retry-After at once, so that the other requests (pages, sign-in)
    // always find a worker. 0: no such limit.
    std::string long_call_prefix;
    size_t long_call_workers = 0;
  };

  explicit Server(Limits limits);
  Server();
  ~Server() override;

  Limits& limits() { return limits_; }  // before listening

  // Runs raw request bytes (any number of pipelined requests) through the
  // framing and the routes with no socket, and returns the bytes answered.
  // For fuzzing and tests of the whole request path.
  std::string serve_bytes(std::string_view raw);

  // Connections open now, and workers running now (tests and benchmarks).
  size_t connection_count() const;
  size_t worker_count() const;

  // Whether requests are coming in: work that can wait (background node
  // tasks) holds back while they are, so that a burst of requests is answered
  // before the work it started competes with it for the cores. Shared, so
  // that the work may ask after the server is gone.
  class Activity {
   public:
    // How long until the server has been quiet for `quiet`: zero when no
    // connection arrived, and no request began or was answered, within it. A
    // request that runs long (an event stream, a node call answered in the
    // same request) does not count while it runs: only traffic does.
    std::chrono::microseconds quiet_in(std::chrono::microseconds quiet) const;
    void note();

   private:
    std::atomic<std::int64_t> last_ns_{0};  // steady clock, since its epoch
  };
  std::shared_ptr<const Activity> activity() const { return activity_; }

 private:
  class Engine;
  bool process_and_close_socket(socket_t sock) override;

  Limits limits_;
  const std::shared_ptr<Activity> activity_ = std::make_shared<Activity>();
  mutable std::mutex engine_mutex_;
  std::shared_ptr<Engine> engine_;  // while listening; guarded by engine_mutex_
};

// The socket of the request the calling thread is serving through a Server
// (its handler or its content provider), or -1 elsewhere: for a long answer
// (an event stream) to see how much of what it wrote its client has not read.
int current_socket();
// Bytes written to a socket that its peer has not yet taken (its window is
// full once this grows); 0 when unknown.
size_t unsent_bytes(int fd);

// Binds 127.0.0.1 on a free port and serves on a thread; returns the port or -1.
class BackgroundServer {
 public:
  explicit BackgroundServer(httplib::Server& server) : server_(server) {}
  ~BackgroundServer() { stop(); }
  int start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  int port() const { return port_; }

 private:
  httplib::Server& server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace vt::server
