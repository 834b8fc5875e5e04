#pragma once
// A fixed set of worker threads with a bounded queue, for work that must not
// hold the caller (the node API's background node requests). A burst beyond
// the queue is refused at submit, so it costs neither threads nor memory.
//
// The queue is bounded twice: by its count of tasks, and by the bytes its
// tasks hold (queued or running), as each task declares them, so that a few
// huge requests cannot take the memory a thousand small ones would.
//
// Shutdown (destructor or shutdown()): no new work is taken, work still
// waiting in the queue is dropped (and counted in a warning), and the workers
// finish the tasks they are running before they are joined. close() is the
// first half alone: for a process that stops while its tasks run on.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt {

class BackgroundPool {
 public:
  BackgroundPool(size_t workers, size_t queue_capacity, std::string name = "background",
                 size_t byte_budget = SIZE_MAX);
  ~BackgroundPool();
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  enum class Admission { kQueued, kQueueFull, kOverBudget, kClosed };
  // Queues the task, which holds `bytes` until it has run; refused when the
  // queue is full, when its bytes would pass the budget (a task alone in an
  // idle pool is always taken), or once the pool is closed.
  [[nodiscard]] Admission admit(std::function<void()> task, size_t bytes);
  // admit() with no bytes; true when queued.
  [[nodiscard]] bool submit(std::function<void()> task) { return admit(std::move(task), 0) == Admission::kQueued; }
  // Takes no more tasks and drops (destroys unrun) those still queued;
  // running tasks go on. Returns how many were dropped.
  size_t close();
  // While `hold()` gives a wait above zero, a queued task waits that long
  // before it looks again, but never longer than `at_most` after its
  // submission: the requests that queue the tasks are answered first, and no
  // task is kept back for long. One worker holds for all the others, and a
  // task submitted meanwhile wakes nobody, so a burst that queues hundreds of
  // tasks does not also wake the workers hundreds of times. Set before tasks
  // are submitted.
  using Hold = std::function<std::chrono::microseconds()>;
  void defer_while(Hold hold, std::chrono::milliseconds at_most);
  void shutdown();

  size_t queued() const;
  size_t running() const;
  size_t workers() const { return threads_.size(); }
  size_t queue_capacity() const { return capacity_; }
  size_t byte_budget() const { return byte_budget_; }
  size_t held_bytes() const;
  // Blocks until nothing is queued or running (for tests and benchmarks).
  void wait_idle();

 private:
  void work();

  const size_t capacity_;
  const size_t byte_budget_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // idle workers
  std::condition_variable gate_;  // the worker holding the queue
  std::condition_variable idle_;
  struct Queued {
    std::function<void()> task;
    std::chrono::steady_clock::time_point since;
    size_t bytes = 0;
  };
  std::deque<Queued> queue_;                 // guarded by mutex_
  Hold hold_;                                 // guarded by mutex_
  bool holding_ = false;                     // a worker holds the queue; guarded by mutex_
  std::chrono::milliseconds defer_limit_{0};  // guarded by mutex_
  size_t running_ = 0;                       // guarded by mutex_
  size_t held_bytes_ = 0;                    // of tasks queued or running; guarded by mutex_
  bool closed_ = false;                      // no new tasks; guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace vt
