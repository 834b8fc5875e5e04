#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/env.h"
#include "platform/log.h"
#include "tests/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A node host built by a test keeps its data (the session store) in a folder
  // of this run, not in the user's own. A test binary started again as a
  // helper by a test (and then ended by a signal, which runs no destructor)
  // uses its parent's folder, which the parent removes.
  std::optional<vt::testing::TempDir> own;
  std::string data_dir = vt::env::get_or("VT_TEST_DATA_DIR");
  std::error_code ec;
  if (data_dir.empty() || !std::filesystem::is_directory(data_dir, ec)) {
    data_dir = own.emplace().str();
    vt::env::set("VT_TEST_DATA_DIR", data_dir);
  }
  vt::env::set("NODE_HOST_DATA_DIR", data_dir);
  // Log records still reach log::Capture; the console only shows warnings and up.
  vt::log::setup(vt::log::Format::kNodeHost, spdlog::level::warn);
  return RUN_ALL_TESTS();
}
