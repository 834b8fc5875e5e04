#include <gtest/gtest.h>

#include "platform/log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Log records still reach log::Capture; the console only shows warnings and up.
  vt::log::setup(vt::log::Format::kNodeHost, spdlog::level::warn);
  return RUN_ALL_TESTS();
}
