#pragma once
// The primary node: answers a prompt with a tool-calling agent whose model
// comes from a registry of chat models keyed by node ID, and whose tools are
// the browser, MCP and Claude Code nodes.
//
// Thread-safety: one PrimaryNode serves request threads and background tasks
// at once. The registry is the only shared state; a shared mutex guards it,
// and a request keeps its own reference to the model it picked, so a model
// replaced meanwhile lives on until that request ends.
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/llm/agent_executor.h"
#include "services/node_service/node_runners.h"

#include "platform/status.h"

namespace vt {

namespace http { class Client; }

class PrimaryNode {
 public:
  // Tool-calling steps of one request before the agent gives up.
  static constexpr int kMaxAgentSteps = 15;
  static constexpr const char* kDefaultSystemPrompt = "You are a helpful AI assistant.";
  // The agent's system message; {tools}, {tool_names}, {input} and
  // {agent_scratchpad} are filled per model call.
  static const char* const kPromptTemplate;

  // `default_model` becomes the registry's "default" entry.
  PrimaryNode(std::shared_ptr<llm::ChatModel> default_model, NodeRunners runners);

  // At most kMaxNodes models are registered ("default" included): a new ID
  // beyond that unregisters the oldest registration other than "default"
  // (logged, and said in the result's message), since no route unregisters
  // and anyone may register: a full registry must not lock everyone out.
  static constexpr size_t kMaxNodes = 256;
  Json register_node(const std::string& node_id, std::shared_ptr<llm::ChatModel> node_model);
  Json unregister_node(const std::string& node_id);
  // Never throws; failures are records with status "error".
  Json process_request(const Json& request);
  Json get_status() const;

  // The registered model, or null.
  std::shared_ptr<llm::ChatModel> model(const std::string& node_id) const;
  // The agent's three tools, calling the node runners.
  std::vector<llm::AgentTool> tools() const;
  // The system message for one model call.
  std::string render_system_prompt(const std::string& input, const std::vector<llm::Message>& scratchpad) const;

 private:
  Json process_request_(const Json& request);

  mutable std::shared_mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<llm::ChatModel>>> nodes_;  // guarded by mutex_; "default" first
  const std::string status_ = "operational";
  const NodeRunners runners_;
};

// The process's primary node, made on first use: "default" is the OpenAI
// model "gpt-4o" at temperature 0.7 with the OPENAI_API_KEY setting, and the
// tools run the nodes built into this program.
PrimaryNode& get_primary_node();

// An OpenAI chat model with the given name, temperature and key.
Result<std::shared_ptr<llm::ChatModel>> make_openai_model(const std::string& model_name, double temperature,
                                                          const std::string& api_key,
                                                          std::shared_ptr<http::Client> http = nullptr);

}  // namespace vt
