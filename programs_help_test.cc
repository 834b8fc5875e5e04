// Every program of the build, and the sandbox script, answers --help and -h
// with its usage and does nothing else; an unknown option is refused with the
// usage. The programs are found in the build's bin folder, so that a new one
// is covered the day it is added.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/test_support.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> programs() {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(testing::bin_dir())) {
    const std::string name = entry.path().filename().string();
    // The test programs are Google Test's, with its own flags.
    if (!entry.is_regular_file() || name.ends_with("_tests")) continue;
    if (::access(entry.path().c_str(), X_OK) != 0) continue;
    found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Runs a program in an empty folder that is also its home and temporary
// folder, with no display: whatever it writes or starts shows.
proc::RunResult run_bare(const fs::path& program, const std::vector<std::string>& args, const testing::TempDir& dir) {
  proc::Spec spec;
  spec.program = program.string();
  spec.args = args;
  spec.cwd = dir.str();
  spec.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.str()},
                                                {"TMPDIR", dir.str()}, {"TZ", "UTC"}};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) (*spec.env)["ASAN_OPTIONS"] = asan;
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) (*spec.env)["LSAN_OPTIONS"] = lsan;
  return proc::default_launcher()->run(spec, 30s);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(EveryProgram, help_prints_the_usage_and_does_nothing_else) {
  auto list = programs();
  ASSERT_GE(list.size(), 8u) << "no programs in " << testing::bin_dir();
  list.push_back(testing::source_dir() / "scripts/run.sh");
  for (const auto& program : list) {
    const std::string name = program.filename().string();
    for (const char* flag : {"--help", "-h"}) {
      testing::TempDir dir;
      auto r = run_bare(program, {flag}, dir);
      EXPECT_FALSE(r.timed_out) << name << " " << flag << " ran on";
      EXPECT_EQ(r.exit_code, 0) << name << " " << flag << "\n" << r.err;
      EXPECT_NE(lower(r.out).find("usage: "), std::string::npos) << name << " " << flag << ":\n" << r.out;
      EXPECT_NE(r.out.find(name), std::string::npos) << name << " " << flag << ":\n" << r.out;
      EXPECT_EQ(r.err, "") << name << " " << flag;
      EXPECT_TRUE(fs::is_empty(dir.path())) << name << " " << flag << " wrote in its folder";
    }
  }
}

TEST(EveryProgram, unknown_option_prints_the_usage_and_ends_with_status_2) {
  for (const auto& program : programs()) {
    const std::string name = program.filename().string();
    testing::TempDir dir;
    auto r = run_bare(program, {"--no-such-option"}, dir);
    EXPECT_TRUE(fs::is_empty(dir.path())) << name << " wrote in its folder";
    // Its arguments are the browser's it stands in for, passed on unread.
    if (name == "browser-devtools-relay") continue;
    if (name == "autopilot") {
      // The autopilot's first argument is a command word, and an unknown one
      // has its own line and status.
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out.rfind("❓ Unknown command: --no-such-option\n\nUsage: autopilot", 0), 0u) << r.out;
      continue;
    }
    EXPECT_EQ(r.exit_code, 2) << name << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err.rfind(name + ": unknown option --no-such-option\n", 0), 0u) << name << ":\n" << r.err;
    EXPECT_NE(r.err.find("usage: " + name), std::string::npos) << name << ":\n" << r.err;
  }
}

}  // namespace
}  // namespace vt
