// The node-run program under SIGINT and SIGTERM, with an MCP server that hangs
// in its tool call after starting a process of its own that ignores SIGTERM.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "platform/process.h"
#include "services/node_service/node_service.h"
#include "tests/process_probe.h"
#include "tests/test_support.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answers each request that carries an id and leaves notifications unanswered. The shell ignores
// TERM and then execs sleep, which keeps both the PID and the ignored signal, so a plain SIGTERM
// cannot end the helper. The PID is written to a side file and renamed, so whoever sees pid_file
// appear reads a complete number.
constexpr const char* kHangingServer = R"(import json, subprocess, sys, time
pid_file = sys.argv[1]
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message["method"]
    if method == "initialize":
        result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "hang", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "hang", "description": "waits", "inputSchema": {"type": "object"}}]}
    elif method == "tools/call":
        helper = subprocess.Popen(["/bin/sh", "-c", "trap '' TERM; exec sleep 600"])
        with open(pid_file + ".tmp", "w") as out:
            out.write(str(helper.pid))
        import os
        os.rename(pid_file + ".tmp", pid_file)
        time.sleep(600)
        result = {}
    else:
        result = {}
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
)";

// node-run in `dir`, without model keys (the MCP node chooses by its words).
proc::Spec node_run_spec(const testing::TempDir& dir, std::vector<std::string> args) {
  proc::Spec spec;
  spec.program = (testing::bin_dir() / "node-run").string();
  spec.args = std::move(args);
  spec.cwd = dir.str();
  auto environment = env::snapshot();
  for (const char* key : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "AWS_ACCESS_KEY_ID", "PERSON_ID"})
    environment.erase(key);
  spec.env = environment;
  spec.stderr_mode = proc::StderrMode::kCapture;
  return spec;
}

TEST(NodeRun, InterruptedMcpTaskAnswersInterruptedAndLeavesNoProcess) {
  for (int sig : {SIGINT, SIGTERM}) {
    testing::TempDir dir;
    auto script = dir.write("hang_server.py", kHangingServer);
    auto pid_file = dir.path() / "grandchild";
    Json config = {
        {"mcpServers",
         {{"hang", {{"command", "/usr/bin/python3"}, {"args", {script.string(), pid_file.string()}}}}}}};
    dir.write("servers_config.json", config.dump());
    auto spec = node_run_spec(dir, {NodeService::MCP_NODE_ID, "wait for me"});
    auto node_run_started = proc::default_launcher()->spawn(spec);
    ASSERT_TRUE(node_run_started) << node_run_started.error();
    auto node_run = std::move(node_run_started).value();
    testing::eventually([&] { return fs::exists(pid_file); }, 120s, 20ms);
    ASSERT_TRUE(fs::exists(pid_file)) << node_run->stderr_text();
    int grandchild = testing::read_pid_file(pid_file.string());
    ASSERT_TRUE(testing::process_alive(grandchild));

    ASSERT_EQ(::kill(node_run->pid(), sig), 0);
    std::string last;
    while (auto line = node_run->read_line(60s)) last = *line;
    auto status = node_run->wait_for(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + sig);
    auto record = vt::parse_json(last, false);
    ASSERT_TRUE(record.is_object()) << last;
    EXPECT_EQ(record.value("result", ""), "Task interrupted by user") << last;
    EXPECT_NE(node_run->stderr_text().find("Task interrupted by user"), std::string::npos);
    auto gone_by = std::chrono::steady_clock::now() + 10s;
    while (testing::process_alive(grandchild) && std::chrono::steady_clock::now() < gone_by)
      std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(testing::process_alive(grandchild));
  }
}

TEST(NodeRun, StandardOutputHoldsOnlyTheResultRecord) {
  testing::TempDir dir;
  proc::Spec spec;
  spec.program = (testing::bin_dir() / "node-run").string();
  spec.args = {"no-such-node", "hello"};
  spec.cwd = dir.str();
  // No model key and a model address that refuses at once: the task fails
  // quickly, after the settings store and the dispatch have had their say.
  spec.env = std::map<std::string, std::string>{
      {"PATH", "/usr/bin:/bin"}, {"HOME", dir.str()}, {"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"}};
  auto r = proc::default_launcher()->run(spec, 60s);
  ASSERT_EQ(r.exit_code, 1) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  auto record = vt::parse_json(r.out, false);
  ASSERT_TRUE(record.is_object()) << r.out;
  EXPECT_EQ(record.value("status", ""), "error") << r.out;
  EXPECT_NE(r.err.find("Using default configuration"), std::string::npos) << r.err;
}

// A node's failure text ends node-run with status 1, though the record's
// status stays "success"; short names reach the fixed IDs.
TEST(NodeRun, ExitStatusTellsTheNodesOutcome) {
  testing::TempDir dir;
  auto run = [&](std::vector<std::string> args) {
    return proc::default_launcher()->run(node_run_spec(dir, std::move(args)), 60s);
  };
  // No servers_config.json yet: the MCP node's "Error: ..." text.
  for (const char* node : {"mcp", NodeService::MCP_NODE_ID}) {
    auto r = run({node, "list the files"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\"status\":\"success\",\"node_id\":\"" + std::string(NodeService::MCP_NODE_ID) +
                         "\",\"result\":\"Error: MCP server configuration not loaded\""),
              std::string::npos)
        << r.out;
  }
  Json config = {{"mcpServers",
                  {{"stub",
                    {{"command", "/usr/bin/python3"},
                     {"args", {(testing::source_dir() / "tests/fixtures/mcp/stub_server.py").string(), "working"}}}}}}};
  dir.write("servers_config.json", config.dump());
  auto ok = run({"mcp", "echo hello"});
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;

  auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* name : {"browser", "mcp", "claude-code", "primary", NodeService::CLAUDE_CODE_NODE_ID})
    EXPECT_NE(help.out.find(name), std::string::npos) << help.out;
}

}  // namespace
}  // namespace vt
