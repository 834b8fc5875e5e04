/*
 * Exercises whole-file reads, atomic replacement and appends on real temporary folders, with a
 * missing parent, a folder in the way and planted links. The tests check the reported result and
 * then what is on disk. The return values read in opposite ways: a write succeeded when ok() is
 * true, an append when it returns no error.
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
  // The explicit length 5 keeps the NUL byte, at which a plain literal would end. At 200005 bytes
  // the content also exceeds the 65536-byte buffer of read_file, so it is put together from four
  // reads.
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

  // Here the temporary is written in full and the rename fails, since a file cannot replace a
  // folder. That reaches the clean-up after kReplace.
  fs::create_directory(dir.path() / "a-folder");
  fs::create_directory(dir.path() / "a-folder" / "inside");
  auto onto_folder = write_file_atomically(dir.path() / "a-folder", "x");
  EXPECT_EQ(onto_folder.failure, WriteOutcome::Failure::kReplace);
  EXPECT_TRUE(onto_folder.error);

  ASSERT_TRUE(write_file_atomically(file, "new").ok());
  EXPECT_EQ(read_file(file), "new");
  // settings.json and a-folder make two; a temporary left by the failed rename would make three.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}

// Links planted where a file is written lead nowhere: the file's own name is
// replaced, a folder on the way below the root is refused, and an append does
// not write through one.
TEST(Files, WritesNeverFollowAPlantedLink) {
  testing::TempDir dir, outside;
  const fs::path secret = outside.write("secret", "keep");
  fs::create_directory(dir.path() / "drive");
  fs::create_symlink(secret, dir.path() / "drive" / "script.py");
  ASSERT_TRUE(write_file_atomically(dir.path() / "drive" / "script.py", "new").ok());
  EXPECT_FALSE(fs::is_symlink(dir.path() / "drive" / "script.py"));
  EXPECT_EQ(read_file(dir.path() / "drive" / "script.py"), "new");

  fs::create_directory_symlink(outside.path(), dir.path() / "drive" / "skills");
  fs::create_symlink(secret, dir.path() / "drive" / "inputs.csv");
  const std::pair<std::string, WriteOutcome> below[] = {
      {"a link for a folder", write_file_atomically_below(dir.path() / "drive", "skills/secret", "x")},
      {"a climb out", write_file_atomically_below(dir.path() / "drive", "../outside-file", "x")},
  };
  for (const auto& [what, outcome] : below) {
    SCOPED_TRACE(what);
    EXPECT_EQ(outcome.failure, WriteOutcome::Failure::kOpen);
  }
  // Opening a link with both O_DIRECTORY and O_NOFOLLOW can report ENOTDIR; the writer looks at
  // the entry again and turns that into ELOOP, which is expected here.
  EXPECT_EQ(below[0].second.error, std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(append_to_file(dir.path() / "drive" / "inputs.csv", "row\n"));
  EXPECT_EQ(read_file(secret), "keep");
  EXPECT_FALSE(fs::exists(dir.path() / "outside-file"));

  // The same calls without links write as asked.
  fs::create_directory(dir.path() / "drive" / "real");
  ASSERT_TRUE(write_file_atomically_below(dir.path() / "drive", "real/a.json", "{}").ok());
  EXPECT_EQ(read_file(dir.path() / "drive" / "real" / "a.json"), "{}");
  // False means no error: the first call creates the file, the second adds to it.
  EXPECT_FALSE(append_to_file(dir.path() / "drive" / "rows.csv", "1\n"));
  EXPECT_FALSE(append_to_file(dir.path() / "drive" / "rows.csv", "2\n"));
  EXPECT_EQ(read_file(dir.path() / "drive" / "rows.csv"), "1\n2\n");
}

}  // namespace
}  // namespace vt
