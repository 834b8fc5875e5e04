#pragma once
// The ring of recent node requests: the last `capacity` records, oldest dropped
// first. One lock guards append and copy, so readers never see a torn ring.
#include <deque>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt {

class RecentRequests {
 public:
  explicit RecentRequests(size_t capacity = 100) : capacity_(capacity) {}

  void append(nlohmann::ordered_json record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    while (records_.size() > capacity_) records_.pop_front();
  }

  std::vector<nlohmann::ordered_json> copy() const {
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
  std::deque<nlohmann::ordered_json> records_;  // guarded by mutex_
};

}  // namespace vt
