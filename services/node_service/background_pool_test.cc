#include "services/node_service/background_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/test_support.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Tasks hold back while the front door is busy, start once it is quiet, and
// are never held past their limit even when it never gets quiet.
TEST(BackgroundPool, TasksWaitForQuietButNotPastTheirLimit) {
  std::atomic<bool> busy{true};
  std::atomic<int> ran{0};
  {
    BackgroundPool pool(2, 8, "deferred");
    pool.defer_while([&] { return busy ? std::chrono::microseconds(5ms) : 0us; }, 1h);
    ASSERT_TRUE(pool.submit([&] { ++ran; }));
    // Held: still queued, not running, after the workers had every chance.
    EXPECT_FALSE(testing::eventually([&] { return ran > 0; }, 100ms));
    EXPECT_EQ(pool.queued(), 1u);
    busy = false;
    EXPECT_TRUE(testing::eventually([&] { return ran == 1; }, 10s));
  }
  {
    BackgroundPool pool(1, 8, "starved");
    pool.defer_while([] { return std::chrono::microseconds(1h); }, 20ms);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
    EXPECT_TRUE(testing::eventually([&] { return ran == 4; }, 10s));
  }
  {
    // Shutting down does not wait for quiet: queued tasks are dropped at once.
    BackgroundPool pool(1, 8, "stopping");
    pool.defer_while([] { return std::chrono::microseconds(1h); }, 1h);
    ASSERT_TRUE(pool.submit([&] { ++ran; }));
    pool.shutdown();
    EXPECT_EQ(ran, 4);
  }
}

}  // namespace
}  // namespace vt
