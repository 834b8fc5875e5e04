// Time limits of any size, from settings or answers, reach the standard
// library's waits clamped: a limit too large for its nanosecond arithmetic
// used to overflow (undefined behaviour, in practice a wait that ended at once).
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/process.h"

namespace vt {
namespace {

using namespace std::chrono;

TEST(WaitLimits, SecondsBecomeBoundedWaits) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    double in;
    microseconds out;
  } cases[] = {{std::nan(""), microseconds{0}}, {-1, microseconds{0}}, {-inf, microseconds{0}},
               {1.5, microseconds{1'500'000}}, {inf, kMaxWait}, {1e300, kMaxWait}};
  for (const auto& c : cases) EXPECT_EQ(wait_seconds(c.in), c.out) << c.in;
  EXPECT_EQ(wait_seconds(std::numeric_limits<long long>::max()), kMaxWait);
  EXPECT_EQ(wait_seconds(std::numeric_limits<long long>::min()), microseconds{0});
  EXPECT_EQ(clamp_wait(milliseconds::max()), kMaxWait);
  EXPECT_EQ(clamp_wait(hours::min()), microseconds{0});

  FakeClock fake;
  auto start = fake.now();
  fake.sleep_for(microseconds::max());
  EXPECT_EQ(fake.now() - start, kMaxWait);
}

TEST(WaitLimits, HugeLimitsStillWaitAndStillEnd) {
  // A stop ends the longest wait; before, the overflowed wait returned at once
  // as if it had slept.
  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds{50});
    stop.request_stop();
  });
  EXPECT_FALSE(stop.sleep_for(*real_clock(), microseconds::max()));
  stopper.join();

  auto launcher = proc::default_launcher();
  auto run = launcher->run(proc::Spec{.program = "/bin/echo", .args = {"hi"}}, milliseconds::max());
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "hi\n");
  auto child_started = launcher->spawn(proc::Spec{.program = "/bin/echo", .args = {"there"}});
  ASSERT_TRUE(child_started) << child_started.error();
  auto child = std::move(child_started).value();
  EXPECT_EQ(child->read_line(milliseconds::max()), "there");
  EXPECT_EQ(child->wait_for(milliseconds::max()), 0);
}

}  // namespace
}  // namespace vt
