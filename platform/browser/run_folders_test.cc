#include "platform/browser/run_folders.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace vt::browser {
namespace {
namespace fs = std::filesystem;

// Only the owner's folders whose process is gone are removed: a live
// process's folders (this one's), another owner's, and unmarked ones stay.
TEST(BrowserRunFolders, TheOwnersNextStartRemovesOnlyWhatItsDeadRunsLeft) {
  testing::TempDir temp;
  auto folder = [&](const std::string& name) {
    fs::create_directories(temp.path() / name / "profile");
    return temp.path() / name;
  };
  auto marker = [](const fs::path& f, const std::string& text) { std::ofstream(f / kRunFolderMarker) << text; };
  set_run_folder_owner("/data/host-a");
  mark_run_folder(folder("vt-browser-live"));  // this process: alive
  marker(folder("vt-browser-dead"), "/data/host-a\n999999999\n12345\n");
  marker(folder("vt-browser-reused"), "/data/host-a\n" + std::to_string(::getpid()) + "\n1\n");  // the ID reused
  marker(folder("vt-browser-other"), "/data/host-b\n999999999\n12345\n");
  folder("vt-browser-unmarked");
  marker(folder("not-ours"), "/data/host-a\n999999999\n12345\n");

  EXPECT_EQ(remove_stale_run_folders(temp.path(), "/data/host-a"), 2u);
  for (const char* kept : {"vt-browser-live", "vt-browser-other", "vt-browser-unmarked", "not-ours"})
    EXPECT_TRUE(fs::exists(temp.path() / kept)) << kept;
  for (const char* gone : {"vt-browser-dead", "vt-browser-reused"}) EXPECT_FALSE(fs::exists(temp.path() / gone)) << gone;
  set_run_folder_owner("");
}

}  // namespace
}  // namespace vt::browser
