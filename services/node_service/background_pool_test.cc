#include "services/node_service/background_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

// Bytes held by queued and running tasks count against the budget until
// each task has run; a task alone is taken whatever its size.
TEST(BackgroundPool, ByteBudgetBesideTheCount) {
  using A = BackgroundPool::Admission;
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  BackgroundPool pool(1, 3, "budget", 100);
  auto blocked = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  };
  EXPECT_EQ(pool.admit(blocked, 250), A::kQueued);  // alone: taken though past the budget
  EXPECT_TRUE(testing::eventually([&] { return pool.running() == 1; }, 10s));
  EXPECT_EQ(pool.admit([&] { ++ran; }, 1), A::kOverBudget);  // the running task still holds its bytes
  release = true;
  pool.wait_idle();
  EXPECT_EQ(pool.held_bytes(), 0u);
  release = false;
  EXPECT_EQ(pool.admit(blocked, 60), A::kQueued);
  EXPECT_TRUE(testing::eventually([&] { return pool.running() == 1; }, 10s));
  EXPECT_EQ(pool.admit([&] { ++ran; }, 40), A::kQueued);  // exactly the budget
  EXPECT_EQ(pool.admit([&] { ++ran; }, 1), A::kOverBudget);
  EXPECT_EQ(pool.admit([&] { ++ran; }, 0), A::kQueued);
  EXPECT_EQ(pool.admit([&] { ++ran; }, 0), A::kQueued);
  EXPECT_EQ(pool.admit([&] { ++ran; }, 0), A::kQueueFull);  // the count: 3 waiting
  // Closing drops what waits and refuses more; the running task goes on.
  EXPECT_EQ(pool.close(), 3u);
  EXPECT_EQ(pool.admit([&] { ++ran; }, 0), A::kClosed);
  EXPECT_EQ(pool.held_bytes(), 60u);
  release = true;
  pool.wait_idle();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(pool.held_bytes(), 0u);
}

}  // namespace
}  // namespace vt
