// mcp-conformance-client: our MCP client as the conformance suite's client
// under test. The suite starts it with the address of a scenario server (HTTP
// only); our client speaks stdio, so it starts the relay (http_relay.mjs) as
// its server. It connects, lists the tools and calls the scenario's tool, as a
// node does. Exit status 0 when every step worked.
//
// Usage: mcp-conformance-client NODE RELAY_JS URL   (scenario name in
// MCP_CONFORMANCE_SCENARIO)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/json.h"
#include "platform/mcp/mcp_client.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  std::string node, relay_js, url;
  vt::cli::Options options("mcp-conformance-client",
                           "Our MCP client as the conformance suite's client under test: starts the stdio\n"
                           "relay to the scenario server at URL, connects, lists the tools and calls the\n"
                           "scenario's tool (the scenario's name in MCP_CONFORMANCE_SCENARIO).");
  options.argument("NODE", "the Node.js program", &node)
      .argument("RELAY_JS", "the relay script (http_relay.mjs)", &relay_js)
      .argument("URL", "the scenario server's address", &url)
      .epilog("Exit status: 0 when every step worked.");
  if (auto status = options.parse(argc, argv)) return *status;
  const char* scenario_env = std::getenv("MCP_CONFORMANCE_SCENARIO");
  const std::string scenario = scenario_env ? scenario_env : "";
  vt::mcp::ServerParameters params;
  params.command = node;
  params.args = {relay_js, url};
  vt::mcp::Status s;
  auto session = vt::mcp::ClientSession::start(params, *vt::proc::default_launcher(), &s);
  auto fail = [&](const char* step) {
    std::fprintf(stderr, "%s failed: %s\n", step, s.message.c_str());
    if (session) std::fprintf(stderr, "relay said: %s\n", session->stderr_text().c_str());
    return 1;
  };
  if (!session) return fail("start");
  if (!(s = session->initialize(vt::mcp::deadline_in(30s))).ok()) return fail("initialize");
  std::printf("protocol version %s\n", session->protocol_version().c_str());
  std::vector<vt::mcp::Tool> tools;
  if (!(s = session->list_tools(&tools, vt::mcp::deadline_in(30s))).ok()) return fail("tools/list");
  for (const auto& t : tools) std::printf("tool %s\n", t.name.c_str());
  if (scenario == "tools_call") {
    vt::Json result;
    if (!(s = session->call_tool("add_numbers", {{"a", 5}, {"b", 3}}, &result, vt::mcp::deadline_in(30s))).ok())
      return fail("tools/call");
    std::printf("result %s\n", result.dump().c_str());
    if (result.value("isError", false)) return 1;
  }
  session->close();
  return 0;
}
