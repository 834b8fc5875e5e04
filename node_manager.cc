#include "node_manager.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "platform/value_text.h"
#include "setup_config.h"

namespace vt {

namespace {
std::shared_ptr<spdlog::logger> logger() { return log::get("node_manager"); }

const char* const kBrowserUseDescription =
    "Use this tool when you need to browse the web to find information, search for content, or access websites "
    "to answer the user's query.";
const char* const kMcpUseDescription =
    "Use this tool when you need to perform tasks through the Machine Control Protocol (MCP), such as file "
    "operations, web automation, or accessing external systems.";
const char* const kClaudeCodeDescription =
    "Use this tool when you need to perform tasks through the Claude Code, such as file operations, web "
    "automation, or accessing external systems.\n"
    "Args:\n"
    "    prompt: The message/task to send to Claude Code\n"
    "    repo: Repository path to analyze\n"
    "\n"
    "Returns:\n"
    "    Result of the Claude Code analysis";

// Builds the JSON Schema for a tool's arguments, with each name both a string property and
// required. For {"task"} the result is
// {"type":"object","properties":{"task":{"type":"string"}},"required":["task"]}.
Json text_params(std::initializer_list<const char*> names) {
  Json props = Json::object();
  Json required = Json::array();
  for (const char* n : names) {
    // The doubled braces make an object; {"type", "string"} alone would become a two-element
    // array.
    props[n] = {{"type", "string"}};
    required.push_back(n);
  }
  return {{"type", "object"}, {"properties", props}, {"required", required}};
}

// A tool argument as text; a model that sends another type gets its JSON text.
std::string arg_text(const Json& args, const char* name) {
  // at() throws when the model left the argument out, so a runner is not started with an invented
  // empty value.
  const Json& v = args.at(name);
  return v.is_string() ? v.get<std::string>() : v.dump();
}


// Replaces each {name} of the template once, in one pass, so that text put
// in (a user prompt holding "{tools}") is never expanded again.
std::string fill(const std::string& tpl, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  size_t i = 0;
  while (i < tpl.size()) {
    bool done = false;
    if (tpl[i] == '{') {
      for (const auto& [k, v] : values) {
        // A key counts only with its closing brace right behind it, so the order of the values
        // does not matter even if one key begins another. The length test comes before the read of
        // that brace, which keeps a template ending in an open placeholder within bounds.
        if (tpl.compare(i + 1, k.size(), k) == 0 && i + 1 + k.size() < tpl.size() && tpl[i + 1 + k.size()] == '}') {
          out += v;
          // Skips the key and both braces, 5 + 2 = 7 characters for {input}.
          i += k.size() + 2;
          done = true;
          break;
        }
      }
    }
    // A brace that opens no known key is copied as ordinary text and raises no error.
    if (!done) out += tpl[i++];
  }
  return out;
}

}  // namespace

// The placeholder names must match the keys that render_system_prompt passes to fill, or they
// reach the model unreplaced. {tool_names} stands here twice and both places are filled. On the
// first model call the scratchpad is empty, so the text ends just after the question's line break.
const char* const PrimaryNode::kPromptTemplate =
    "You are a helpful assistant with access to the following tools:\n"
    "\n"
    "{tools}\n"
    "\n"
    "Tool names: {tool_names}\n"
    "\n"
    "Use the following format:\n"
    "\n"
    "Question: the input question you must answer\n"
    "Thought: you should always think about what to do\n"
    "Action: the action to take, should be one of [{tool_names}]\n"
    "Action Input: the input to the action\n"
    "Observation: the result of the action\n"
    "... (this Thought/Action/Action Input/Observation can repeat N times)\n"
    "Thought: I now know the final answer\n"
    "Final Answer: the final answer to the original input question\n"
    "\n"
    "When you have a response to say to the Human, or if you do not need to use a tool, you MUST use the format:\n"
    "\n"
    "Thought: Do I need to use a tool? No\n"
    "Final Answer: [your response here]\n"
    "\n"
    "Begin!\n"
    "\n"
    "Question: {input}\n"
    "{agent_scratchpad}";

// The default entry goes in first and unregister_node refuses to erase it, so the registry is
// never empty. Its model may still be null, which process_request_ checks before running an agent.
PrimaryNode::PrimaryNode(std::shared_ptr<llm::ChatModel> default_model, NodeRunners runners)
    : runners_(std::move(runners)) {
  nodes_.emplace_back("default", std::move(default_model));
}

Json PrimaryNode::register_node(const std::string& node_id, std::shared_ptr<llm::ChatModel> node_model) {
  std::optional<std::string> evicted;
  {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& e) { return e.first == node_id; });
    if (it != nodes_.end()) {
      it->second = std::move(node_model);
    } else {
      if (nodes_.size() >= kMaxNodes) {
        // Registrations are kept in the order they came; "default" never leaves.
        auto oldest = std::find_if(nodes_.begin(), nodes_.end(), [](const auto& e) { return e.first != "default"; });
        evicted = oldest->first;
        nodes_.erase(oldest);
      }
      nodes_.emplace_back(node_id, std::move(node_model));
    }
  }
  std::string message = "Node " + node_id + " registered successfully";
  if (evicted) {
    logger()->warn("Node registry full ({} nodes): unregistered the oldest node {} to make room for {}", kMaxNodes,
                   *evicted, node_id);
    message += "; the registry was full (" + std::to_string(kMaxNodes) + " nodes), so the oldest node " + *evicted +
               " was unregistered";
  }
  logger()->info("Registered new node: {}", node_id);
  return {{"status", "success"}, {"message", message}};
}

Json PrimaryNode::unregister_node(const std::string& node_id) {
  bool removed = false;
  // "default" is turned away before the lock is taken, and shares its error record with unknown
  // IDs.
  if (node_id != "default") {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& e) { return e.first == node_id; });
    if (it != nodes_.end()) {
      nodes_.erase(it);
      removed = true;
    }
  }
  if (!removed) {
    logger()->warn("Failed to unregister node: {}", node_id);
    return {{"status", "error"}, {"message", "Node not found or cannot unregister default node"}};
  }
  logger()->info("Unregistered node: {}", node_id);
  return {{"status", "success"}, {"message", "Node " + node_id + " unregistered successfully"}};
}

// Copies the pointer while the shared lock is held, so the caller can use the model without the
// lock. Null means an unknown ID or an entry holding a null model, and process_request_ treats
// both alike.
std::shared_ptr<llm::ChatModel> PrimaryNode::model(const std::string& node_id) const {
  std::shared_lock lock(mutex_);
  for (const auto& [id, m] : nodes_)
    if (id == node_id) return m;
  return nullptr;
}

Json PrimaryNode::get_status() const {
  Json ids = Json::array();
  {
    std::shared_lock lock(mutex_);
    for (const auto& e : nodes_) ids.push_back(e.first);
  }
  return {{"status", status_}, {"nodes", ids}, {"timestamp", timeutil::iso_local_now()}};
}

// The order here is the order in the prompt, in the log and in the specs sent to the model. Each
// callable turns its runner's NodeResult into the text the agent reads as the observation.
std::vector<llm::AgentTool> PrimaryNode::tools() const {
  // Each call runs a new node object through its runner, as the node's own
  // entry point would; the runners are copied so the tools outlive nothing.
  auto browser = runners_.browser;
  auto mcp = runners_.mcp;
  auto claude = runners_.claude_code;
  return {
      {{"browser_use", kBrowserUseDescription, text_params({"task"})},
       [browser](const Json& args) { return node_result_text(browser(std::nullopt, arg_text(args, "task"))); }},
      {{"mcp_use", kMcpUseDescription, text_params({"task"})},
       [mcp](const Json& args) { return node_result_text(mcp(arg_text(args, "task"))); }},
      {{"claude_code", kClaudeCodeDescription, text_params({"prompt", "repo"})},
       [claude](const Json& args) {
         return node_result_text(claude(arg_text(args, "prompt"), arg_text(args, "repo")));
       }},
  };
}

std::string PrimaryNode::render_system_prompt(const std::string& input,
                                              const std::vector<llm::Message>& scratchpad) const {
  std::string tools_text;
  std::string names;
  for (const auto& t : tools()) {
    // The separator goes before every entry but the first, so the list has no trailing line break.
    tools_text += (tools_text.empty() ? "" : "\n") + t.spec.name + ": " + t.spec.description;
    names += (names.empty() ? "" : ", ") + t.spec.name;
  }
  return fill(kPromptTemplate, {{"tools", tools_text},
                                {"tool_names", names},
                                {"input", input},
                                {"agent_scratchpad", llm::scratchpad_text(scratchpad)}});
}

Json PrimaryNode::process_request(const Json& request) {
  try {
    return process_request_(request);
  } catch (const std::exception& e) {
    logger()->error("💥 [PrimaryNode] Error processing request: {}", e.what());
    logger()->error("Full process_request error traceback:\n{}", e.what());
    return {{"status", "error"}, {"message", std::string("Error processing request: ") + e.what()}};
  }
}

Json PrimaryNode::process_request_(const Json& request) {
  auto log = logger();
  log->info("🚀 [PrimaryNode] Processing request...");
  if (!request.is_object()) throw std::invalid_argument("the request must be a JSON object");
  Json node_id_value = request.contains("node_id") ? request["node_id"] : Json("default");
  Json user_prompt_value = request.contains("user_prompt") ? request["user_prompt"] : Json("");
  Json parameters = request.contains("parameters") ? request["parameters"] : Json::object();
  // The system prompt is read for completeness; the agent's own prompt is fixed.
  (void)(request.contains("system_prompt") ? request["system_prompt"] : Json(kDefaultSystemPrompt));
  if (!json_is_empty(user_prompt_value) && !user_prompt_value.is_string())
    throw std::invalid_argument("user_prompt must be text");
  if (!json_is_empty(parameters) && !parameters.is_object())
    throw std::invalid_argument("parameters must be a JSON object");
  std::string user_prompt = user_prompt_value.is_string() ? user_prompt_value.get<std::string>() : "";
  log->info("📋 [PrimaryNode] Request details - node_id: {}, user_prompt: {}...", log_text(node_id_value),
            text::first_chars(user_prompt, 100));

  if (user_prompt.empty()) {
    log->error("❌ [PrimaryNode] User prompt is required");
    return {{"status", "error"}, {"message", "User prompt is required"}};
  }

  std::string node_id = node_id_value.is_string() ? node_id_value.get<std::string>() : "";
  std::shared_ptr<llm::ChatModel> chosen = node_id_value.is_string() ? model(node_id) : nullptr;
  if (!chosen) {
    log->warn("⚠️ [PrimaryNode] Node {} not found, using default node", log_text(node_id_value));
    node_id = "default";
    chosen = model(node_id);
  }
  log->info("🔧 [PrimaryNode] Using node: {}", node_id);
  if (!chosen) throw std::runtime_error("no chat model is registered under \"default\"");

  auto agent_tools = tools();
  std::string names;
  for (const auto& t : agent_tools) names += (names.empty() ? "'" : ", '") + t.spec.name + "'";
  log->info("🛠️ [PrimaryNode] Tools available: [{}]", names);
  log->info("🔧 [PrimaryNode] Creating local prompt template...");
  auto build_prompt = [this, &user_prompt](const std::vector<llm::Message>& scratchpad) {
    std::vector<llm::Message> messages{llm::Message::system(render_system_prompt(user_prompt, scratchpad)),
                                       llm::Message::user(user_prompt)};
    messages.insert(messages.end(), scratchpad.begin(), scratchpad.end());
    return messages;
  };
  log->info("✅ [PrimaryNode] Prompt template created");
  log->info("🔧 [PrimaryNode] Creating agent...");
  llm::AgentOptions options;
  options.max_steps = kMaxAgentSteps;
  // A tool that throws ends the request with an error record; the nodes
  // themselves answer their failures as text, which the model reads.
  options.tool_errors = llm::ToolErrorPolicy::kAbort;
  const bool bind_parameters = !json_is_empty(parameters);
  if (bind_parameters) options.chat.extra = parameters;
  llm::AgentExecutor agent(chosen, std::move(agent_tools), options);
  log->info("✅ [PrimaryNode] Agent created successfully");
  if (bind_parameters) log->info("🔧 [PrimaryNode] Binding model parameters...");

  log->info("🚀 [PrimaryNode] Processing request with node: {}", node_id);
  llm::AgentResult result = agent.run(build_prompt);
  if (!result.ok) throw std::runtime_error(result.error);
  log->info("✅ [PrimaryNode] Request processed successfully");
  return {{"status", "success"}, {"node_id", node_id}, {"response", result.output},
          {"timestamp", timeutil::iso_local_now()}};
}

// Failure comes back as a status, not an exception. On success the model is moved into a
// shared_ptr, the form in which registry entries are shared with running requests.
Result<std::shared_ptr<llm::ChatModel>> make_openai_model(const std::string& model_name, double temperature,
                                                          const std::string& api_key,
                                                          std::shared_ptr<http::Client> http) {
  llm::ProviderConfig c;
  c.provider = "openai";
  c.model = model_name;
  c.api_key = api_key;
  c.temperature = temperature;
  auto model = llm::make_chat_model(c, std::move(http));
  if (!model) return model.status();
  return std::shared_ptr<llm::ChatModel>(std::move(model).value());
}

// The static's initializer runs once even when several threads arrive together, so the API key is
// read a single time. If the model cannot be made, the node is still created with a null default:
// requests then fail with an error record unless they name another registered node or "default" is
// registered anew. The object is never deleted, so threads still running at exit can go on using
// it.
PrimaryNode& get_primary_node() {
  static PrimaryNode* node = [] {
    auto model = make_openai_model("gpt-4o", 0.7, get_config().get("OPENAI_API_KEY"));
    if (!model) logger()->error("The default model could not be made: {}", model.error());
    return new PrimaryNode(std::move(model).value_or(nullptr), default_node_runners());
  }();
  return *node;
}

}  // namespace vt
