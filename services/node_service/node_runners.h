#pragma once
// How the primary node's tools and the node dispatch reach the browser, MCP
// and Claude Code nodes: one runner each, a plain function that builds a new
// node and runs one task on it, blocking until the node is done. Nodes turn
// their own failures into results, so a runner returns a result, not an error.
//
// default_node_runners() (node_runners.cc) is the process's wiring, one line
// per node; tests pass runners of their own.
#include <functional>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/value_text.h"

namespace vt {

// What a node hands back: text, or a structured value (a content list, a
// record). `content` is set when the node's result object has a content
// member of its own; `value` holds anything else.
struct NodeResult {
  std::optional<std::string> content;
  Json value;

  NodeResult() = default;
  NodeResult(std::string text) : value(std::move(text)) {}           // NOLINT: implicit on purpose
  NodeResult(const char* text) : value(std::string(text)) {}         // NOLINT
  NodeResult(Json v) : value(std::move(v)) {}                        // NOLINT
  static NodeResult with_content(std::string c) {
    NodeResult r;
    r.content = std::move(c);
    return r;
  }
};

struct NodeRunners {
  // BrowserUseNode(person_id).run_browser_task(task)
  std::function<NodeResult(const std::optional<std::string>& person_id, const std::string& task)> browser;
  // MCPNode().run_mcp_task(task)
  std::function<NodeResult(const std::string& task)> mcp;
  // ClaudeCodeNode().run_claude_code_task(prompt, repo)
  std::function<NodeResult(const std::string& prompt, const std::string& repo)> claude_code;
};

// The runners of the nodes built into this program.
NodeRunners default_node_runners();

// The text of a node's result: its content member, else a map's "content"
// entry, else a text unchanged, else the value's JSON text. `branch` (when
// given) tells which rule applied: "member", "dict", "string", "converted".
std::string node_result_text(const NodeResult& result, std::string* branch = nullptr);

// The text a runner gives for a node that this build does not have.
std::string node_not_available(const std::string& node_name);

}  // namespace vt
