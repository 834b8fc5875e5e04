#pragma once
// Errors across internal borders are values.
//   Status     success, or a failure with its message (the text a caller
//              logs, prints or wraps; already worded for people)
//   Result<T>  a T, or the failed Status that explains its absence
// Both are [[nodiscard]]: dropping one silently drops an error. The outward
// shapes other programs and pages see (an `error` field, a printed line, an
// HTTP status) are made from these at the edge of each module.
#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vt {

class [[nodiscard]] Status {
 public:
  static Status success() { return Status(); }
  // `message` says why, in words for people; callers test ok(), never the text.
  static Status failure(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Empty on success.
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Status>, "a Result of a Status is a Status");

 public:
  // Implicit both ways, so that a function returns either its value or its
  // failure as it would return one type.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Status failure) : status_(std::move(failure)) {  // NOLINT(google-explicit-constructor)
    assert(!status_.ok());
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Status& status() const { return status_; }
  // The failure's message; empty when there is a value.
  const std::string& error() const { return status_.message(); }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }
  T value_or(T fallback) && { return value_ ? std::move(*value_) : std::move(fallback); }

  // The value as an optional, for callers that only ask whether there is one.
  std::optional<T> take() && { return std::move(value_); }

 private:
  std::optional<T> value_;
  Status status_ = Status::success();
};

// A result equals a plain value when it holds that value; two results are equal
// when they hold equal values or failed with the same message.
template <class T, class U>
  requires(!std::is_base_of_v<Status, U>) && requires(const T& t, const U& u) { t == u; }
bool operator==(const Result<T>& result, const U& value) {
  return result.ok() && *result == value;
}
template <class T>
bool operator==(const Result<T>& a, const Result<T>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error() == b.error();
}

}  // namespace vt
