/*
 * Keeps MCP servers running between uses, so that a later caller with the same key can take one
 * over instead of starting its own. One background thread, created when first needed, starts
 * servers for callers and closes those whose idle time is up; start() queues a job for it and
 * waits for the outcome. mutex_ guards the idle list, the jobs and the stop flags, and is released
 * before servers are started or closed, since both can take long. After stop(), start() works on
 * the calling thread and give_back() closes what it gets.
 */
#include "platform/mcp/warm_pool.h"

#include <algorithm>
#include <future>
#include <vector>

#include "platform/json.h"
#include "platform/log.h"

namespace vt::mcp {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("mcp");
  return l;
}

}  // namespace

WarmPool::~WarmPool() { stop(); }

std::string WarmPool::key(const std::string& server_name, const ServerParameters& params) {
  // JSON keeps the parts apart whatever characters they hold.
  Json k = {server_name, params.command, params.args, params.env, params.cwd};
  return k.dump();
}

void WarmPool::close_session(std::unique_ptr<ClientSession> session) {
  if (!session) return;
  const int pid = session->pid();
  session->close();
  logger()->debug("Stopped warm MCP server (pid {})", pid);
}

std::unique_ptr<ClientSession> WarmPool::take(const std::string& key) {
  while (true) {
    std::unique_ptr<ClientSession> found;
    {
      std::lock_guard lock(mutex_);
      // The most recently given back first: the others then reach their idle
      // limit and stop.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key != key) continue;
        found = std::move(it->session);
        // A reverse iterator's base() is one past its element, so the element itself is
        // std::next(it).base(): for the last entry, end() - 1.
        idle_.erase(std::next(it).base());
        break;
      }
    }
    if (!found) return nullptr;
    // A server may have died while idle. Each failed round has removed one entry, so the loop ends
    // with a usable server or none.
    if (found->usable()) return found;
    logger()->info("Dropping warm MCP server (pid {}): it has exited", found->pid());
    close_session(std::move(found));
  }
}

void WarmPool::give_back(const std::string& key, std::unique_ptr<ClientSession> session,
                         std::chrono::milliseconds idle) {
  if (!session) return;
  // An idle time of zero or less means the server is not kept; it is closed below, on the calling
  // thread and without the lock.
  if (idle.count() > 0 && session->usable()) {
    std::lock_guard lock(mutex_);
    if (!stopping_ && !stopped_) {
      ensure_thread();
      idle_.push_back(Idle{key, std::move(session), Clock::now() + idle});
      wake_.notify_all();
      return;
    }
  }
  close_session(std::move(session));
}

std::unique_ptr<ClientSession> WarmPool::start(const ServerParameters& params, proc::Launcher& launcher,
                                               Status* status) {
  struct Outcome {
    bool started_here = false;
    std::unique_ptr<ClientSession> session;
    Status status;
  };
  // Shared with the job, which may still be inside set_value when we return.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && !stopped_) {
      ensure_thread();
      // params and launcher are captured by reference, which holds because start() blocks until
      // the promise is set. The job must therefore be run on each path, with false when it is
      // refused.
      jobs_.push_back([promise, &params, &launcher](bool run) {
        Outcome outcome;
        if (run) {
          outcome.started_here = true;
          outcome.session = ClientSession::start(params, launcher, &outcome.status);
        }
        promise->set_value(std::move(outcome));
      });
      wake_.notify_all();
      queued = true;
    }
  }
  if (queued) {
    Outcome outcome = future.get();
    // Tells a server that failed to start, whose status goes to the caller, from a job refused
    // because the pool was stopping.
    if (outcome.started_here) {
      if (status) *status = outcome.status;
      return std::move(outcome.session);
    }
  }
  // The pool is stopping: an ordinary server of the calling thread.
  return ClientSession::start(params, launcher, status);
}

void WarmPool::ensure_thread() {
  // Callers hold mutex_, so two of them cannot both create the thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void WarmPool::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopping_) break;
    std::vector<std::unique_ptr<ClientSession>> expired;
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->expires <= now) {
        expired.push_back(std::move(it->session));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (!jobs_.empty() || !expired.empty()) {
      auto jobs = std::move(jobs_);
      jobs_.clear();
      lock.unlock();
      for (auto& session : expired) close_session(std::move(session));
      for (auto& job : jobs) job(true);
      lock.lock();
      // Things may have changed while the lock was released, and a notification sent then woke
      // nobody, so everything is looked at again before waiting.
      continue;
    }
    auto next = Clock::time_point::max();
    for (const auto& i : idle_) next = std::min(next, i.expires);
    if (next == Clock::time_point::max()) wake_.wait(lock);
    else wake_.wait_until(lock, next);
  }
  // Stopping: idle servers are closed here, oldest first, before this thread
  // (to which they are bound) ends; start requests still waiting are handed
  // back to their callers.
  auto idle = std::move(idle_);
  idle_.clear();
  auto jobs = std::move(jobs_);
  jobs_.clear();
  lock.unlock();
  // Refused jobs go first, so that their callers need not wait while the idle servers shut down.
  for (auto& job : jobs) job(false);
  for (auto& i : idle) close_session(std::move(i.session));
}

void WarmPool::stop() {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  stopping_ = true;
  wake_.notify_all();
  std::thread thread = std::move(thread_);
  std::deque<Idle> idle;
  if (!thread.joinable()) {  // no thread ever ran (then nothing is idle either)
    idle = std::move(idle_);
    idle_.clear();
  }
  // run() needs the mutex to notice stopping_ and finish, so joining with it held would deadlock.
  lock.unlock();
  if (thread.joinable()) thread.join();
  for (auto& i : idle) close_session(std::move(i.session));
  lock.lock();
  stopped_ = true;
}

size_t WarmPool::idle_count() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

namespace {
std::mutex g_pool_mutex;
WarmPool* g_pool = nullptr;  // never deleted: stop_warm_servers ends its work
}  // namespace

WarmPool& warm_pool() {
  std::lock_guard lock(g_pool_mutex);
  if (!g_pool) g_pool = new WarmPool;
  return *g_pool;
}

void stop_warm_servers() {
  WarmPool* pool = nullptr;
  {
    std::lock_guard lock(g_pool_mutex);
    // Only the pointer is read under the lock, so warm_pool() is not held up while servers close.
    // If no pool was ever made, none is created just to be stopped.
    pool = g_pool;
  }
  if (pool) pool->stop();
}

}  // namespace vt::mcp
