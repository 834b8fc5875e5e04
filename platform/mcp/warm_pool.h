#pragma once
// Warm MCP servers: sessions kept alive between tasks so that the next task
// naming the same server, started the same way, skips the server's start and
// handshake (most of a short task's time).
//
// A task takes an idle session out of the pool (it then has it to itself) and
// gives it back when done; a session that is no longer usable (the server
// exited, misbehaved or let a deadline pass) is closed instead of kept. An
// idle session is closed once its idle time runs out. A session is only ever
// in the pool or with one task, never both.
//
// Servers meant for the pool are started by the pool's own thread: a child is
// bound to the thread that started it (it is killed when that thread ends, so
// that no server outlives us even when we are killed), and the thread of one
// request ends long before a warm server should. stop() closes every idle
// server, oldest first, and ends that thread; sessions given back afterwards
// are closed.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/mcp/mcp_client.h"

namespace vt::mcp {

class WarmPool {
 public:
  using Clock = std::chrono::steady_clock;

  WarmPool() = default;
  ~WarmPool();  // stop()
  WarmPool(const WarmPool&) = delete;
  WarmPool& operator=(const WarmPool&) = delete;

  // What makes two servers interchangeable: their name in the definitions and
  // how they are started (command, arguments, environment, folder).
  static std::string key(const std::string& server_name, const ServerParameters& params);

  // An idle, live session for `key`, or nullptr. Dead ones met on the way are
  // closed.
  std::unique_ptr<ClientSession> take(const std::string& key);
  // Keeps `session` for `idle` under `key` when it is still usable and the
  // pool is running; closes it otherwise.
  void give_back(const std::string& key, std::unique_ptr<ClientSession> session, std::chrono::milliseconds idle);
  // ClientSession::start on the pool's thread (see above). After stop() the
  // server is started on the calling thread.
  std::unique_ptr<ClientSession> start(const ServerParameters& params, proc::Launcher& launcher, Status* status);

  // Closes every idle session, oldest first, and ends the pool's thread.
  // Idempotent.
  void stop();

  size_t idle_count();

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<ClientSession> session;
    Clock::time_point expires;
  };
  void ensure_thread();  // with mutex_ held
  void run();
  static void close_session(std::unique_ptr<ClientSession> session);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Idle> idle_;                          // in the order they were given back
  std::deque<std::function<void(bool run)>> jobs_;  // for the pool's thread; false: not run, stopping
  std::thread thread_;
  bool stopping_ = false;
  bool stopped_ = false;
};

// The node host's pool, made on first use.
WarmPool& warm_pool();
// Stops the node host's pool (every warm server, oldest first); to be called
// when the node host stops. Safe to call when the pool was never used, and
// more than once.
void stop_warm_servers();

}  // namespace vt::mcp
