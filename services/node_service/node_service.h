#pragma once
// The node dispatch: sends one prompt to the node that a node ID names (three
// fixed IDs select the browser, MCP and Claude Code nodes; any other ID goes to
// the primary node), appends one record to the ring of recent requests and
// returns a result record. Thread-safe: calls run concurrently on request
// threads and background tasks; the ring has its own lock.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "services/node_service/node_runners.h"

namespace vt {

class PrimaryNode;
class RecentRequests;

class NodeService {
 public:
  static constexpr const char* BROWSER_NODE_ID = "257a11a0-49d2-41fd-9543-12516e4af42a";
  static constexpr const char* MCP_NODE_ID = "daede182-3abc-44fa-88e0-7238ab283945";
  static constexpr const char* CLAUDE_CODE_NODE_ID = "94a440ca-ea11-42e7-9c78-4be597204f00";
  // Longest browser result kept in the ring, in characters.
  static constexpr size_t kRecordedResultChars = 500;

  // `primary` null: get_primary_node(). The primary node must outlive this.
  explicit NodeService(std::shared_ptr<RecentRequests> recent_requests, PrimaryNode* primary = nullptr,
                       NodeRunners runners = default_node_runners());

  // Never throws; blocks until the node has finished. The node ID, prompt and
  // person ID are taken as the JSON values a caller sent (text as a rule;
  // a prompt that is not text is an error, a person ID may be null).
  Json use_node(const Json& node_id, const Json& prompt,
                                  const Json& person_id = nullptr);

 private:
  Json use_node_(const Json& node_id, const Json& prompt,
                                   const Json& person_id);

  std::shared_ptr<RecentRequests> recent_requests_;
  PrimaryNode* primary_;
  NodeRunners runners_;
};

// The nodes a user can name: the three fixed IDs, and the primary node, which
// answers any other ID (its model registry's "default" unless one is
// registered under that ID).
struct NodeEntry {
  const char* short_name;   // what node-run takes besides the ID
  const char* id;
  const char* what;         // what the node does, in a line
  const char* needs;        // what it needs to work
};
const std::vector<NodeEntry>& node_entries();
// The node ID a short name (browser, mcp, claude-code, primary) stands for;
// any other text is taken as an ID as it is.
std::string node_id_for(std::string_view name_or_id);
// The nodes as a few lines of text for a program's usage.
std::string node_list_text();

// Whether a node's result text tells of a failure. The nodes hand their
// failures back as texts, which the dispatch's record keeps under status
// "success" (the cloud reads them there): "Error…" texts of every node, the
// browser node's "Browser task failed: …", the MCP node's "An unexpected
// error occurred: …", "Unexpected error: …" and "Task interrupted by user".
bool is_failure_text(std::string_view text);
// Whether a dispatch result record reports a failure: status "error", or a
// `result` (or the primary node's `response`) that is a failure text.
bool result_failed(const Json& record);

}  // namespace vt
