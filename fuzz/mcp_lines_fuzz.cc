// Lines an MCP server writes: the handshake, tool lists and tool results.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/json.h"
#include "platform/mcp/mcp_client.h"

VT_FUZZ_TARGET(mcp_lines_fuzz) {
  vt::fuzz::quiet_logs();
  using namespace std::chrono_literals;
  // The scripted child ignores what is written to it and plays the input back line by line, so
  // each call reads on from where the one before it stopped.
  vt::mcp::ClientSession session(std::make_unique<vt::fuzz::ScriptedChild>(std::string(vt::fuzz::as_text(data, size))));
  // The three calls share this one deadline.
  auto deadline = vt::mcp::deadline_in(1s);
  (void)session.initialize(deadline);
  std::vector<vt::mcp::Tool> tools;
  (void)session.list_tools(&tools, deadline);
  vt::Json result;
  (void)session.call_tool("read_file", vt::Json{{"path", "/x"}}, &result, deadline);
  (void)result.dump();
  return 0;
}
