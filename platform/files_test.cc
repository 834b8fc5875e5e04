/*
 * Round-trips real files in a temporary folder to check the read bound, the failure kinds of a
 * write and the cleanup after them.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

TEST(Files, ReadWholeFilesWithABound) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "data.bin";
  // 200005 bytes need four passes through the 64 KiB read buffer, and the embedded NUL shows that
  // length, not a terminator, ends the content.
  const std::string content = std::string(200000, 'x') + std::string("\0tail", 5);
  ASSERT_TRUE(write_file_atomically(file, content).ok());
  EXPECT_EQ(read_file(file), content);
  EXPECT_EQ(read_file(file, content.size()), content);
  EXPECT_FALSE(read_file(file, content.size() - 1));  // one byte over the bound
  EXPECT_FALSE(read_file(dir.path() / "missing"));
  EXPECT_EQ(read_file(dir.path() / "missing").value_or("fallback"), "fallback");
}

TEST(Files, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  ASSERT_TRUE(write_file_atomically(file, "old").ok());

  auto no_folder = write_file_atomically(dir.path() / "absent" / "f", "x");
  EXPECT_EQ(no_folder.failure, WriteOutcome::Failure::kOpen);

  // A folder that is not empty cannot be replaced by a file, so the temporary is written and only
  // the rename fails.
  fs::create_directory(dir.path() / "a-folder");
  fs::create_directory(dir.path() / "a-folder" / "inside");
  auto onto_folder = write_file_atomically(dir.path() / "a-folder", "x");
  EXPECT_EQ(onto_folder.failure, WriteOutcome::Failure::kReplace);
  EXPECT_TRUE(onto_folder.error);

  ASSERT_TRUE(write_file_atomically(file, "new").ok());
  EXPECT_EQ(read_file(file), "new");
  size_t entries = 0;
  // The iterator does not descend, so the two entries are settings.json and a-folder.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace vt
