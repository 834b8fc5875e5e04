// The sandbox of scripts/run.sh, set up by its own script (sandbox-setup.sh),
// runs each of the four nodes to success through node-run: the browser node
// fills and sends the simulator's form in a real Chromium, the MCP node lists
// and reads files through @modelcontextprotocol/server-filesystem, the Claude
// Code node runs the real claude from npm (which reads a file with its own
// Read tool over the simulator's streaming Messages API), and the primary node
// calls its MCP tool and answers with the tool's result.
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "nodes/claude_code_node.h"
#include "platform/process.h"
#include "sim/platform_sim.h"
#include "tests/peers_support.h"
#include "tests/process_probe.h"
#include "tests/test_support.h"
#include "tests/xvfb_for_testing.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs one of sandbox-setup.sh's steps, as run.sh does.
void sandbox_step(const std::string& step, const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.program = "bash";
  spec.args = {"-c", ". \"$0\" && \"$@\"", (testing::source_dir() / "scripts/sandbox-setup.sh").string(), step};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.stderr_mode = proc::StderrMode::kCapture;
  auto r = proc::default_launcher()->run(spec, 30s);
  ASSERT_EQ(r.exit_code, 0) << step << ": " << r.err;
}

TEST(PeersSandboxNodes, EachNodeDoesItsTaskInTheSandbox) {
  if (auto missing = testing::peer_missing({"@anthropic-ai/claude-code", "@modelcontextprotocol/server-filesystem"});
      !missing.empty())
    GTEST_SKIP() << missing;
  const std::string display = testing::shared_xvfb_display();
  if (display.empty() || proc::find_executable("chromium").empty() || proc::find_executable("chromedriver").empty())
    GTEST_SKIP() << "Xvfb, chromium or chromedriver missing";
  // Whatever a node run leaves behind comes back to this process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  testing::TempDir dir;
  const fs::path sandbox = dir.path() / "sandbox";
  sandbox_step("sandbox_write_seed", {sandbox.string(), "sandbox", "123456"});
  sim::PlatformSim sim(vt::parse_json(testing::read_file(sandbox / "seed.json")));
  ASSERT_TRUE(sim.start());
  sandbox_step("sandbox_write_settings", {sandbox.string(), sim.base_url(), testing::source_dir().string()});
  ASSERT_TRUE(fs::exists(sandbox / "servers_config.json"));

  auto environment = env::snapshot();
  for (const char* key : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "AWS_ACCESS_KEY_ID",
                          "AWS_SECRET_ACCESS_KEY", "PERSON_ID", "CLAUDE_CONFIG_DIR"})
    environment.erase(key);
  environment["PATH"] = (testing::source_dir() / "node_modules/.bin").string() + ":" + environment["PATH"];
  environment["HOME"] = (dir.path() / "home").string();
  environment["DISPLAY"] = display;
  fs::create_directories(dir.path() / "home");

  const struct {
    const char* node;
    const char* prompt;
    const char* field;  // of the result record
    std::vector<std::string> expected;
  } tasks[] = {
      {"browser",
       "Fill in the sandbox site's contact form with name \"Ada Lovelace\", email \"ada@example.com\" and message "
       "\"Hello from the sandbox\", send it and report the confirmation.",
       "result",
       {"Result: Thank you, Ada Lovelace. Your message was received as submission 1.", "Success: true"}},
      {"mcp", "list the files", "result", {"[FILE] notes.txt", "[FILE] todo.md"}},
      {"mcp", "read notes.txt", "result", {"Sandbox notes"}},
      {"claude-code",
       "Read files/notes.txt and tell me how it begins",
       "result",
       {"\"name\": \"Read\"", "It begins:\\nSandbox notes", "\"subtype\": \"success\"", "✓ Processed ."}},
      // A prompt that begins with "-" reaches the real claude as its prompt.
      {"claude-code", "--read files/todo.md", "result", {"It begins:\\n# To do", "✓ Processed ."}},
      {"primary", "Use the MCP tool to list the files", "response", {"The tool answered:", "[FILE] notes.txt"}},
  };
  for (const auto& task : tasks) {
    SCOPED_TRACE(std::string(task.node) + ": " + task.prompt);
    proc::Spec spec;
    spec.program = (testing::bin_dir() / "node-run").string();
    spec.args = {"--", task.node, task.prompt};  // a prompt may begin with "-"
    spec.cwd = sandbox.string();
    spec.env = environment;
    spec.stderr_mode = proc::StderrMode::kCapture;
    auto r = proc::default_launcher()->run(spec, 120s);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    Json record = vt::parse_json(last, false);
    ASSERT_TRUE(record.is_object()) << r.out;
    EXPECT_EQ(record.value("status", ""), "success") << last;
    const std::string text = record.value(task.field, "");
    for (const auto& want : task.expected) EXPECT_NE(text.find(want), std::string::npos) << want << "\nin\n" << text;
    EXPECT_TRUE(testing::eventually([] { return testing::live_children().empty(); }, 15s, 50ms))
        << "left running: " << testing::live_children().size();
  }
  Json submitted = sim.with_data([](Json& data) { return data.value("site_submissions", Json::array()); });
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].value("name", ""), "Ada Lovelace");
  EXPECT_EQ(submitted[0].value("email", ""), "ada@example.com");
  // claude ran offline: its one conversation went to the simulator, streamed.
  bool streamed = false;
  for (const auto& req : sim.requests_to("/anthropic/v1/messages", "POST"))
    streamed = streamed || (req.json().is_object() && req.json().value("stream", false));
  EXPECT_TRUE(streamed);
  // Its state stays in the sandbox folder, not in the user's home.
  EXPECT_TRUE(fs::exists(sandbox / "claude" / ".claude.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "home" / ".claude"));
}

// The node's check of the tool runs the real `claude --version`, with the
// environment a claude run gets.
TEST(PeersClaudeCli, TheRealClaudePassesTheNodesCheck) {
  if (auto missing = testing::peer_missing({"@anthropic-ai/claude-code"}); !missing.empty()) GTEST_SKIP() << missing;
  env::ScopedEnv env;
  env.set("PATH", (testing::source_dir() / "node_modules/.bin").string() + ":/usr/bin:/bin")
      .set("ANTHROPIC_API_KEY", "sk-peers");
  ClaudeCodeNode node;
  EXPECT_TRUE(node._check_claude_cli());
  Json status = node.get_status();
  EXPECT_EQ(status.value("claude_cli_available", false), true) << status.dump();
  EXPECT_EQ(status.value("api_key_configured", false), true) << status.dump();
  // Without it on the PATH, the same check says so.
  env.set("PATH", "/usr/bin:/bin");
  EXPECT_FALSE(node._check_claude_cli());
}

}  // namespace
}  // namespace vt
