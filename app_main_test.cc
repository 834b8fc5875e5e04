// The node-host program itself: what it prints while it starts.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "tests/test_support.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Starts node-host on a port that is taken, so that it ends right after its
// start-up lines, and returns what it wrote.
proc::RunResult start_on_a_taken_port(const std::string& host, testing::TempDir& dir) {
  httplib::Server blocker;
  int port = blocker.bind_to_any_port("0.0.0.0");
  proc::Spec spec;
  spec.program = (testing::bin_dir() / "node-host").string();
  spec.args = {"--host", host, "--port", std::to_string(port)};
  spec.cwd = dir.str();
  spec.env = std::map<std::string, std::string>{
      {"PATH", "/usr/bin:/bin"}, {"HOME", dir.str()}, {"NODE_HOST_APP_DIR", testing::source_dir().string()}};
  return proc::default_launcher()->run(spec, 60s);
}

TEST(NodeHostProgram, start_up_lines_come_in_their_order) {
  testing::TempDir dir;
  dir.write("app_config.json", R"({"SECRET_KEY": "program-test"})");
  auto run = start_on_a_taken_port("127.0.0.1", dir);
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  const char* lines[] = {"✅ Loaded configuration from: ", "🔧 Initializing configuration system...\n",
                         "✅ Configuration loaded successfully\n", "🔧 [BrowserUseNode] Loading configuration...\n",
                         "✅ [BrowserUseNode] Brevane service initialized\n", "❌ Cannot listen on 127.0.0.1:"};
  size_t last = 0;
  for (const char* line : lines) {
    size_t at = run.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << run.out;
    EXPECT_GE(at, last) << line << " out of order in\n" << run.out;
    last = at;
  }
  EXPECT_EQ(run.err.find("NODE_HOST_ALLOWED_HOSTS empty"), std::string::npos) << run.err;
  // Not bound, it touched no file: another node host's sessions are safe.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".local" / "share" / "veltrane")) << "a data folder was made";
}

// Bound to every address, the node host warns when no host name is allowed:
// the cloud's node oracle would be refused.
TEST(NodeHostProgram, warns_when_listening_beyond_loopback_without_allowed_hosts) {
  testing::TempDir dir;
  dir.write("app_config.json", R"({"SECRET_KEY": "program-test"})");
  auto run = start_on_a_taken_port("0.0.0.0", dir);
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_NE(run.err.find("WARNING:app:Listening on 0.0.0.0 with NODE_HOST_ALLOWED_HOSTS empty"), std::string::npos)
      << run.err;
  dir.write("app_config.json", R"({"SECRET_KEY": "program-test", "NODE_HOST_ALLOWED_HOSTS": "node.example"})");
  run = start_on_a_taken_port("0.0.0.0", dir);
  EXPECT_EQ(run.err.find("NODE_HOST_ALLOWED_HOSTS empty"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vt
