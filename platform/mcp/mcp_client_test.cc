#include "platform/mcp/mcp_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/env.h"
#include "platform/json.h"
#include "platform/process.h"
#include "tests/process_probe.h"
#include "tests/test_support.h"

namespace vt::mcp {
namespace {

using namespace std::chrono_literals;
std::string npm_server(const std::string& package) {
  // The built script is run straight from node_modules in the source tree, so the package has to
  // be installed there first.
  return (testing::source_dir() / "node_modules/@modelcontextprotocol" / package / "dist/index.js").string();
}

ServerParameters stub(const std::string& mode, const std::string& pid_file = "") {
  ServerParameters p;
  p.command = "/usr/bin/python3";
  p.args = {(testing::source_dir() / "tests/fixtures/mcp/stub_server.py").string(), mode};
  // The path has to travel in env, because default_environment() would not pass such a variable
  // on.
  if (!pid_file.empty()) p.env["STUB_PIDFILE"] = pid_file;
  return p;
}

std::unique_ptr<ClientSession> start(const ServerParameters& p) {
  Status s;
  auto session = ClientSession::start(p, *proc::default_launcher(), &s);
  // ASSERT_* works only in functions returning void, so a failure is merely recorded here and
  // callers assert on the session themselves.
  EXPECT_TRUE(s.ok()) << s.message;
  return session;
}

TEST(McpClient, SpeaksToTheEverythingServerThroughItsNotifications) {
  ServerParameters p;
  p.command = "node";
  p.args = {npm_server("server-everything"), "stdio"};
  auto session = start(p);
  ASSERT_TRUE(session);
  Status s = session->initialize(deadline_in(30s));
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(session->protocol_version(), kProtocolVersion);

  // The server announces list_changed right after the handshake; it must be skipped.
  std::vector<Tool> tools;
  s = session->list_tools(&tools, deadline_in(30s));
  ASSERT_TRUE(s.ok()) << s.message;
  auto echo = std::find_if(tools.begin(), tools.end(), [](const Tool& t) { return t.name == "echo"; });
  ASSERT_NE(echo, tools.end());
  EXPECT_EQ(echo->input_schema["type"], "object");

  Json result;
  s = session->call_tool("echo", {{"message", "héllo"}}, &result, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(result["content"][0]["text"], "Echo: héllo");

  // Unknown tools are reported inside a result or as a JSON-RPC error; either way not a crash.
  s = session->call_tool("no-such-tool", Json::object(), &result, deadline_in(10s));
  EXPECT_TRUE(s.ok() ? result.value("isError", false) : s.kind == ErrorKind::kRemote) << s.message;

  int pid = session->pid();
  session->close();
  EXPECT_FALSE(testing::process_alive(pid));
}

TEST(McpClient, AnswersPingRefusesOtherServerRequestsAndSurvivesAStderrFlood) {
  auto session = start(stub("chatty"));
  ASSERT_TRUE(session);
  Status s = session->initialize(deadline_in(10s));
  ASSERT_TRUE(s.ok()) << s.message;
  std::vector<Tool> tools;
  ASSERT_TRUE(session->list_tools(&tools, deadline_in(10s)).ok());
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].description, "Echoes the text back");
  Json result;
  s = session->call_tool("echo", {{"text", "hi"}}, &result, deadline_in(10s));
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(result["content"][0]["text"], "echo: hi");
  EXPECT_GE(session->stderr_text().size(), 1000000u);
}

TEST(McpClient, HandshakeFaultsBecomeStatusesAndLeaveNoChild) {
  struct Case {
    std::string mode;
    ErrorKind kind;
    std::string message;
    std::chrono::milliseconds deadline = 700ms;
  } cases[] = {
      {"silent", ErrorKind::kTimeout, "Request timed out"},
      {"version", ErrorKind::kProtocol, "Server's protocol version is not supported: 1999-01-01"},
      {"error", ErrorKind::kRemote, "MCP error -32602: bad params"},
      {"garbage", ErrorKind::kClosed, "Connection closed (exit status 3): stub: fatal: cannot work today"},
      {"flood", ErrorKind::kProtocol, "The MCP server sent a line longer than the limit of 64 MiB", 30s},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string pid_file = (dir.path() / (c.mode + ".pid")).string();
    auto session = start(stub(c.mode, pid_file));
    ASSERT_TRUE(session);
    auto began = std::chrono::steady_clock::now();
    Status s = session->initialize(deadline_in(c.deadline));
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.message, c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.deadline + 3s);
    session.reset();
    int pid = testing::read_pid_file(pid_file);
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(testing::process_alive(pid));
  }
  EXPECT_TRUE(testing::live_children().empty());
}

TEST(McpClient, AcceptsEveryProtocolVersionItSpeaks) {
  for (const std::string version : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
    SCOPED_TRACE(version);
    ServerParameters p = stub("working");
    p.env["STUB_VERSION"] = version;
    auto session = start(p);
    ASSERT_TRUE(session);
    Status s = session->initialize(deadline_in(10s));
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(session->protocol_version(), version);
    Json result;
    s = session->call_tool("echo", {{"text", "v"}}, &result, deadline_in(10s));
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(result["content"][0]["text"], "echo: v");
  }
}

// A server built on the official SDK of its day (1.0.1), which speaks only 2024-11-05.
TEST(McpClient, ListsTheToolsOfAServerThatAnswersAnOlderVersion) {
  ServerParameters p;
  p.command = "node";
  p.args = {npm_server("server-slack")};
  p.env = {{"SLACK_BOT_TOKEN", "xoxb-not-a-token"}, {"SLACK_TEAM_ID", "T000"}};
  auto session = start(p);
  ASSERT_TRUE(session);
  Status s = session->initialize(deadline_in(30s));
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(session->protocol_version(), "2024-11-05");
  std::vector<Tool> tools;
  s = session->list_tools(&tools, deadline_in(30s));
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_NE(std::find_if(tools.begin(), tools.end(), [](const Tool& t) { return t.name == "slack_list_channels"; }),
            tools.end());
}

TEST(McpClient, ToolListsFollowTheCursorToTheEndWithinABound) {
  struct Case {
    std::string mode;
    size_t count;
    std::string first, last;
  } cases[] = {
      {"paged", 5, "one", "five"},
      {"endless", static_cast<size_t>(kMaxToolPages), "t0", "t" + std::to_string(kMaxToolPages - 1)},
      {"batch", 1, "batched", "batched"},  // the answer inside a batch, after a notification
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto session = start(stub(c.mode));
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->initialize(deadline_in(10s)).ok());
    std::vector<Tool> tools;
    Status s = session->list_tools(&tools, deadline_in(30s));
    ASSERT_TRUE(s.ok()) << s.message;
    ASSERT_EQ(tools.size(), c.count);
    EXPECT_EQ(tools.front().name, c.first);
    EXPECT_EQ(tools.back().name, c.last);
    EXPECT_TRUE(session->usable());
  }
}

TEST(McpClient, ARequestPastItsDeadlineIsCancelledAndTheSessionRetired) {
  testing::TempDir dir;
  const std::string log = (dir.path() / "seen.jsonl").string();
  ServerParameters p = stub("hang");
  p.env["STUB_LOG"] = log;
  auto session = start(p);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->initialize(deadline_in(10s)).ok());
  Json result;
  Status s = session->call_tool("echo", {{"text", "x"}}, &result, deadline_in(300ms));
  EXPECT_EQ(s.kind, ErrorKind::kTimeout);
  EXPECT_FALSE(session->usable());
  session->close();
  std::vector<Json> seen;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) seen.push_back(Json::parse(line));
  ASSERT_EQ(seen.size(), 4u);  // initialize, initialized, tools/call, cancelled
  EXPECT_EQ(seen[2]["method"], "tools/call");
  EXPECT_EQ(seen[3], (Json{{"jsonrpc", "2.0"},
                          {"method", "notifications/cancelled"},
                          {"params", {{"requestId", seen[2]["id"]}, {"reason", "Request timed out"}}}}));
}

TEST(McpClient, AServerThatStopsReadingCannotHoldARequestPastItsDeadline) {
  // A request far larger than the pipe holds: the write itself has to wait,
  // and the deadline ends it as it ends the wait for an answer.
  auto session = start(stub("deaf"));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->initialize(deadline_in(10s)).ok());
  const auto t0 = std::chrono::steady_clock::now();
  Status s = session->call_tool("echo", {{"text", std::string(4u << 20, 'x')}}, nullptr, deadline_in(300ms));
  EXPECT_EQ(s.kind, ErrorKind::kTimeout) << s.message;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(session->usable());
  session->close(100ms);
}

TEST(McpClient, MissingProgramIsAStartError) {
  ServerParameters p;
  p.command = "no-such-mcp-server-here";
  Status s;
  // The failure must show up at the spawn, as a null session, and not later as a closed connection
  // during the handshake.
  EXPECT_FALSE(ClientSession::start(p, *proc::default_launcher(), &s));
  EXPECT_EQ(s.kind, ErrorKind::kStart);
  EXPECT_NE(s.message.find("no-such-mcp-server-here"), std::string::npos);
}

TEST(McpClient, ServersGetOnlyTheHarmlessPartOfOurEnvironmentPlusTheirOwn) {
  env::ScopedEnv scoped;
  scoped.set("ANTHROPIC_API_KEY", "secret").set("HOME", "/home/someone");
  ServerParameters p;
  p.command = "/usr/bin/python3";
  p.args = {"-c",
            "import json, os, sys\n"
            "m = json.loads(sys.stdin.readline())\n"
            "print(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': dict(os.environ)}), flush=True)\n"};
  p.env = {{"EXTRA_ONE", "1"}, {"PATH", "/opt/x:/usr/bin:/bin"}};
  auto session = start(p);
  ASSERT_TRUE(session);
  Json seen;
  Status s = session->request("env", nullptr, &seen, deadline_in(5s));
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(seen.value("EXTRA_ONE", ""), "1");
  EXPECT_EQ(seen.value("PATH", ""), "/opt/x:/usr/bin:/bin");
  EXPECT_EQ(seen.value("HOME", ""), "/home/someone");
  EXPECT_FALSE(seen.contains("ANTHROPIC_API_KEY"));
}

}  // namespace
}  // namespace vt::mcp
