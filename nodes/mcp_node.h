#pragma once
// The MCP node: carries out one free-text task through one tool of a local
// Model Context Protocol server. It reads the server definitions
// (servers_config.json in the working directory), chooses a server, starts it
// as a child process, chooses a tool, prepares its arguments, calls it once
// and hands back the tool's content list. Choices are made by a chat model
// when a model key is set, by word matching otherwise.
//
// A node lives for one task and is used by one thread. Every server a node
// starts is stopped before run_mcp_task returns (and by the destructor),
// unless warm servers are on: then a server that is still sound goes back to
// the process's warm pool (mcp/warm_pool.h) for its idle time, and the next
// task naming the same server, started the same way, takes it from there. The
// pool is the only thing nodes share, and it is locked.
//
// Settings (process environment; the node host copies its settings there):
//   MCP_REQUEST_TIMEOUT      seconds for the tool call and for the listing
//                            after connecting (default 300); when they pass,
//                            the request is cancelled and the server stopped
//   MCP_WARM_SERVER_SECONDS  idle seconds a warm server is kept (default 0:
//                            off, every task starts its server afresh)
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/mcp/mcp_client.h"
#include "platform/mcp/warm_pool.h"

#include "platform/status.h"

namespace vt::proc { class Launcher; }
namespace vt::llm {
class ChatModel;
struct ProviderConfig;
}  // namespace vt::llm

namespace vt {

// A tool as the node handles it: name, description (absent: shown as "" and
// matching nothing) and input_schema (as the server sent it; null when absent).
using MCPTool = mcp::Tool;

// connect_to_server: on success server_name, tools, already_connected; on
// failure only `error`.
struct MCPConnectResult {
  std::optional<std::string> error;
  std::string server_name;
  std::vector<MCPTool> tools;
  bool already_connected = false;
};

// call_tool: `result` (the content list as the server sent it) or `error`.
struct MCPCallResult {
  std::optional<std::string> error;
  Json result;
};

using ChatModelFactory = std::function<std::unique_ptr<llm::ChatModel>(const llm::ProviderConfig&)>;

struct MCPNodeOptions {
  std::shared_ptr<proc::Launcher> launcher;   // null: the default launcher
  ChatModelFactory model_factory;              // null: no model, heuristics only
  std::chrono::milliseconds connect_limit{30000};  // start + handshake + first listing
  // Tool call and second listing; nullopt: MCP_REQUEST_TIMEOUT, else 300 s.
  std::optional<std::chrono::milliseconds> request_limit;
  // Idle time of a warm server, 0 for none; nullopt: MCP_WARM_SERVER_SECONDS, else 0.
  std::optional<std::chrono::milliseconds> warm_idle;
  mcp::WarmPool* pool = nullptr;  // null: the process's pool (mcp::warm_pool())
  std::string config_path = "servers_config.json";
};

class MCPNode {
 public:
  // Merges the .env file once per process, chooses the model from the keys
  // and loads servers_config.json. Throws std::runtime_error when the file is
  // JSON but has no "mcpServers" object (a missing or unparsable file only
  // leaves the node without configuration).
  MCPNode();  // the real launcher and model providers (mcp_node_providers.cc)
  explicit MCPNode(MCPNodeOptions options);
  ~MCPNode();
  MCPNode(const MCPNode&) = delete;
  MCPNode& operator=(const MCPNode&) = delete;

  void load_server_config(const std::string& config_path = "servers_config.json");
  MCPConnectResult connect_to_server(const std::string& server_name);
  // Tools of a connected server (tools/list, every page, within the request
  // limit); empty for a server that is not connected, and for a failed
  // request (logged; see tools_of_ for its message).
  std::vector<MCPTool> list_tools(const std::string& server_name);
  MCPCallResult call_tool(const std::string& server_name, const std::string& tool_name,
                          const Json& tool_args);
  void cleanup_server(const std::string& server_name);
  void cleanup_all_servers();

  std::optional<std::string> select_server_with_llm(const std::string& task);
  std::optional<std::string> _select_server_with_heuristics(const std::string& task) const;
  std::optional<MCPTool> select_tool_with_llm(const std::string& server_name, const std::vector<MCPTool>& tools,
                                              const std::string& task);
  std::optional<MCPTool> _select_tool_with_heuristics(const std::vector<MCPTool>& tools,
                                                      const std::string& task) const;
  Json prepare_tool_arguments_with_llm(const MCPTool& tool, const std::string& task);

  // The whole flow: an error text (JSON string) or the tool's content list.
  Json use_mcp(const std::string& task);
  // use_mcp, then every server released; never throws.
  Json run_mcp_task(const std::string& task);

  Json server_config;  // null until loaded, and when loading failed
  std::vector<std::pair<std::string, std::string>> server_descriptions;  // in the file's order
  struct ActiveServer {
    mcp::ClientSession* session = nullptr;  // owned by exit_stacks
    Json config;
  };
  std::map<std::string, ActiveServer> active_servers;
  // Owns each started server's session (and with it the child process).
  std::map<std::string, std::unique_ptr<mcp::ClientSession>> exit_stacks;
  std::unique_ptr<llm::ChatModel> llm;

 private:
  // list_tools with the failure of the request kept; after a time-out the
  // server is stopped.
  Result<std::vector<MCPTool>> tools_of_(const std::string& server_name);
  Result<std::string> ask_model(const std::string& prompt);
  std::vector<std::string> server_names() const;
  mcp::WarmPool& pool() const;
  bool warm() const { return options_.warm_idle->count() > 0; }
  // The error text of a failed request; a time-out also stops the server.
  std::string request_failure(const std::string& server_name, const mcp::Status& status);

  MCPNodeOptions options_;
  // Servers that came from or may go back to the warm pool, with their key.
  std::map<std::string, std::string> warm_keys_;
};

// The text form of what run_mcp_task returns: a text as it stands; a content
// list as the texts of its text items and the JSON of any other item, one per
// line.
std::string mcp_result_text(const Json& result);

// One task on a fresh node, as text: what the node dispatch and the primary
// node's tool call. Throws std::runtime_error only when the node cannot be
// built (see MCPNode()).
std::string run_mcp_task(const std::string& task);

}  // namespace vt
