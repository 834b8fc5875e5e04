/*
 * Checks that Status and Result carry either a value or a message, also for a type that can only
 * be moved.
 */
#include "platform/status.h"

#include <gtest/gtest.h>

#include <memory>

namespace vt {
namespace {

// Both returns rely on Result's implicit constructors, and a unique_ptr compiles here only because
// the value is moved in.
Result<std::unique_ptr<int>> make(bool ok) {
  if (!ok) return Status::failure("no value: asked for none");
  return std::make_unique<int>(7);
}

TEST(Status, CarriesTheValueOrTheFailureThatExplainsItsAbsence) {
  EXPECT_TRUE(Status::success().ok());
  EXPECT_EQ(Status::success().message(), "");
  const Status failed = Status::failure("disk full");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "disk full");

  // A move-only value travels through, and is moved out of an rvalue result.
  Result<std::unique_ptr<int>> good = make(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.error(), "");
  // Moves the pointer out; `good` still counts as ok afterwards but holds null.
  std::unique_ptr<int> taken = std::move(good).value();
  EXPECT_EQ(*taken, 7);

  Result<std::unique_ptr<int>> bad = make(false);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no value: asked for none");
  EXPECT_FALSE(bad.status().ok());
  // take() is fine on a failure, whereas value() requires ok().
  EXPECT_FALSE(std::move(bad).take().has_value());

  EXPECT_EQ(Result<std::string>(Status::failure("x")).value_or("fallback"), "fallback");
  EXPECT_EQ(Result<std::string>(std::string("kept")).value_or("fallback"), "kept");
}

}  // namespace
}  // namespace vt
