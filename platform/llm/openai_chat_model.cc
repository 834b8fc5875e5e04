// OpenAI chat completions and Azure OpenAI: the same body and answer, a
// different URL and key header.
#include <algorithm>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "platform/llm/provider_http.h"

namespace vt::llm::detail {

namespace {
// Content made of text alone goes out as one plain string, and so does a message without parts,
// since all_of is true for an empty range. A single image switches to the array form, which keeps
// the parts in their order.
Json user_content(const Message& m) {
  bool text_only = std::all_of(m.content.begin(), m.content.end(),
                               [](const ContentPart& p) { return p.kind == ContentPart::Kind::kText; });
  if (text_only) return m.text();
  Json parts = Json::array();
  for (const auto& p : m.content) {
    if (p.kind == ContentPart::Kind::kText)
      parts.push_back({{"type", "text"}, {"text", p.text}});
    else
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(p)}}}});
  }
  return parts;
}

// Turns one message into its wire object. System, assistant and tool messages carry only their
// text parts; images are sent for the user role alone.
Json to_wire(const Message& m) {
  switch (m.role) {
    case Role::kSystem:
      return {{"role", "system"}, {"content", m.text()}};
    case Role::kUser:
      return {{"role", "user"}, {"content", user_content(m)}};
    case Role::kAssistant: {
      Json out = {{"role", "assistant"}};
      std::string text = m.text();
      // Null is used only when there are tool calls and no text. An assistant message with neither
      // is sent with an empty string.
      out["content"] = text.empty() && !m.tool_calls.empty() ? Json(nullptr) : Json(text);
      if (!m.tool_calls.empty()) {
        Json calls = Json::array();
        // The API wants arguments as a string holding JSON. Arguments that are already a string
        // are the ones parse_answer could not parse, and they go back unchanged; dump() would
        // quote them a second time.
        for (const auto& c : m.tool_calls)
          calls.push_back({{"id", c.id},
                           {"type", "function"},
                           {"function", {{"name", c.name},
                                         {"arguments", c.arguments.is_string() ? c.arguments.get<std::string>()
                                                                               : c.arguments.dump()}}}});
        out["tool_calls"] = calls;
      }
      return out;
    }
    case Role::kTool:
      return {{"role", "tool"}, {"tool_call_id", m.tool_call_id}, {"content", m.text()}};
  }
  // Reached only by a value outside the enum.
  return Json::object();
}

// Parses one choice's message. A tool call whose arguments are not JSON keeps
// them as a JSON string, so the caller can report it to the model.
bool parse_answer(const Json& body, ChatResult& result) {
  // Returning false marks the whole answer as malformed, and result may then be partly filled.
  if (!body.is_object() || !body.contains("choices") || !body["choices"].is_array() || body["choices"].empty())
    return false;
  // Only the first choice is read, even if extra asked for several.
  const Json& choice = body["choices"][0];
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) return false;
  const Json& msg = choice["message"];
  result.message.role = Role::kAssistant;
  result.message.content.clear();
  // A null content is normal beside tool calls and simply adds no text part.
  if (msg.contains("content") && msg["content"].is_string())
    result.message.content.push_back({ContentPart::Kind::kText, msg["content"].get<std::string>(), "", ""});
  if (msg.contains("tool_calls") && msg["tool_calls"].is_array()) {
    for (const auto& c : msg["tool_calls"]) {
      // One call without a function object rejects the entire answer, so the caller never acts on
      // part of the calls.
      if (!c.is_object() || !c.contains("function") || !c["function"].is_object()) return false;
      const Json& f = c["function"];
      ToolCall call;
      call.id = c.value("id", "");
      call.name = f.value("name", "");
      // Missing arguments, arguments that are not a string and, on the next line, an empty string
      // all count as {}, which suits a tool without parameters. Text cut short, such as {"city":
      // with no value, does not parse and is kept as a string.
      std::string args = f.contains("arguments") && f["arguments"].is_string() ? f["arguments"].get<std::string>()
                                                                               : std::string("{}");
      Json parsed = vt::parse_json(args.empty() ? "{}" : args, false);
      call.arguments = parsed.is_discarded() ? Json(args) : parsed;
      result.message.tool_calls.push_back(std::move(call));
    }
  }
  // The stop reason and usage are optional: without them the answer still counts as good and the
  // fields stay as they were.
  if (choice.contains("finish_reason") && choice["finish_reason"].is_string())
    result.stop_reason = choice["finish_reason"];
  if (body.contains("usage")) result.usage = body["usage"];
  return true;
}

// Serves both services, with azure() as the one switch between them. Its fields are const and it
// remembers nothing between calls, so each invoke must be given the whole conversation.
class OpenAIStyleChatModel : public ChatModel {
 public:
  OpenAIStyleChatModel(ProviderConfig config, std::shared_ptr<http::Client> http, std::shared_ptr<Clock> clock)
      : config_(std::move(config)), http_(std::move(http)), clock_(std::move(clock)) {}

  ChatResult invoke(const std::vector<Message>& messages, const std::vector<ToolSpec>& tools,
                    const ChatOptions& options) override {
    // Without a key the provider can only refuse: say which setting is missing.
    if (config_.api_key.empty())
      return not_sent(label(), azure() ? "no API key for the Azure OpenAI deployment"
                                       : "no API key (set OPENAI_API_KEY in app_config.json or .env)");
    // Azure routes by the deployment in the path; its official client still
    // names the deployment as the model, and so do we.
    Json body = Json::object();
    body["model"] = config_.model;
    Json wire = Json::array();
    for (const auto& m : messages) wire.push_back(to_wire(m));
    body["messages"] = wire;
    // Without tools the field is left out instead of being sent as an empty list.
    if (!tools.empty()) {
      Json list = Json::array();
      for (const auto& t : tools)
        list.push_back({{"type", "function"},
                        {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
      body["tools"] = list;
    }
    // Tests whether a value is present, not what it is: an option of 0.0 beats a configured 0.7.
    // With neither set the field is omitted and the service decides.
    if (auto t = options.temperature ? options.temperature : config_.temperature) body["temperature"] = *t;
    if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
    // Has to follow every field set above, so that extra can override them, and precede req.json,
    // which takes the finished body.
    body = merged_extra(std::move(body), options);

    http::Request req;
    req.method = "POST";
    req.timeout = options.timeout;
    req.max_answer_bytes = http::kModelAnswerLimit;
    if (azure()) {
      // The deployment name is encoded because it becomes a path segment, where a space or slash
      // would change the URL.
      req.url = config_.azure_endpoint + "/openai/deployments/" + http::url_encode(config_.model) +
                "/chat/completions";
      req.query = {{"api-version", config_.azure_api_version}};
      req.header("api-key", config_.api_key);
    } else {
      req.url = config_.base_url + "/chat/completions";
      req.header("Authorization", "Bearer " + config_.api_key);
    }
    req.json(body);

    // parse_answer is handed over as a callback to fill the result from the answer's JSON. The
    // label begins the error texts, which the tests compare word for word.
    return exchange(*http_, req, config_.max_retries, *clock_, label(), label() + " answered with a malformed chat completion",
                    parse_answer);
  }

  std::string provider() const override { return config_.provider; }
  std::string model_name() const override { return config_.model; }

 private:
  bool azure() const { return config_.provider == "azure"; }
  std::string label() const { return azure() ? "Azure OpenAI" : "OpenAI"; }

  const ProviderConfig config_;
  const std::shared_ptr<http::Client> http_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace

// Checks only what is needed to form a request. A missing key is not refused here but reported by
// invoke, so a model can be built before its key is set. Any provider other than "azure" is
// treated as OpenAI.
Result<std::unique_ptr<ChatModel>> make_openai_style(const ProviderConfig& config, std::shared_ptr<http::Client> http,
                                                     std::shared_ptr<Clock> clock) {
  if (config.model.empty())
    return Status::failure(config.provider == "azure" ? "Azure OpenAI needs a deployment name"
                                                      : "OpenAI needs a model name");
  if (config.provider == "azure" && config.azure_endpoint.empty())
    return Status::failure("Azure OpenAI needs an endpoint");
  return std::unique_ptr<ChatModel>(std::make_unique<OpenAIStyleChatModel>(config, std::move(http), std::move(clock)));
}

}  // namespace vt::llm::detail
