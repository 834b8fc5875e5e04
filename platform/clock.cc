/*
 * Implements the machine's clock, a fake clock whose time moves only through calls, and a stop
 * flag that can cut a sleep short. A StopSignal hands the clock a check that waits on its
 * condition variable; the real clock lets that check wait for the whole duration, while the fake
 * one probes it and moves its own time instead. The fake clock's mutex is not held while a check
 * runs.
 */
#include "platform/clock.h"

#include <cmath>
#include <thread>

namespace vt {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(Duration d) override {
    if (d.count() > 0) std::this_thread::sleep_for(clamp_wait(d));
  }
};

}  // namespace

bool Clock::sleep_unless(Duration d, const std::function<bool(Duration)>& check) { return !check(clamp_wait(d)); }

bool Clock::wait_for_work(Duration limit, const std::function<bool(Duration)>& check) {
  return check(clamp_wait(limit));
}

std::chrono::microseconds wait_seconds(double s) {
  if (!(s > 0)) return std::chrono::microseconds{0};  // also NaN
  if (s >= static_cast<double>(kMaxWait.count())) return kMaxWait;
  // 2.5 gives 2,500,000; the cap above keeps the product within range.
  return std::chrono::microseconds{static_cast<long long>(s * 1e6)};
}

std::shared_ptr<Clock> real_clock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : now_(start), steady_(std::chrono::steady_clock::time_point{}) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void FakeClock::sleep_for(Duration d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  if (d.count() > 0) {
    now_ += clamp_wait(d);
    steady_ += clamp_wait(d);
  }
}

bool FakeClock::sleep_unless(Duration d, const std::function<bool(Duration)>& check) {
  // A stop requested earlier is seen before time moves, so no sleep is recorded.
  if (check(Duration{0})) return false;
  sleep_for(d);
  return !check(Duration{0});
}

bool FakeClock::wait_for_work(Duration limit, const std::function<bool(Duration)>& check) {
  // A limit of 2.5 s moves fake time by 1, 1 and 0.5 s, with a check before each step and a last
  // one at the deadline.
  const auto deadline = steady_now() + clamp_wait(limit);
  while (!check(std::chrono::milliseconds(20))) {
    const auto now = steady_now();
    if (now >= deadline) return false;
    sleep_for(std::min<Duration>(std::chrono::seconds{1}, std::chrono::duration_cast<Duration>(deadline - now)));
  }
  return true;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  steady_ += d;
}

void FakeClock::set_now(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void StopSignal::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void StopSignal::reset() {
  std::lock_guard lock(mutex_);
  stopped_ = false;
}

bool StopSignal::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool StopSignal::sleep_for(Clock& clock, Clock::Duration d) {
  return clock.sleep_unless(d, [this](Clock::Duration real) {
    std::unique_lock lock(mutex_);
    // The flag is tested before waiting, so an earlier stop ends the sleep at once, and a spurious
    // wake-up does not.
    return cv_.wait_for(lock, real, [this] { return stopped_; });
  });
}

}  // namespace vt
