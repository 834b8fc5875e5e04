// Real MCP servers from npm through the MCP node and node-run: the whole range
// of @modelcontextprotocol/server-everything (text, image and resource
// content, structured content, an isError result, progress and logging
// notifications while a call runs, the tools a client without sampling, roots
// or elicitation is not offered) and @playwright/mcp driving Debian's Chromium
// (headless: a visible window's first capture can fail before it is drawn) on
// the simulator's site. The simulator's model makes the node's three
// choices (server, tool, arguments) as scripted; every run leaves no process.
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "platform/process.h"
#include "sim/platform_sim.h"
#include "sim/sim_models.h"
#include "tests/peers_support.h"
#include "tests/process_probe.h"
#include "tests/test_support.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  Json record;
  std::string log;
  std::string result() const { return record.is_object() ? record.value("result", "") : ""; }
};

// The command lines of the processes a run left behind.
std::string left_running() {
  std::string out;
  for (int pid : testing::live_children()) {
    std::string cmdline = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out += std::to_string(pid) + ": " + cmdline + "\n";
  }
  return out;
}

class PeersMcpServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    // Whatever a node run leaves behind comes back to this process.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void configure(const std::string& name, Json entry) {
    dir_.write("servers_config.json", Json{{"mcpServers", {{name, std::move(entry)}}}}.dump());
  }

  // One node-run of the MCP node; the model names `server`, `tool`, `arguments`.
  Outcome run(const std::string& task, const std::string& server, const std::string& tool, const Json& arguments) {
    sim::set_model_script(sim_, "anthropic",
                          Json::array({sim::text_reply(server), sim::text_reply(tool),
                                       sim::text_reply("```json\n" + arguments.dump() + "\n```")}));
    proc::Spec spec;
    spec.program = (testing::bin_dir() / "node-run").string();
    spec.args = {"mcp", task};
    spec.cwd = dir_.str();
    auto environment = env::snapshot();
    for (const char* key : {"OPENAI_API_KEY", "AWS_ACCESS_KEY_ID", "PERSON_ID", "DISPLAY"}) environment.erase(key);
    environment["ANTHROPIC_API_KEY"] = "sk-peers";
    environment["ANTHROPIC_BASE_URL"] = sim_.url(sim::kAnthropicPrefix);
    environment["HOME"] = dir_.str();
    spec.env = environment;
    spec.stderr_mode = proc::StderrMode::kCapture;
    auto r = proc::default_launcher()->run(spec, 120s);
    Outcome o;
    o.exit_code = r.exit_code;
    o.log = r.err;
    auto end = r.out.find_last_not_of('\n');
    if (end != std::string::npos) {
      auto start = r.out.rfind('\n', end);
      o.record = vt::parse_json(r.out.substr(start == std::string::npos ? 0 : start + 1), false);
    }
    EXPECT_TRUE(testing::eventually([] { return testing::live_children().empty(); }, 15s, 50ms))
        << task << ": left running: " << left_running();
    EXPECT_TRUE(sim::model_script(sim_, "anthropic").empty()) << task << ": the node asked fewer questions";
    return o;
  }

  sim::PlatformSim sim_;
  testing::TempDir dir_;
};

TEST_F(PeersMcpServers, EverythingServerGivesEachKindOfResultAsText) {
  if (auto missing = testing::peer_missing({"@modelcontextprotocol/server-everything"}); !missing.empty())
    GTEST_SKIP() << missing;
  configure("everything",
            {{"command", "node"},
             {"args", {(testing::source_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js")
                           .string(),
                       "stdio"}}});
  const struct {
    const char* tool;
    Json arguments;
    std::vector<std::string> expected;  // in the result text
  } cases[] = {
      {"echo", {{"message", "hello peers"}}, {"Echo: hello peers"}},
      // Image content: a JSON line of its own between the texts.
      {"get-tiny-image", Json::object(),
       {"Here's the image you requested:\n{\"type\":\"image\",\"data\":\"", "\"mimeType\":\"image/png\"",
        "The image above is the MCP logo."}},
      // An embedded resource: its JSON, with the resource's URI and text.
      {"get-resource-reference", {{"resourceType", "Text"}, {"resourceId", 1}},
       {"Returning resource reference for Resource 1:", "{\"type\":\"resource\",\"resource\":{\"uri\":\"demo://resource/",
        "You can access this resource using the URI: demo://resource/"}},
      // Structured content comes with its text form in the content list.
      {"get-structured-content", {{"location", "Chicago"}}, {"\"temperature\":", "\"conditions\":"}},
      // Progress notifications arrive before the answer; they are skipped.
      {"trigger-long-running-operation", {{"duration", 1}, {"steps", 4}},
       {"Long running operation completed. Duration: 1 seconds, Steps: 4."}},
      // A logging notification comes at once; skipped as well.
      {"toggle-simulated-logging", Json::object(), {"Started simulated, random-leveled logging"}},
      // A result with isError: its content is the node's result, as given.
      {"get-sum", {{"a", "not a number"}, {"b", 2}}, {"Input validation error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Outcome o = run(std::string("use ") + c.tool, "everything", c.tool, c.arguments);
    EXPECT_EQ(o.exit_code, 0) << o.log;
    EXPECT_EQ(o.record.value("status", ""), "success");
    for (const auto& want : c.expected)
      EXPECT_NE(o.result().find(want), std::string::npos) << want << "\nin\n" << o.result();
  }
  // A client that offers no sampling, roots or elicitation is not offered the
  // tools that would ask it for them; the server asks it nothing.
  Outcome o = run("echo once more", "everything", "echo", {{"message", "again"}});
  auto connected = o.log.find("Connected to server 'everything' with tools: ");
  ASSERT_NE(connected, std::string::npos) << o.log;
  const std::string tools = o.log.substr(connected, o.log.find('\n', connected) - connected);
  EXPECT_NE(tools.find("'echo'"), std::string::npos) << tools;
  for (const char* absent : {"trigger-sampling-request", "get-roots-list", "trigger-elicitation-request"})
    EXPECT_EQ(tools.find(absent), std::string::npos) << tools;
}

TEST_F(PeersMcpServers, PlaywrightServerBrowsesTheSimulatorsSiteInChromium) {
  if (auto missing = testing::peer_missing({"@playwright/mcp"}); !missing.empty()) GTEST_SKIP() << missing;
  if (proc::find_executable("chromium").empty()) GTEST_SKIP() << "chromium missing";
  configure("playwright",
            {{"command", "node"},
             {"args",
              {(testing::source_dir() / "node_modules/@playwright/mcp/cli.js").string(), "--executable-path",
               proc::find_executable("chromium"), "--isolated", "--no-sandbox", "--headless"}}});
  // The navigation's answer names the page; its snapshot (the page's text)
  // is a file the server writes in its working folder, ours.
  Outcome page = run("open the about page", "playwright", "browser_navigate", {{"url", sim_.url("/site/about")}});
  EXPECT_EQ(page.exit_code, 0) << page.log;
  EXPECT_NE(page.result().find("- Page URL: " + sim_.url("/site/about")), std::string::npos) << page.result();
  EXPECT_NE(page.result().find("- Page Title: About"), std::string::npos) << page.result();
  std::string snapshots;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir_.path() / ".playwright-mcp", ec))
    if (f.path().extension() == ".yml") snapshots += testing::read_file(f.path());
  EXPECT_NE(snapshots.find("The motto of the site is: measure twice, cut once."), std::string::npos) << snapshots;
  // A screenshot is image content, handed on as its JSON line.
  Outcome shot = run("take a screenshot", "playwright", "browser_take_screenshot", {{"type", "png"}});
  EXPECT_EQ(shot.exit_code, 0) << shot.log;
  EXPECT_NE(shot.result().find("{\"type\":\"image\",\"data\":\""), std::string::npos) << shot.result();
  EXPECT_NE(shot.result().find("\"mimeType\":\"image/png\""), std::string::npos) << shot.result();
}

}  // namespace
}  // namespace vt
