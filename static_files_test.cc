/*
 * Checks the extension lookup and the root check of file_under against a real temporary folder
 * with symlinks. The second test builds one tree, then tries paths that must be found and paths
 * that must be refused.
 */
#include "static_files.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

TEST(StaticFiles, ContentTypeFollowsTheExtensionWhateverItsCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.css", "text/css"},       {"b.JS", "text/javascript"},     {"c.Woff2", "font/woff2"},
      {"d.yml", "text/yaml"},      {"e.map", "application/json"},   {"f.tar.gz", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {".css", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(StaticFiles, OnlyRegularFilesInsideTheRootAreFound) {
  testing::TempDir dir;
  dir.write("root/css/site.css", "body{}");
  dir.write("root/sub/inner.txt", "in");
  dir.write("secret.txt", "do not serve");
  // One link leaves the root and the other stays inside, so the test tells a link's target apart
  // from the mere use of a link.
  fs::create_symlink(dir.path() / "secret.txt", dir.path() / "root" / "out.txt");
  fs::create_symlink(dir.path() / "root" / "css" / "site.css", dir.path() / "root" / "in.css");
  const fs::path root = dir.path() / "root";

  auto css = file_under(root, "css/site.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->content, "body{}");
  EXPECT_STREQ(css->content_type, "text/css");
  EXPECT_TRUE(file_under(root, "in.css")) << "a symlink that stays inside";
  EXPECT_TRUE(file_under(root, "sub/../sub/inner.txt"));

  // The explicit length 14 (12 characters, the NUL and "x") keeps the string from ending at the
  // NUL.
  const std::vector<std::string> refused = {
      "", ".", "css", "missing.txt", "../secret.txt", "sub/../../secret.txt", "out.txt",
      (dir.path() / "secret.txt").string(), std::string("css/site.css\0x", 14)};
  for (const auto& relative : refused)
    EXPECT_FALSE(file_under(root, relative)) << relative;
  // A root that does not exist gives nullopt, not an exception.
  EXPECT_FALSE(file_under(dir.path() / "no such root", "x.txt"));
}

}  // namespace
}  // namespace vt
