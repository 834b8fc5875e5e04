#pragma once
// Time and sleeping behind one interface, so that waits of seconds or hours run
// in milliseconds in tests without changing the code that waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vt {

// The longest wait handed to the standard library: 50 years. Time-outs come
// from settings and answers; a larger one would overflow the nanosecond
// arithmetic of the library's waits (which then return at once), so every
// wait is cut to this, and a negative one to zero.
inline constexpr std::chrono::seconds kMaxWait{50LL * 365 * 24 * 3600};

// A whole number of seconds as a wait, clamped to [0, kMaxWait].
constexpr std::chrono::microseconds wait_seconds(long long s) {
  if (s <= 0) return std::chrono::microseconds{0};
  if (s >= kMaxWait.count()) return kMaxWait;
  return std::chrono::seconds{s};
}
// Seconds with a fraction; NaN gives zero, infinity kMaxWait.
std::chrono::microseconds wait_seconds(double s);
// Any wait clamped to [0, kMaxWait].
template <class Rep, class Period>
constexpr std::chrono::microseconds clamp_wait(std::chrono::duration<Rep, Period> d) {
  if (d <= std::chrono::duration<Rep, Period>::zero()) return std::chrono::microseconds{0};
  if (d >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(kMaxWait)) return kMaxWait;
  return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

class Clock {
 public:
  using Duration = std::chrono::microseconds;
  virtual ~Clock() = default;
  // Wall-clock time (for schedules and time stamps).
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time (for time-outs and elapsed times).
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual void sleep_for(Duration d) = 0;

  // The two waits that also watch something besides time. Each clock decides
  // how its time passes during them, so that callers never ask what clock they
  // hold. `check(real)` waits up to `real` of real time for what is watched
  // and says whether it has happened; check(0) only looks.
  //
  // Sleeps `d` unless the watched thing happens first; true when the whole
  // sleep passed. (The sleeping thread's own pause: a wait between cycles.)
  virtual bool sleep_unless(Duration d, const std::function<bool(Duration)>& check);
  // Waits for work done on another thread, at most `limit`; true when it is
  // done. (The other thread needs real time to do the work.)
  virtual bool wait_for_work(Duration limit, const std::function<bool(Duration)>& check);
};

// The real clock of the machine.
std::shared_ptr<Clock> real_clock();

// A clock whose sleeps return at once and move its time forward by the amount
// slept. Thread-safe. Records every sleep for assertions.
//   sleep_unless   looks once, passes the whole duration at once (one recorded
//                  sleep), and looks again
//   wait_for_work  gives the other thread real time in slices of 20 ms and
//                  moves its own time by at most a second per slice, so a
//                  limit of an hour is reached in milliseconds only when the
//                  work is really stuck
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point{std::chrono::seconds{1767225600}});
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(Duration d) override;
  bool sleep_unless(Duration d, const std::function<bool(Duration)>& check) override;
  bool wait_for_work(Duration limit, const std::function<bool(Duration)>& check) override;
  void advance(Duration d);
  void set_now(std::chrono::system_clock::time_point t);
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;   // guarded by mutex_
  std::chrono::steady_clock::time_point steady_;  // guarded by mutex_
  std::vector<Duration> sleeps_;                 // guarded by mutex_
};

// A flag that sleeping threads can wait on, so that stop requests end waits early.
class StopSignal {
 public:
  void request_stop();
  void reset();
  bool stop_requested() const;
  // Sleeps for `d` on `clock`, returning early (false) when stopped.
  bool sleep_for(Clock& clock, Clock::Duration d);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace vt
