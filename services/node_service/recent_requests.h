#pragma once
// The ring of recent node requests: the last `capacity` records, oldest dropped
// first. One lock guards append and copy, so readers never see a torn ring.
// The ring is a log the API shows: each value is kept as the log keeps it,
// control characters escaped and cut to kMaxValueBytes (a value that is not
// text becomes its JSON text when that is longer), so a record stays small
// whatever a caller sent.
#include <deque>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log_sanitize.h"

namespace vt {

class RecentRequests {
 public:
  explicit RecentRequests(size_t capacity = 100) : capacity_(capacity) {}

  static constexpr size_t kMaxValueBytes = 2048;  // 500 characters of any script fit

  void append(nlohmann::ordered_json record) {
    if (record.is_object()) {
      for (auto& [key, value] : record.items()) {
        if (value.is_string()) {
          const auto& text = value.get_ref<const std::string&>();
          if (text.size() > kMaxValueBytes || log::needs_sanitizing(text)) value = log::sanitize(text, kMaxValueBytes);
        } else if (value.is_structured()) {
          std::string dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          if (dumped.size() > kMaxValueBytes) value = log::sanitize(dumped, kMaxValueBytes);
        }
      }
    }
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
