#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/log.h"
#include "tests/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A node host built by a test keeps its data (the session store) in a folder
  // of this run, not in the user's own.
  vt::testing::TempDir data_dir;
  vt::env::set("NODE_HOST_DATA_DIR", data_dir.str());
  // Log records still reach log::Capture; the console only shows warnings and up.
  vt::log::setup(vt::log::Format::kNodeHost, spdlog::level::warn);
  return RUN_ALL_TESTS();
}
