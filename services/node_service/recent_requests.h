#pragma once
// The ring of recent node requests: the last `capacity` records, oldest dropped
// first. One lock guards append and copy, so readers never see a torn ring.
// The ring is a log the API shows: each value is kept as the log keeps it,
// control characters escaped and cut to kMaxValueBytes (a value that is not
// text becomes its JSON text when that is longer), so a record stays small
// whatever a caller sent.
//
// An observer (the listener dashboard) is told of every record appended, with
// the answer the caller got (when the appender passes it: the record itself
// may say "success" around a node's failure text) and the time the request
// took when the appending thread holds a Timer.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/json.h"
#include "platform/log_sanitize.h"

namespace vt {

class RecentRequests {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Observer = std::function<void(const Json& record, const Json& outcome, std::optional<Duration> took)>;

  // Marks one node request running on the calling thread, from construction
  // to destruction: a record appended on this thread meanwhile carries the
  // time since the start to the observer. Nested timers keep the outer start.
  class Timer {
   public:
    Timer() : outer_(start().has_value()) {
      if (!outer_) start() = std::chrono::steady_clock::now();
      running().fetch_add(1);
    }
    ~Timer() {
      running().fetch_sub(1);
      if (!outer_) start().reset();
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // The start of the request running on this thread, if any.
    static std::optional<std::chrono::steady_clock::time_point>& start() {
      thread_local std::optional<std::chrono::steady_clock::time_point> at;
      return at;
    }
    // Node requests running now in the whole process (nested timers count once each).
    static std::atomic<long>& running() {
      static std::atomic<long> count{0};
      return count;
    }

   private:
    bool outer_;
  };

  explicit RecentRequests(size_t capacity = 100) : capacity_(capacity) {}

  static constexpr size_t kMaxValueBytes = 2048;  // 500 characters of any script fit

  // `outcome`, the request's answer, goes to the observer only (null: none).
  void append(Json record, const Json& outcome = nullptr) {
    if (record.is_object()) {
      for (auto& [key, value] : record.items()) {
        if (value.is_string()) {
          const auto& text = value.get_ref<const std::string&>();
          if (text.size() > kMaxValueBytes || log::needs_sanitizing(text)) value = log::sanitize(text, kMaxValueBytes);
        } else if (value.is_structured()) {
          std::string dumped = value.dump(-1, ' ', false, Json::error_handler_t::replace);
          if (dumped.size() > kMaxValueBytes) value = log::sanitize(dumped, kMaxValueBytes);
        }
      }
    }
    std::optional<Duration> took;
    if (const auto& at = Timer::start()) took = std::chrono::steady_clock::now() - *at;
    std::lock_guard lock(mutex_);
    if (observer_) observer_(record, outcome, took);  // under the lock: the observer sees records in ring order
    records_.push_back(std::move(record));
    while (records_.size() > capacity_) records_.pop_front();
  }

  // REQUIRES: the observer never calls back into this ring.
  void set_observer(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }

  std::vector<Json> copy() const {
    std::lock_guard lock(mutex_);
    return {records_.begin(), records_.end()};
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Json> records_;  // guarded by mutex_
  Observer observer_;                           // guarded by mutex_
};

}  // namespace vt
