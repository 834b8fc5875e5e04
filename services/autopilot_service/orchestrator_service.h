#pragma once
// The orchestrator: an LLM tool-calling agent that answers one message with the
// chat model configured for the person's primary node in the cloud platform
// service, and seven tools that reach the person's node instances, other nodes
// (through the node oracle), stored OpenAI files and autopilot conversations.
//
// Failures are exceptions (OrchestratorError and its kinds) that reach the
// caller of chat(); the event execution catches them and records them as the
// event's note. This module is the one border where that holds.
//
// Thread-safety: the tools find the chat in progress through the one global
// orchestrator, so chat() and create_streaming_chat() hold a process-wide lock
// for their whole run: one chat at a time in a process.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/llm/agent_executor.h"
#include "platform/llm/chat_model.h"

namespace vt {

class Clock;
class EventOrchestrator;

class OrchestratorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The node oracle's two kinds of failure, which the node_oracle tool logs apart.
class NodeOracleValidationError : public OrchestratorError {
 public:
  using OrchestratorError::OrchestratorError;
};
class NodeOracleRuntimeError : public OrchestratorError {
 public:
  using OrchestratorError::OrchestratorError;
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::string> image;  // base64 text
};

struct NodeCredentials {
  std::string container_host;
  Json credentials;   // the node's secure credentials
  Json node_details;  // the node instance record
};

// Sends the request; throws OrchestratorError when no HTTP answer arrived (a
// refused connection, an exceeded time limit). Any status is returned.
http::Response send_or_throw(http::Client& client, const http::Request& request);

// The chat model for a node's container host and credentials, by
// case-sensitive substring, first match wins: "Azure", "OpenAI", "Anthropic".
// Throws OrchestratorError for missing keys or an unsupported host.
llm::ProviderConfig chat_model_config(const std::string& container_host, const Json& credentials,
                                      const Json& node_details);

// One tool as the agent sees it: its name, description and argument schema,
// and the function that runs it on the model's arguments (throws to end the run).
using OrchestratorTool = llm::AgentTool;

class OrchestratorService {
 public:
  using LogCallback = std::function<void(const std::string&)>;
  using TokenCallback = std::function<void(const std::string&)>;

  // Reads BREVANE_TOKEN (after the once-per-process .env merge); throws
  // OrchestratorError "BREVANE_TOKEN environment variable is required" when it
  // is missing or empty, before anything else. Then becomes the global
  // orchestrator. `http` and `clock` default to the libcurl client and the real clock.
  explicit OrchestratorService(std::shared_ptr<http::Client> http = nullptr,
                               std::shared_ptr<Clock> clock = nullptr);
  // Stops being the global orchestrator if it still is.
  ~OrchestratorService();
  OrchestratorService(const OrchestratorService&) = delete;
  OrchestratorService& operator=(const OrchestratorService&) = delete;

  // The trimmed PERSON_ID of the autopilot settings; throws when empty.
  std::string get_person_id() const;
  NodeCredentials fetch_primary_node_credentials(const std::string& node_id);
  // `has_image` has no effect; `streaming` is passed on to the model settings.
  std::unique_ptr<llm::ChatModel> create_chat_model(const std::string& node_id, bool streaming = false,
                                                    bool has_image = false);

  // The agent of one chat: the tool-calling executor with the orchestrator's
  // prompt (system line, then the input; the executor keeps the scratchpad).
  // A failing tool ends the run; verbose: each step is printed.
  class AgentExecutor {
   public:
    AgentExecutor(std::shared_ptr<llm::ChatModel> model, std::vector<OrchestratorTool> tools,
                  std::string system_prompt, bool verbose);
    // {"input": ..., "output": answer}; throws OrchestratorError when the
    // model fails, a tool fails, or the step limit is reached.
    Json invoke(const Json& inputs);
    const std::vector<OrchestratorTool>& tools() const { return executor_.tools(); }
    const std::string& system_prompt() const { return system_prompt_; }

   private:
    std::string system_prompt_;
    llm::AgentExecutor executor_;
  };

  // Checks the IDs, sets the chat context and builds model, tools and prompt.
  // `chat_history` and `on_log` are accepted and not used.
  std::unique_ptr<AgentExecutor> create_agent_executor(const std::string& node_id, const std::string& session_id,
                                                       const std::string& person_id,
                                                       std::vector<ChatMessage> messages,
                                                       const std::optional<std::vector<ChatMessage>>& chat_history = std::nullopt,
                                                       LogCallback on_log = nullptr);

  // Runs the agent once on `message` and returns its answer; throws on failure.
  std::string chat(const std::string& node_id, const std::string& message,
                   const std::optional<std::string>& session_id = std::nullopt,
                   const std::optional<std::string>& person_id = std::nullopt,
                   std::optional<std::vector<ChatMessage>> messages = std::nullopt, LogCallback on_log = nullptr);

  // The same run, delivering the answer in 10-character pieces, 0.05 s apart.
  void create_streaming_chat(const std::string& node_id, const std::string& message, TokenCallback on_token,
                             const std::optional<std::string>& session_id,
                             const std::optional<std::string>& person_id,
                             std::optional<std::vector<ChatMessage>> messages,
                             const std::optional<std::vector<ChatMessage>>& chat_history = std::nullopt,
                             LogCallback on_log = nullptr);

  // Test hook: builds chat models from their settings instead of the providers.
  using ModelFactory = std::function<std::unique_ptr<llm::ChatModel>(const llm::ProviderConfig&)>;
  void set_model_factory_for_testing(ModelFactory factory) { model_factory_ = std::move(factory); }

  http::Client& http() const { return *http_; }
  const std::shared_ptr<http::Client>& http_ptr() const { return http_; }
  Clock& clock() const { return *clock_; }

  // GET base_url + path with api_headers and no time limit; throws
  // OrchestratorError on a transport failure.
  http::Response brevane_get(const std::string& path) const;

  http::Fields api_headers;  // Authorization (bare token), Content-Type
  std::string base_url;      // the cloud service's default base URL
  // The chat in progress, read by the tools; replaced by each executor build.
  std::string _current_node_id;
  std::string _current_session_id;
  std::vector<ChatMessage> _current_messages;

 private:
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<Clock> clock_;
  ModelFactory model_factory_;
};

// The orchestrator as the cycle's event execution calls it: builds one
// OrchestratorService (throwing as its construction does) and runs each event's
// chat on it, with PERSON_ID from the settings and a made-up session ID when
// the event has none.
std::unique_ptr<EventOrchestrator> make_event_orchestrator(std::shared_ptr<http::Client> http = nullptr,
                                                           std::shared_ptr<Clock> clock = nullptr);

// The most recently built orchestrator still alive, or nullptr.
OrchestratorService* get_orchestrator();

// The agent's system line.
extern const char* const kAgentSystemPrompt;

// The seven tools, in the order the agent gets them. Each reaches the chat in
// progress only through get_orchestrator().
std::string get_dan_node_instances();
std::string whoami();
std::string node_oracle(const std::string& node_id, const std::string& question,
                        const std::optional<std::string>& task_id = std::nullopt,
                        const std::optional<std::string>& event_id = std::nullopt);
std::string analyze_image(const std::string& question);
std::string list_user_storage_files();
std::string analyze_files(const std::vector<std::string>& file_list, const std::string& prompt);
std::string manage_conversation(const std::string& session_id, const std::string& message);
std::vector<OrchestratorTool> orchestrator_tools();

}  // namespace vt
