#include "platform/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/process_probe.h"
#include "tests/test_support.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kHelperVariable = "VT_SHUTDOWN_HELPER_DIR";

// Not a test of its own: the body of the helper process the tests below
// start (this binary again, with the variable set). It installs the signal
// watcher, registers a run folder, starts a child whose own child ignores
// SIGTERM, and then waits on the child's output as a task on a hung server
// would.
TEST(ShutdownHelper, Run) {
  auto dir = env::get(kHelperVariable);
  if (!dir) GTEST_SKIP() << "runs only inside the signal tests";
  shutdown::start_signal_watcher();
  fs::create_directories(fs::path(*dir) / "run");
  shutdown::add_folder((fs::path(*dir) / "run").string());
  proc::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "trap '' TERM; sleep 600 & echo $!; wait"};
  auto child_started = proc::default_launcher()->spawn(spec);
  ASSERT_TRUE(child_started) << child_started.error();
  auto child = std::move(child_started).value();
  auto line = child->read_line(60s);
  ASSERT_TRUE(line);
  {
    std::ofstream out(fs::path(*dir) / "grandchild.tmp");
    out << *line << "\n";
  }
  fs::rename(fs::path(*dir) / "grandchild.tmp", fs::path(*dir) / "grandchild");
  (void)child->read_line(600s);
  shutdown::await_if_interrupted();
}

struct Helper {
  testing::TempDir dir;
  std::unique_ptr<proc::Child> process;
  int grandchild = -1;

  void start() {
    proc::Spec spec;
    spec.program = "/proc/self/exe";
    spec.args = {"--gtest_filter=ShutdownHelper.Run"};
    auto environment = env::snapshot();
    environment[kHelperVariable] = dir.str();
    spec.env = environment;
    spec.stderr_mode = proc::StderrMode::kDiscard;
    auto started = proc::default_launcher()->spawn(spec);
    ASSERT_TRUE(started) << started.error();
    process = std::move(started).value();
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir.path() / "grandchild"); }, 120s));
    grandchild = testing::read_pid_file((dir.path() / "grandchild").string());
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(testing::process_alive(grandchild));
  }
};

// SIGINT and SIGTERM end the program with 128 + the signal, after ending the
// child's whole group (the grandchild ignores SIGTERM and still goes) and
// removing the registered folder.
TEST(Shutdown, SignalEndsEveryChildGroupAndRemovesRunFolders) {
  for (int sig : {SIGTERM, SIGINT}) {
    Helper helper;
    ASSERT_NO_FATAL_FAILURE(helper.start());
    ASSERT_EQ(::kill(helper.process->pid(), sig), 0);
    auto status = helper.process->wait_for(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + sig);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(helper.grandchild); }, 10s));
    EXPECT_FALSE(fs::exists(helper.dir.path() / "run"));
  }
}

// A parent killed outright cannot clean up: the reaper ends the group of
// every child it started, grandchildren included.
TEST(Shutdown, KilledParentTakesTheWholeChildGroupAlong) {
  Helper helper;
  ASSERT_NO_FATAL_FAILURE(helper.start());
  ASSERT_EQ(::kill(helper.process->pid(), SIGKILL), 0);
  (void)helper.process->wait_for(60s);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(helper.grandchild); }, 20s));
}

TEST(Shutdown, HooksRunNewestFirstOnceAndFoldersGo) {
  std::vector<int> order;
  shutdown::add_hook([&] { order.push_back(1); });
  auto removed = shutdown::add_hook([&] { order.push_back(2); });
  shutdown::add_hook([&] { throw std::runtime_error("a failing hook"); });
  shutdown::add_hook([&] { order.push_back(3); });
  shutdown::remove_hook(removed);
  shutdown::run_hooks();
  shutdown::run_hooks();
  EXPECT_EQ(order, (std::vector<int>{3, 1}));

  testing::TempDir dir;
  dir.write("a/b/c.txt", "x");
  dir.write("kept/c.txt", "x");
  shutdown::add_folder((dir.path() / "a").string());
  shutdown::remove_folder(shutdown::add_folder((dir.path() / "kept").string()));
  shutdown::remove_folders();
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_TRUE(fs::exists(dir.path() / "kept"));
}

}  // namespace
}  // namespace vt
