#include "services/node_service/background_pool.h"

#include "platform/log.h"

namespace vt {

BackgroundPool::BackgroundPool(size_t workers, size_t queue_capacity, std::string name)
    : capacity_(queue_capacity), name_(std::move(name)) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

BackgroundPool::~BackgroundPool() { shutdown(); }

bool BackgroundPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back({std::move(task), std::chrono::steady_clock::now()});
  }
  wake_.notify_one();
  return true;
}

void BackgroundPool::defer_while(std::function<bool()> busy, std::chrono::milliseconds at_most) {
  std::lock_guard lock(mutex_);
  busy_ = std::move(busy);
  defer_limit_ = at_most;
}

void BackgroundPool::shutdown() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped = queue_.size();
    queue_.clear();
  }
  wake_.notify_all();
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
  idle_.wait(lock, [this] { return (queue_.empty() && running_ == 0) || stopping_; });
}

void BackgroundPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      while (busy_ && !stopping_ && !queue_.empty() &&
             std::chrono::steady_clock::now() - queue_.front().since < defer_limit_) {
        auto busy = busy_;
        lock.unlock();
        const bool holding = busy();
        lock.lock();
        if (!holding) break;
        wake_.wait_for(lock, std::chrono::milliseconds(1));
      }
      if (stopping_) return;
      if (queue_.empty()) continue;  // another worker took it
      task = std::move(queue_.front().task);
      queue_.pop_front();
      ++running_;
    }
    try {
      task();
    } catch (const std::exception& e) {
      log::get(name_)->error("Background task failed: {}", e.what());
    } catch (...) {
      log::get(name_)->error("Background task failed");
    }
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }
}

}  // namespace vt
