#include "services/node_service/background_pool.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/process.h"

namespace vt {

BackgroundPool::BackgroundPool(size_t workers, size_t queue_capacity, std::string name, size_t byte_budget)
    : capacity_(queue_capacity), byte_budget_(byte_budget), name_(std::move(name)) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      proc::name_this_thread(name_ + "-task");
      work();
    });
}

BackgroundPool::~BackgroundPool() { shutdown(); }

BackgroundPool::Admission BackgroundPool::admit(std::function<void()> task, size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || closed_) return Admission::kClosed;
    if (queue_.size() >= capacity_) return Admission::kQueueFull;
    if (held_bytes_ > 0 && (bytes > byte_budget_ || held_bytes_ > byte_budget_ - bytes))
      return Admission::kOverBudget;
    held_bytes_ += bytes;
    queue_.push_back({std::move(task), std::chrono::steady_clock::now(), bytes});
    if (holding_) return Admission::kQueued;  // the holder starts the queue when it may
  }
  wake_.notify_one();
  return Admission::kQueued;
}

size_t BackgroundPool::close() {
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    for (const auto& q : dropped) held_bytes_ -= q.bytes;
  }
  idle_.notify_all();
  return dropped.size();  // destroyed here, outside the lock
}

size_t BackgroundPool::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_bytes_;
}

void BackgroundPool::defer_while(Hold hold, std::chrono::milliseconds at_most) {
  std::lock_guard lock(mutex_);
  hold_ = std::move(hold);
  defer_limit_ = at_most;
}

void BackgroundPool::shutdown() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped = queue_.size();
    for (const auto& q : queue_) held_bytes_ -= q.bytes;
    queue_.clear();
  }
  wake_.notify_all();
  gate_.notify_all();
  idle_.notify_all();
  if (dropped > 0) log::get(name_)->warn("Shutting down: {} queued task(s) dropped before they started", dropped);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

size_t BackgroundPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

size_t BackgroundPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void BackgroundPool::wait_idle() {
  std::unique_lock lock(mutex_);
  // Also returns once shutdown begins, even if tasks are still running.
  idle_.wait(lock, [this] { return (queue_.empty() && running_ == 0) || stopping_; });
}

void BackgroundPool::work() {
  for (;;) {
    std::function<void()> task;
    size_t bytes = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || (!queue_.empty() && !holding_); });
      if (stopping_) return;
      if (hold_) {
        // Hold until the front door is quiet or the oldest task's limit.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            queue_.front().since + defer_limit_ - std::chrono::steady_clock::now());
        if (left.count() > 0) {
          auto hold = hold_;
          holding_ = true;
          lock.unlock();
          const auto wait = std::min(hold(), left);
          lock.lock();
          if (wait.count() > 0 && !stopping_) gate_.wait_for(lock, wait);
          holding_ = false;
          if (stopping_) return;
          if (wait.count() > 0) continue;  // look again
        }
      }
      if (queue_.empty()) continue;  // another worker took it
      task = std::move(queue_.front().task);
      bytes = queue_.front().bytes;
      queue_.pop_front();
      ++running_;
      if (!queue_.empty()) wake_.notify_one();  // the next task's worker
    }
    try {
      task();
    } catch (const std::exception& e) {
      log::get(name_)->error("Background task failed: {}", e.what());
    } catch (...) {
      log::get(name_)->error("Background task failed");
    }
    task = nullptr;  // what it holds goes before its bytes are given back
    {
      std::lock_guard lock(mutex_);
      --running_;
      held_bytes_ -= bytes;
    }
    idle_.notify_all();
  }
}

}  // namespace vt
