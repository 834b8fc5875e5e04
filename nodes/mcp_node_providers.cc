// The production wiring of the MCP node: the real chat-model providers over
// the default HTTP client. Kept apart from the node itself so that programs
// and tests that inject their own model do not link the providers.
#include "nodes/mcp_node.h"
#include "platform/http_client.h"
#include "platform/llm/chat_model.h"
#include "platform/log.h"

namespace vt {

MCPNode::MCPNode()
    : MCPNode(MCPNodeOptions{.model_factory = [](const llm::ProviderConfig& config) {
        auto model = llm::make_chat_model(config, http::default_client());
        if (!model) log::get("mcp_node")->error("Could not create the chat model: {}", model.error());
        return std::move(model).value_or(nullptr);
      }}) {}

std::string run_mcp_task(const std::string& task) {
  MCPNode node;
  return mcp_result_text(node.run_mcp_task(task));
}

}  // namespace vt
