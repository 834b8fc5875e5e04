/*
 * Runs chats between a node's language model and a fixed set of tools. A chat fetches the node's
 * record and credentials, turns them into a model configuration, builds an agent executor and
 * returns the text of its result. The tools are free functions that find their orchestrator
 * through process-wide pointers, so a chat holds one mutex for its whole length and registers
 * itself while it runs. The tools also read the current node and messages that
 * create_agent_executor stored, so that call must come before the executor runs.
 */
#include "services/autopilot_service/orchestrator_service.h"
#include "platform/json.h"
#include "platform/json_parse.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>

#include "config/autopilot_config.h"
#include "config/cloud_endpoints.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/value_text.h"
#include "services/autopilot_service/autopilot_node_oracle_service.h"
#include "services/autopilot_service/autopilot_service.h"
#include "services/autopilot_service/supabase_state_service.h"

namespace vt {
namespace {
// The static local is created on first use, so no logger is requested during static initialisation
// of the program.
std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("orchestrator_service");
  return l;
}

// The global orchestrator. A raw pointer: the orchestrator clears it when it
// goes away, so it never dangles.
std::mutex g_orchestrator_mutex;
OrchestratorService* g_orchestrator = nullptr;  // guarded by g_orchestrator_mutex
// The orchestrator whose chat is running, if any. The tools must reach it even
// when another orchestrator was built later (the engine's cycle service builds
// its own after the controller's) or is built while the chat runs.
OrchestratorService* g_chatting = nullptr;  // guarded by g_orchestrator_mutex

// Makes `self` the orchestrator the tools reach for the length of one chat.
// REQUIRES: the chat lock is held, so chats never overlap.
class ChattingScope {
 public:
  // g_orchestrator is set as well, so after the chat the tools keep reaching the orchestrator that
  // chatted last, even if another one was built before the chat began.
  explicit ChattingScope(OrchestratorService* self) {
    std::lock_guard lock(g_orchestrator_mutex);
    g_chatting = self;
    g_orchestrator = self;
  }
  ~ChattingScope() {
    // Just the chat pointer is cleared; g_orchestrator keeps its value, so tools called between
    // chats still find an orchestrator.
    std::lock_guard lock(g_orchestrator_mutex);
    g_chatting = nullptr;
  }
  ChattingScope(const ChattingScope&) = delete;
  ChattingScope& operator=(const ChattingScope&) = delete;
};

// Turns a missing orchestrator into an exception, so the tools can work with a reference. The
// mutex is released before the reference is used, so the orchestrator must outlive the tool call.
OrchestratorService& require_orchestrator() {
  OrchestratorService* o = get_orchestrator();
  if (!o) throw OrchestratorError("Orchestrator not initialized");
  return *o;
}

// A credential value as text: "" when missing or null.
std::string credential(const Json& credentials, const char* key) {
  // Values that are not text come back as their JSON form, so a numeric ID 42 becomes "42". This
  // is also used for plain record fields such as node_ref_id.
  if (!credentials.is_object() || !credentials.contains(key) || credentials[key].is_null()) return "";
  const auto& v = credentials[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// A key that is present but holds an empty text counts as missing, because credential gives "" for
// both.
bool has_all(const Json& credentials, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (credential(credentials, k).empty()) return false;
  return true;
}

// A member of a record, null when missing (also when the record is no object).
Json member(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) ? record[key] : Json(nullptr);
}

// Redirect statuses count as success: 399 passes and 400 does not. A status of 0 or below, where
// no HTTP answer exists, fails.
bool success(const http::Response& r) { return r.status > 0 && r.status < 400; }

// The OpenAI API base (with its version path), as the model layer reads it.
std::string openai_base_url() {
  // An unset variable and an empty one both select the default. Trailing slashes are then
  // stripped, because callers append paths that begin with a slash, such as "/files".
  std::string url = env::get_or("OPENAI_BASE_URL");
  if (url.empty()) url = llm::kOpenAIDefaultBaseUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string person_openai_key(OrchestratorService& o) {
  // The status is not tested here. An error answer without an openai_key member ends in the same
  // "not found" exception as a record that lacks the key. The key is fetched again on every call,
  // so a changed one takes effect at once.
  http::Response r = o.brevane_get("/node-secure-credentials/person/" + http::url_encode(o.get_person_id()));
  auto body = vt::parse_json(r.body, false);
  std::string key = body.is_discarded() ? "" : credential(body, "openai_key");
  if (key.empty()) throw OrchestratorError("OpenAI API key not found in the person's credentials");
  return key;
}

// OpenAI's own error message when it sent one, else the body.
std::string openai_error(const http::Response& r, const std::string& what) {
  // A body that is no JSON, or whose error member has another shape, is reported whole, so the
  // reader of the exception still sees what the server said.
  auto body = vt::parse_json(r.body, false);
  std::string message = r.body;
  if (!body.is_discarded() && body.is_object() && body.contains("error") && body["error"].is_object() &&
      body["error"].contains("message") && body["error"]["message"].is_string())
    message = body["error"]["message"].get<std::string>();
  return what + " failed with status " + std::to_string(r.status) + ": " + message;
}

}  // namespace

// Only transport failures throw. An answer with an HTTP error status is returned as it is, and the
// caller must check it with success or an equivalent test.
http::Response send_or_throw(http::Client& client, const http::Request& request) {
  http::Response r = client.send(request);
  if (r.is_timeout())
    throw OrchestratorError("Request to " + request.url + " timed out: " + r.error_message);
  if (!r.transport_ok()) throw OrchestratorError("Request to " + request.url + " failed: " + r.error_message);
  return r;
}

// Picks the provider by searching the host text for a name, case-sensitively. Azure is tested
// first because a host such as "Azure OpenAI" contains both names and must take the Azure branch.
// A host that matches none of the three throws.
llm::ProviderConfig chat_model_config(const std::string& container_host, const Json& credentials,
                                      const Json& node_details) {
  llm::ProviderConfig config;
  config.temperature = 0.7;
  if (container_host.find("Azure") != std::string::npos) {
    if (!has_all(credentials, {"azure_api_key", "azure_deployment_name", "azure_endpoint"}))
      throw OrchestratorError("Azure credentials are required");
    config.provider = "azure";
    config.api_key = credential(credentials, "azure_api_key");
    config.model = credential(credentials, "azure_deployment_name");
    config.azure_endpoint = credential(credentials, "azure_endpoint");
    // The version is the one optional Azure value: has_all above does not ask for it, and an empty
    // one gets the default.
    config.azure_api_version = credential(credentials, "azure_api_version");
    if (config.azure_api_version.empty()) config.azure_api_version = "2023-05-15";
    // Azure returns early because its model is the deployment name from the credentials. The other
    // providers fall through to model_name from the node record.
    return config;
  }
  if (container_host.find("OpenAI") != std::string::npos) {
    if (!has_all(credentials, {"openai_key"})) throw OrchestratorError("OpenAI API key is required");
    config.provider = "openai";
    config.api_key = credential(credentials, "openai_key");
  } else if (container_host.find("Anthropic") != std::string::npos) {
    if (!has_all(credentials, {"anthropic_key"})) throw OrchestratorError("Anthropic API key is required");
    config.provider = "anthropic";
    config.api_key = credential(credentials, "anthropic_key");
  } else {
    throw OrchestratorError("Unsupported container host: " + container_host);
  }
  // A record without model_name leaves the model empty here; no exception is thrown at this point.
  config.model = credential(node_details, "model_name");
  return config;
}

// ---------------------------------------------------------------------------
// OrchestratorService

OrchestratorService::OrchestratorService(std::shared_ptr<http::Client> http, std::shared_ptr<Clock> clock)
    : http_(http ? std::move(http) : http::default_client()), clock_(clock ? std::move(clock) : real_clock()) {
  // The merge must come before the token is read, so that a value it brings into the environment
  // is found.
  env::merge_dotenv_once();
  std::string token = env::get_or("BREVANE_TOKEN");
  if (token.empty()) throw OrchestratorError("BREVANE_TOKEN environment variable is required");
  // The token is sent exactly as configured, without the "Bearer " prefix that the OpenAI requests
  // in this file add.
  api_headers = {{"Authorization", token}, {"Content-Type", "application/json"}};
  // The service's default base URL, not the configured BREVANE_BASE_URL.
  base_url = endpoints::brevane_default_base_url();
  // Registration is the last step, so a constructor that throws for a missing token leaves the
  // previous orchestrator in place. Otherwise the newest one built replaces it.
  std::lock_guard lock(g_orchestrator_mutex);
  g_orchestrator = this;
}

// Each pointer is cleared only if it still names this object. Destroying an older orchestrator
// therefore leaves a newer one registered.
OrchestratorService::~OrchestratorService() {
  std::lock_guard lock(g_orchestrator_mutex);
  if (g_orchestrator == this) g_orchestrator = nullptr;
  if (g_chatting == this) g_chatting = nullptr;
}

// The running chat's orchestrator takes precedence, so building another one in mid-chat does not
// redirect the tools. The lock covers reading the pointer, not its later use.
OrchestratorService* get_orchestrator() {
  std::lock_guard lock(g_orchestrator_mutex);
  return g_chatting ? g_chatting : g_orchestrator;
}

// The path is appended unchanged, so it must begin with a slash and its variable parts must
// already be URL-encoded. Transport failures throw, while HTTP error statuses are left to the
// caller.
http::Response OrchestratorService::brevane_get(const std::string& path) const {
  http::Request request;
  request.url = base_url + path;
  request.headers = api_headers;
  request.timeout = std::chrono::milliseconds(0);  // no time limit
  return send_or_throw(*http_, request);
}

// The configured ID is read again on each call, so a later change is picked up. One made of blanks
// alone is trimmed to nothing and throws like a missing one.
std::string OrchestratorService::get_person_id() const {
  std::string person_id = text::trim(AutopilotConfig::PERSON_ID);
  if (person_id.empty()) throw OrchestratorError("PERSON_ID is required - please run autopilot to set it");
  return person_id;
}

// Takes two requests in a fixed order: the node record supplies node_ref_id, and that value, not
// node_id, addresses the credentials. Both fields are checked before the second request is sent.
NodeCredentials OrchestratorService::fetch_primary_node_credentials(const std::string& node_id) {
  try {
    http::Response node = brevane_get("/dan-node-instance/" + http::url_encode(node_id));
    if (!success(node)) throw OrchestratorError("Failed to get node details");
    auto record = vt::parse_json(node.body, false);
    if (record.is_discarded() || !record.is_object()) throw OrchestratorError("Failed to get node details");
    std::string node_ref_id = credential(record, "node_ref_id");
    std::string container_host = credential(record, "container_host");
    if (node_ref_id.empty()) throw OrchestratorError("Node record has no node_ref_id");
    if (container_host.empty()) throw OrchestratorError("Node record has no container_host");

    http::Response creds = brevane_get("/node-secure-credentials/node/" + http::url_encode(node_ref_id));
    if (!success(creds)) throw OrchestratorError("Failed to get node credentials");
    auto credentials = vt::parse_json(creds.body, false);
    if (credentials.is_discarded()) throw OrchestratorError("Failed to get node credentials");
    return NodeCredentials{container_host, std::move(credentials), std::move(record)};
  } catch (const std::exception& e) {
    // The bare rethrow keeps the original exception type and message; this block only adds the log
    // line.
    logger()->error("Error fetching node credentials: {}", e.what());
    throw;
  }
}

// Resolves the node to a provider configuration and builds the model from it. The node and its
// credentials are fetched even when a model factory is set, because the factory receives the
// finished configuration.
std::unique_ptr<llm::ChatModel> OrchestratorService::create_chat_model(const std::string& node_id, bool streaming,
                                                                       bool has_image) {
  (void)has_image;
  (void)streaming;  // our model clients answer whole replies; the executor asks for none
  NodeCredentials node = fetch_primary_node_credentials(node_id);
  llm::ProviderConfig config = chat_model_config(node.container_host, node.credentials, node.node_details);
  if (model_factory_) {
    // A factory that returns null is an error. There is no fallback to the built-in model, so a
    // replaced factory never leads to a real one by accident.
    if (auto model = model_factory_(config)) return model;
    throw OrchestratorError("Could not build the chat model");
  }
  auto model = llm::make_chat_model(config, http_);
  if (!model) throw OrchestratorError(model.error());
  return std::move(model).value();
}

// ---------------------------------------------------------------------------
// The agent

// A standard tool-calling agent prompt, built in: this system line, then the
// (unused) chat history, the human input and the scratchpad of tool calls and
// results, which the executor keeps as the conversation with the model.
const char* const kAgentSystemPrompt = "You are a helpful assistant.";

namespace {

// Tells the steps apart by the message itself: a tool message is an answer, a message with tool
// calls is a request, and one without calls is taken as the final reply. Long texts are cut to 300
// characters for printing only.
void print_step(const llm::Message& message) {
  if (message.role == llm::Role::kTool) {
    print_line("📎 " + message.tool_name + " answered: " + text::first_chars(message.text(), 300));
    return;
  }
  for (const auto& call : message.tool_calls)
    print_line("🔧 Invoking " + call.name + " with " + ascii_json_dump(Json(call.arguments)));
  if (message.tool_calls.empty()) print_line("✅ Agent finished: " + text::first_chars(message.text(), 300));
}

llm::AgentOptions agent_options(bool verbose) {
  llm::AgentOptions options;
  // Caps the run at 15 steps. Reaching the cap is not a normal end: AgentExecutor::invoke turns it
  // into an exception.
  options.max_steps = 15;
  options.tool_errors = llm::ToolErrorPolicy::kAbort;
  if (verbose) options.on_message = print_step;
  return options;
}

}  // namespace

OrchestratorService::AgentExecutor::AgentExecutor(std::shared_ptr<llm::ChatModel> model,
                                                  std::vector<OrchestratorTool> tools, std::string system_prompt,
                                                  bool verbose)
    : system_prompt_(std::move(system_prompt)),
      executor_(std::move(model), std::move(tools), agent_options(verbose)) {}

// Each call starts a new conversation from the system prompt and one user message, so nothing
// carries over from an earlier invoke on the same executor.
Json OrchestratorService::AgentExecutor::invoke(const Json& inputs) {
  // A missing input, or one that is not text, becomes an empty user message instead of an error.
  std::string input = inputs.contains("input") && inputs["input"].is_string() ? inputs["input"].get<std::string>() : "";
  llm::AgentResult result = executor_.run({llm::Message::system(system_prompt_), llm::Message::user(input)});
  if (!result.ok) throw OrchestratorError(result.error);
  // An answer cut off by the step limit is no answer: report it as a failure.
  if (result.stopped_by_step_limit) throw OrchestratorError(result.output);
  Json out;
  out["input"] = input;
  // output_text looks for this member, so the name must stay the same in both places.
  out["output"] = result.output;
  return out;
}

// Stores the chat's context in the orchestrator, then builds the model and tools. The messages
// reach the tools through _current_messages, while the model's conversation is put together in
// AgentExecutor::invoke.
std::unique_ptr<OrchestratorService::AgentExecutor> OrchestratorService::create_agent_executor(
    const std::string& node_id, const std::string& session_id, const std::string& person_id,
    std::vector<ChatMessage> messages, const std::optional<std::vector<ChatMessage>>& chat_history,
    LogCallback on_log) {
  (void)chat_history;
  (void)on_log;
  // All three IDs are checked before any member is assigned, so a rejected call leaves the
  // previous context untouched. A failure while building the model comes later and leaves the new
  // context set.
  if (node_id.empty()) throw OrchestratorError("Node ID is required");
  if (person_id.empty()) throw OrchestratorError("Person ID is required");
  if (session_id.empty()) throw OrchestratorError("Session ID is required");
  _current_node_id = node_id;
  _current_session_id = session_id;
  _current_messages = std::move(messages);
  auto model = create_chat_model(node_id, false);
  // The final argument turns on verbose mode, so print_step is called for the run's messages.
  return std::make_unique<AgentExecutor>(std::move(model), orchestrator_tools(), kAgentSystemPrompt, true);
}

namespace {

// The tools find the chat in progress through the one global orchestrator, so
// chats take turns process-wide.
std::mutex& chat_mutex() {
  // A plain mutex is not recursive, so code that runs inside a chat, a tool included, must not
  // start another chat on the same thread.
  static std::mutex m;
  return m;
}

std::string new_session_id() {
  static std::mutex m;
  static std::mt19937_64 generator{std::random_device{}()};
  // The generator is shared by all callers and changes with each draw, so drawing needs the lock.
  std::lock_guard lock(m);
  // Eight hexadecimal digits and the closing zero byte. The mask below keeps 32 bits, which fill
  // at most eight digits; a draw of 255 gives "session_000000ff".
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(generator() & 0xFFFFFFFFu));
  return std::string("session_") + digits;
}

// Prefers the output member. An object without one is returned whole as JSON text, and so is an
// output that is not text, so the caller gets a string in every case.
std::string output_text(const Json& result) {
  if (result.is_object()) {
    if (!result.contains("output")) return ascii_json_dump(result);
    const auto& out = result["output"];
    return out.is_string() ? out.get<std::string>() : ascii_json_dump(out);
  }
  return result.is_string() ? result.get<std::string>() : ascii_json_dump(result);
}

}  // namespace

// Runs one exchange to its end and returns the reply. Errors from the setup, the model or the step
// limit reach the caller as exceptions, and both guards are released on that path too.
std::string OrchestratorService::chat(const std::string& node_id, const std::string& message,
                                      const std::optional<std::string>& session_id,
                                      const std::optional<std::string>& person_id,
                                      std::optional<std::vector<ChatMessage>> messages, LogCallback on_log) {
  std::lock_guard lock(chat_mutex());
  // Declared after the lock and so destroyed before it. The chat pointer is cleared while the
  // mutex is still held; in the other order, this chat could clear the pointer the next one had
  // just set.
  ChattingScope chatting(this);
  // An empty person or session text is treated like an absent one: the person then comes from the
  // configuration, and the session gets a random ID.
  std::string person = person_id && !person_id->empty() ? *person_id : get_person_id();
  std::string session = session_id && !session_id->empty() ? *session_id : new_session_id();
  std::vector<ChatMessage> history = messages ? std::move(*messages) : std::vector<ChatMessage>{};
  history.push_back({"user", message, std::nullopt});
  auto executor = create_agent_executor(node_id, session, person, std::move(history), std::nullopt, on_log);
  Json inputs;
  inputs["input"] = message;
  return output_text(executor->invoke(inputs));
}

// Runs the agent to its end first and then hands out the finished reply in pieces. Unlike chat, it
// fills in no session or person, so leaving either out makes create_agent_executor throw. The chat
// lock stays held until the last piece is out, so other chats wait.
void OrchestratorService::create_streaming_chat(const std::string& node_id, const std::string& message,
                                                TokenCallback on_token, const std::optional<std::string>& session_id,
                                                const std::optional<std::string>& person_id,
                                                std::optional<std::vector<ChatMessage>> messages,
                                                const std::optional<std::vector<ChatMessage>>& chat_history,
                                                LogCallback on_log) {
  std::lock_guard lock(chat_mutex());
  ChattingScope chatting(this);
  // Built before the try block, so a setup failure reaches the caller without an error line
  // through on_log.
  auto executor = create_agent_executor(node_id, session_id.value_or(""), person_id.value_or(""),
                                        messages ? std::move(*messages) : std::vector<ChatMessage>{}, chat_history,
                                        on_log);
  try {
    if (on_log) on_log("🔄 Starting streaming conversation with message: " + message);
    Json inputs;
    inputs["input"] = message;
    std::string output = output_text(executor->invoke(inputs));
    // Counts characters, not bytes, so a multi-byte character is not split. A reply of 25
    // characters goes out as 10, 10 and 5: at start 10 the rest is the last 15 characters, and its
    // first 10 are sent. An empty reply sends nothing.
    for (size_t start = 0, total = text::char_count(output); start < total; start += 10) {
      std::string rest = text::last_chars(output, total - start);
      if (on_token) on_token(text::first_chars(rest, 10));
      // The pause follows every piece, the last one included, so the 25 characters above take 150
      // ms. It goes through clock_, so an injected clock decides how long it really lasts.
      clock_->sleep_for(std::chrono::milliseconds(50));
    }
    if (on_log) on_log("✅ Streaming completed successfully");
  } catch (const std::exception& e) {
    // The callback gets the error as text and the caller still gets the exception, so a caller
    // using both sees the failure twice.
    if (on_log) on_log(std::string("❌ Streaming error: ") + e.what());
    throw;
  }
}

namespace {

// Gives event execution a narrow chat interface over an orchestrator of its own. Constructing it
// has the effects of that constructor: it registers the new orchestrator globally and throws when
// the token is missing.
class OrchestratorEventAdapter : public EventOrchestrator {
 public:
  OrchestratorEventAdapter(std::shared_ptr<http::Client> http, std::shared_ptr<Clock> clock)
      : service_(std::move(http), std::move(clock)) {}

  std::string chat(const std::string& node_id, const std::string& message,
                   const std::optional<std::string>& session_id,
                   const std::function<void(const std::string&)>& on_log) override {
    // No person is passed, so chat reads the configured PERSON_ID for each event, and no earlier
    // messages are supplied.
    return service_.chat(node_id, message, session_id, std::nullopt, std::nullopt, on_log);
  }

 private:
  OrchestratorService service_;
};

}  // namespace

std::unique_ptr<EventOrchestrator> make_event_orchestrator(std::shared_ptr<http::Client> http,
                                                           std::shared_ptr<Clock> clock) {
  return std::make_unique<OrchestratorEventAdapter>(std::move(http), std::move(clock));
}

// ---------------------------------------------------------------------------
// The tools

std::string get_dan_node_instances() {
  // Failures are logged and rethrown unchanged, so the code running the tool sees the original
  // exception.
  try {
    OrchestratorService& o = require_orchestrator();
    std::string person_id = o.get_person_id();
    logger()->info("Getting node instances for person: {}", person_id);
    http::Response r = o.brevane_get("/dan-node-instance/owner/" + http::url_encode(person_id));
    if (!success(r)) throw OrchestratorError("Failed to get node instances");
    auto records = vt::parse_json(r.body, false);
    if (records.is_discarded() || !records.is_array())
      throw OrchestratorError("Failed to get node instances: the answer is not a list");
    // Starts as an explicit array, so a person without nodes gives "[]" and not "null".
    Json out = Json::array();
    for (const auto& record : records) {
      Json node;
      // The record's node_instance_id is renamed to node_id, the argument name node_oracle
      // expects, so the model can copy it over. Fields a record lacks appear as null.
      node["node_id"] = member(record, "node_instance_id");
      node["name"] = member(record, "node_name");
      node["description"] = member(record, "node_desc");
      node["model_name"] = member(record, "model_name");
      node["server_pod_id"] = member(record, "server_pod_id");
      out.push_back(std::move(node));
    }
    return ascii_json_dump(out);
  } catch (const std::exception& e) {
    logger()->error("Error getting node instances: {}", e.what());
    throw;
  }
}

std::string whoami() {
  try {
    OrchestratorService& o = require_orchestrator();
    // Before the first chat there is no node to describe. That gives a plain sentence the model
    // can read, not an exception.
    if (o._current_node_id.empty()) return "No current node context available";
    http::Response r = o.brevane_get("/dan-node-instance/" + http::url_encode(o._current_node_id));
    if (!success(r)) throw OrchestratorError("Failed to get node details");
    auto record = vt::parse_json(r.body, false);
    if (record.is_discarded()) throw OrchestratorError("Failed to get node details");
    Json out;
    // Only these four members are copied out, so the rest of the node record does not enter the
    // model's conversation. A missing one shows as null.
    for (const char* key : {"model_name", "container_host", "system_message", "node_desc"})
      out[key] = member(record, key);
    return ascii_json_dump(out);
  } catch (const std::exception& e) {
    logger()->error("Error getting node identity: {}", e.what());
    throw;
  }
}

// Looks up the target node's pod and passes the question on to the oracle service. The two
// argument checks and the orchestrator lookup stand outside the try block, so their
// OrchestratorError is neither logged here nor turned into a runtime error.
std::string node_oracle(const std::string& node_id, const std::string& question,
                        const std::optional<std::string>& task_id, const std::optional<std::string>& event_id) {
  if (text::trim(node_id).empty()) throw OrchestratorError("node_id is required and cannot be empty");
  if (text::trim(question).empty()) throw OrchestratorError("question is required and cannot be empty");
  OrchestratorService& o = require_orchestrator();
  logger()->info("Calling node_oracle with node_id: {}, question: {}...", node_id, text::first_chars(question, 100));
  try {
    http::Response r = o.brevane_get("/dan-node-instance/" + http::url_encode(node_id));
    if (!success(r)) throw OrchestratorError("Failed to get node details");
    auto record = vt::parse_json(r.body, false);
    // Stays empty when the record cannot be read or has no pod. That is not an error here; the
    // oracle service is given the empty value.
    std::optional<std::string> server_pod_id;
    if (!record.is_discarded() && record.is_object() && record.contains("server_pod_id") &&
        !record["server_pod_id"].is_null()) {
      const auto& pod = record["server_pod_id"];
      server_pod_id = pod.is_string() ? pod.get<std::string>() : pod.dump();
    }
    AutopilotNodeOracleService oracle(o);
    return oracle.handle_request(node_id, question, server_pod_id, task_id, event_id);
  } catch (const NodeOracleValidationError& e) {
    // The two oracle error types are caught ahead of the general handler, so they pass through
    // with their type and message intact.
    logger()->error("NODE_ORACLE Validation Error: {}", e.what());
    throw;
  } catch (const NodeOracleRuntimeError& e) {
    logger()->error("NODE_ORACLE Runtime Error: {}", e.what());
    throw;
  } catch (const std::exception& e) {
    logger()->error("NODE_ORACLE Unexpected Error: {}", e.what());
    // Anything else is wrapped. A failed node lookup, for example, arrives as "Unexpected error in
    // node_oracle: Failed to get node details".
    throw NodeOracleRuntimeError(std::string("Unexpected error in node_oracle: ") + e.what());
  }
}

// Does no image analysis itself: it checks that an image is there and answers with a sentence that
// sends the model on to node_oracle.
std::string analyze_image(const std::string& question) {
  OrchestratorService& o = require_orchestrator();
  const auto& messages = o._current_messages;
  // Only the last stored message is considered, so an image earlier in the conversation does not
  // count.
  if (messages.empty() || !messages.back().image || messages.back().image->empty())
    return "I apologize, but I don't see any image in our current conversation. Please provide an image if "
           "you'd like me to analyze one.";
  logger()->info("Analyzing image with question: {}", question);
  return "Image analysis requested for: " + question +
         ". Please use node_oracle with a vision-capable model for detailed image analysis.";
}

// Collects the pages of the file list into one array. An error on a later page throws and discards
// the pages already read, so the caller never gets a partial list from a failed request.
std::string list_user_storage_files() {
  OrchestratorService& o = require_orchestrator();
  std::string key = person_openai_key(o);
  Json out = Json::array();
  std::string after;
  // Follow the list's pages; a bound keeps a misbehaving server from looping.
  for (int page = 0; page < 1000; ++page) {
    http::Request request;
    request.url = openai_base_url() + "/files";
    request.header("Authorization", "Bearer " + key);
    // The first request carries no cursor; later ones continue after the last ID of the page
    // before.
    if (!after.empty()) request.query = {{"after", after}};
    request.timeout = std::chrono::milliseconds(0);
    http::Response r = send_or_throw(o.http(), request);
    if (!success(r)) throw OrchestratorError(openai_error(r, "Listing the stored files"));
    auto body = vt::parse_json(r.body, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("data") || !body["data"].is_array())
      throw OrchestratorError("Listing the stored files gave an answer that is not a file list");
    for (const auto& file : body["data"]) {
      Json f;
      // A fixed selection with null for whatever an entry lacks, so every file in the result has
      // the same members.
      for (const char* k : {"id", "filename", "bytes", "created_at", "purpose", "status"}) f[k] = member(file, k);
      out.push_back(std::move(f));
    }
    // Comparing with true also handles a member of another type: a text or a number counts as no
    // more pages.
    bool has_more = body.contains("has_more") && body["has_more"] == true;
    if (!has_more || body["data"].empty()) break;
    auto last = member(body["data"].back(), "id");
    // The ID is the cursor for the next page. Without a text there, the next request could not
    // move on, so the list ends with what was gathered.
    if (!last.is_string()) break;
    after = last.get<std::string>();
  }
  return ascii_json_dump(out);
}

// Sends a single user message that holds one part per file in the given order and the prompt last:
// two file IDs give three parts. It uses the same person's key as list_user_storage_files, so the
// IDs that tool lists belong to the same account.
std::string analyze_files(const std::vector<std::string>& file_list, const std::string& prompt) {
  OrchestratorService& o = require_orchestrator();
  std::string key = person_openai_key(o);
  Json content = Json::array();
  for (const auto& id : file_list) content.push_back({{"type", "file"}, {"file", {{"file_id", id}}}});
  content.push_back({{"type", "text"}, {"text", prompt}});
  Json body;
  body["model"] = "o3";
  body["temperature"] = 1;
  body["messages"] = Json::array({{{"role", "user"}, {"content", content}}});

  http::Request request;
  request.method = "POST";
  request.url = openai_base_url() + "/chat/completions";
  request.header("Authorization", "Bearer " + key);
  request.max_answer_bytes = http::kModelAnswerLimit;
  request.json(body);
  // Zero means no time limit, as in brevane_get, so a long analysis is not cut off, and the
  // calling thread waits for as long as it takes.
  request.timeout = std::chrono::milliseconds(0);
  http::Response r = send_or_throw(o.http(), request);
  if (!success(r)) throw OrchestratorError(openai_error(r, "The file analysis"));
  auto answer = vt::parse_json(r.body, false);
  if (answer.is_discarded() || !answer.contains("choices") || !answer["choices"].is_array() ||
      answer["choices"].empty())
    throw OrchestratorError("The file analysis gave an answer without choices");
  // Only the first choice is read. A choice without a message falls back to an empty object, and
  // content that is missing or not text then gives an empty answer, not an exception.
  const auto& message = answer["choices"][0].value("message", Json::object());
  return message.contains("content") && message["content"].is_string() ? message["content"].get<std::string>() : "";
}

// Reports every failure as a returned text, including exceptions caught at the end, so the model
// can read the reason and carry on. The other tools that make requests throw instead.
std::string manage_conversation(const std::string& session_id, const std::string& message) {
  try {
    if (session_id.empty())
      return "Error: No session ID provided. This tool requires a valid chat session ID from the task context.";
    if (text::trim(message).empty()) return "Error: Message content cannot be empty";
    OrchestratorService& o = require_orchestrator();
    // The store is built anew from the environment for each call and shares the orchestrator's
    // HTTP client.
    SupabaseStateService store = SupabaseStateService::from_environment(o.http_ptr());
    if (!store.enabled()) return "Error: Supabase service is not available or not configured";
    // The stored text is trimmed, while the confirmation below quotes the message as it was given.
    if (!store.create_conversation_message(session_id, text::trim(message)))
      return "❌ Failed to add message to conversation session " + session_id;
    std::string shown = text::first_chars(message, 100);
    // The dots appear only when something was cut: 100 characters are shown whole, 101 are shown
    // as 100 and "...".
    if (text::char_count(message) > 100) shown += "...";
    return "✅ Added message to conversation session " + session_id + ": " + shown;
  } catch (const std::exception& e) {
    logger()->error("Conversation Management Error: {}", e.what());
    return std::string("Error managing conversation: ") + e.what();
  }
}

namespace {

Json string_property() { return {{"type", "string"}}; }

Json schema(Json properties, std::vector<std::string> required) {
  Json s;
  s["type"] = "object";
  // Tools without arguments pass null, which must become an empty object because "properties" has
  // to be an object in JSON Schema.
  s["properties"] = properties.is_null() ? Json::object() : std::move(properties);
  // Left out when no argument is mandatory, so the schema carries no empty list.
  if (!required.empty()) s["required"] = required;
  return s;
}

// An argument that must be a text; `optional` ones may be missing or null.
std::optional<std::string> text_argument(const Json& args, const std::string& tool, const char* name, bool optional) {
  // Arguments come from the model and may not follow the schema, so their shape is checked again
  // here. The tool and argument names go into each message to show what was wrong.
  if (!args.is_object()) throw OrchestratorError("Invalid arguments for " + tool + ": expected a JSON object");
  // An explicit null is treated like a missing argument, in line with the schemas that allow null
  // and use it as the default.
  if (!args.contains(name) || args[name].is_null()) {
    if (optional) return std::nullopt;
    throw OrchestratorError("Invalid arguments for " + tool + ": " + name + " is required");
  }
  if (!args[name].is_string()) throw OrchestratorError("Invalid arguments for " + tool + ": " + name + " must be a text");
  return args[name].get<std::string>();
}

std::string required_text(const Json& args, const std::string& tool, const char* name) {
  // With optional false, text_argument throws where it would otherwise return nothing, so the
  // dereference has a value.
  return *text_argument(args, tool, name, false);
}

OrchestratorTool make_tool(const char* name, std::string description, Json parameters,
                           std::function<std::string(const Json&)> run) {
  OrchestratorTool t;
  t.spec.name = name;
  t.spec.description = std::move(description);
  t.spec.parameters = vt::parse_json(parameters.dump());
  t.run = std::move(run);
  return t;
}

}  // namespace

// Pairs each tool's name, description and argument schema with a function that unpacks the JSON
// arguments. The lambdas capture nothing and the tools look up the orchestrator when called, so
// the list is not tied to the object that asked for it. The argument names in a schema must match
// those its lambda reads.
std::vector<OrchestratorTool> orchestrator_tools() {
  std::vector<OrchestratorTool> tools;
  tools.push_back(make_tool(
      "get_dan_node_instances",
      "Get the list of the user's dan node instances. Returns a list of nodes with their name, description, and "
      "ID. Use this to find the appropriate node instance ID for interacting with NODE_ORACLE.",
      schema(nullptr, {}), [](const Json&) { return get_dan_node_instances(); }));
  tools.push_back(make_tool(
      "whoami",
      "Use this tool to get information about your identity and capabilities. Returns your model name, container "
      "host, system message, and description.",
      schema(nullptr, {}), [](const Json&) { return whoami(); }));
  tools.push_back(make_tool(
      "node_oracle",
      "Use this tool when you need specialized knowledge or capabilities that you don't have. \n"
      "First call get_dan_node_instances to get available nodes, then choose the most appropriate one.\n"
      "Input should be JSON: {\"node_id\": \"node_instance_id\", \"question\": \"question\"}",
      schema({{"node_id", string_property()},
              {"question", string_property()},
              {"task_id", {{"type", {"string", "null"}}, {"default", nullptr}}},
              {"event_id", {{"type", {"string", "null"}}, {"default", nullptr}}}},
             {"node_id", "question"}),
      [](const Json& a) {
        const std::string tool = "node_oracle";
        // C++ leaves the order of these four checks open, so when several arguments are wrong,
        // which of them the error names is not fixed.
        return node_oracle(required_text(a, tool, "node_id"), required_text(a, tool, "question"),
                           text_argument(a, tool, "task_id", true), text_argument(a, tool, "event_id", true));
      }));
  tools.push_back(make_tool(
      "analyze_image",
      "Use this tool ONLY when there is an image in the current conversation that needs to be analyzed. \n"
      "Before using this tool, check if the user's message contains an image.",
      schema({{"question", string_property()}}, {"question"}),
      [](const Json& a) { return analyze_image(required_text(a, "analyze_image", "question")); }));
  tools.push_back(make_tool(
      "list_user_storage_files",
      "Use this tool to list the files in the user's storage. Returns a list of files with their name, size, and "
      "last modified date.",
      schema(nullptr, {}), [](const Json&) { return list_user_storage_files(); }));
  tools.push_back(make_tool(
      "analyze_files",
      "Use this tool to analyze a file. Input should be JSON: {\"file_list\": [\"file_id1\", \"file_id2\"], "
      "\"prompt\": \"prompt\"}.\n"
      "The file_list is a list of file IDs to analyze. The prompt is a prompt to analyze the files. You can use the "
      "list_user_storage_files tool to get the file IDs.",
      schema({{"file_list", {{"type", "array"}, {"items", string_property()}}}, {"prompt", string_property()}},
             {"file_list", "prompt"}),
      [](const Json& a) {
        const std::string tool = "analyze_files";
        // text_argument handles single texts only, so the list is checked by hand.
        if (!a.is_object() || !a.contains("file_list") || !a["file_list"].is_array())
          throw OrchestratorError("Invalid arguments for " + tool + ": file_list must be a list of texts");
        std::vector<std::string> files;
        for (const auto& f : a["file_list"]) {
          // One entry that is not text rejects the whole call before any request is sent. An empty
          // list passes, and the prompt then goes out alone.
          if (!f.is_string())
            throw OrchestratorError("Invalid arguments for " + tool + ": file_list must be a list of texts");
          files.push_back(f.get<std::string>());
        }
        return analyze_files(files, required_text(a, tool, "prompt"));
      }));
  tools.push_back(make_tool(
      "manage_conversation",
      "Add a new message to the autopilot chat conversation system.\n\nArgs:\n"
      "    session_id: The chat session ID from the task context\n"
      "    message: The message content to add\n\nReturns:\n"
      "    str: Success message or error description",
      schema({{"session_id", string_property()}, {"message", string_property()}}, {"session_id", "message"}),
      [](const Json& a) {
        const std::string tool = "manage_conversation";
        // An argument that is missing or not text throws here, before manage_conversation runs.
        // Only empty or blank values reach its own text replies.
        return manage_conversation(required_text(a, tool, "session_id"), required_text(a, tool, "message"));
      }));
  return tools;
}

}  // namespace vt
