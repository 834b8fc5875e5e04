#pragma once
// The node dispatch: sends one prompt to the node that a node ID names (three
// fixed IDs select the browser, MCP and Claude Code nodes; any other ID goes to
// the primary node), appends one record to the ring of recent requests and
// returns a result record. Thread-safe: calls run concurrently on request
// threads and background tasks; the ring has its own lock.
#include <memory>
#include <string>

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

}  // namespace vt
