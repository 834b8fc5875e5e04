/*
 * Drives ClientSession against real child processes: a Node server, a Python stub whose mode
 * argument picks its behaviour, and an inline script. Besides the returned statuses, the tests
 * look at the processes themselves, to see that none outlives its session.
 */
#include "platform/mcp/mcp_client.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/process_probe.h"
#include "tests/test_support.h"

namespace vt::mcp {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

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

  json result;
  // The call without a deadline takes the path where request() waits in hour-long steps.
  s = session->call_tool("echo", {{"message", "héllo"}}, &result, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(result["content"][0]["text"], "Echo: héllo");

  // Unknown tools are reported inside a result or as a JSON-RPC error; either way not a crash.
  s = session->call_tool("no-such-tool", json::object(), &result, deadline_in(10s));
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
  json result;
  s = session->call_tool("echo", {{"text", "hi"}}, &result, deadline_in(10s));
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(result["content"][0]["text"], "echo: hi");
  // A pipe holds far less than a million bytes by default, so a server could not write this much
  // unless its standard error was being drained meanwhile.
  EXPECT_GE(session->stderr_text().size(), 1000000u);
}

TEST(McpClient, HandshakeFaultsBecomeStatusesAndLeaveNoChild) {
  struct Case {
    std::string mode;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"silent", ErrorKind::kTimeout, "Request timed out"},
      {"version", ErrorKind::kProtocol, "Server's protocol version is not supported: 1999-01-01"},
      {"error", ErrorKind::kRemote, "MCP error -32602: bad params"},
      {"garbage", ErrorKind::kClosed, "Connection closed (exit status 3): stub: fatal: cannot work today"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string pid_file = (dir.path() / (c.mode + ".pid")).string();
    auto session = start(stub(c.mode, pid_file));
    ASSERT_TRUE(session);
    auto began = std::chrono::steady_clock::now();
    // Only the silent mode should use up the 700 ms; the others fail as soon as the stub answers
    // or exits.
    Status s = session->initialize(deadline_in(700ms));
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.message, c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // Destroying the session is what stops the child here; no test code calls close().
    session.reset();
    int pid = testing::read_pid_file(pid_file);
    // A real pid shows that the stub did run; without that, the check that it is gone would prove
    // nothing.
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(testing::process_alive(pid));
  }
  EXPECT_TRUE(testing::live_children().empty());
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
  // One variable that must not get through and one that must, both with known values.
  scoped.set("ANTHROPIC_API_KEY", "secret").set("HOME", "/home/someone");
  ServerParameters p;
  p.command = "/usr/bin/python3";
  // The script answers a single line with its own environment as the result, which lets the test
  // see exactly what the child received.
  p.args = {"-c",
            "import json, os, sys\n"
            "m = json.loads(sys.stdin.readline())\n"
            "print(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': dict(os.environ)}), flush=True)\n"};
  p.env = {{"EXTRA_ONE", "1"}, {"PATH", "/opt/x:/usr/bin:/bin"}};
  auto session = start(p);
  ASSERT_TRUE(session);
  json seen;
  // There is no handshake: request() does not insist on one, and the script would take
  // `initialize` for its only request.
  Status s = session->request("env", nullptr, &seen, deadline_in(5s));
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(seen.value("EXTRA_ONE", ""), "1");
  // PATH is also among the defaults, so this shows that the entry's own value wins.
  EXPECT_EQ(seen.value("PATH", ""), "/opt/x:/usr/bin:/bin");
  EXPECT_EQ(seen.value("HOME", ""), "/home/someone");
  EXPECT_FALSE(seen.contains("ANTHROPIC_API_KEY"));
}

}  // namespace
}  // namespace vt::mcp
