#include "services/node_service/node_runners.h"

#include "nodes/browser_use_node.h"
#include "nodes/claude_code_node.h"
#include "nodes/mcp_node.h"

namespace vt {

std::string node_not_available(const std::string& node_name) {
  return "Error: the " + node_name + " node is not available in this build";
}

std::string node_result_text(const NodeResult& result, std::string* branch) {
  auto set = [&](const char* b) {
    if (branch) *branch = b;
  };
  if (result.content) {
    set("member");
    return *result.content;
  }
  const auto& v = result.value;
  if (v.is_object() && v.contains("content")) {
    set("dict");
    return v["content"].is_string() ? v["content"].get<std::string>() : v["content"].dump();
  }
  if (v.is_string()) {
    set("string");
    return v.get<std::string>();
  }
  set("converted");
  return v.dump();
}

// One line per node: each returns what a new node object gives for the task
// (a node this build lacks can answer node_not_available(name) instead).
NodeRunners default_node_runners() {
  NodeRunners r;
  r.browser = [](const std::optional<std::string>& person_id, const std::string& task) -> NodeResult {
    return BrowserUseNode(person_id).run_browser_task(task);
  };
  r.mcp = [](const std::string& task) -> NodeResult { return run_mcp_task(task); };
  r.claude_code = [](const std::string& prompt, const std::string& repo) -> NodeResult {
    return run_claude_code_task(prompt, repo);
  };
  return r;
}

}  // namespace vt
