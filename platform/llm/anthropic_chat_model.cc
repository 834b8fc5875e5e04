// Anthropic messages, directly or through AWS Bedrock's InvokeModel (the same
// body without `model`, with `anthropic_version`, signed with SigV4).

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/llm/aws_sigv4.h"
#include "platform/llm/provider_http.h"

namespace vt::llm::detail {

namespace {
// Turns a provider-neutral conversation into one HTTP request and the JSON reply back into a
// ChatResult. The factory checks the model name and builds the chat model, whose invoke checks the
// credentials, folds the messages into alternating turns, adds tools and options, and picks the
// URL and authentication by provider. It then hands the request to exchange together with
// parse_answer, which reads the reply body. An instance keeps only its configuration, HTTP client
// and clock; the request and result are local to each call.
constexpr int kDefaultMaxTokens = 4096;
constexpr const char* kAnthropicVersion = "2023-06-01";
constexpr const char* kBedrockAnthropicVersion = "bedrock-2023-05-31";

// Empty text parts are left out, so a message without text or images gives an empty array, which
// append_turn then drops.
Json content_blocks(const Message& m) {
  Json blocks = Json::array();
  for (const auto& p : m.content) {
    if (p.kind == ContentPart::Kind::kText) {
      if (!p.text.empty()) blocks.push_back({{"type", "text"}, {"text", p.text}});
    } else {
      blocks.push_back({{"type", "image"},
                        {"source", {{"type", "base64"}, {"media_type", p.media_type}, {"data", p.data_base64}}}});
    }
  }
  return blocks;
}

// The service wants user and assistant turns to alternate and tool results
// inside a user turn, so neighbouring messages of one side are merged.
void append_turn(Json& messages, const std::string& role, Json blocks) {
  // Dropping an empty turn also lets its neighbours meet: user, empty assistant, user becomes a
  // single user turn.
  if (blocks.empty()) return;
  if (!messages.empty() && messages.back()["role"] == role) {
    for (auto& b : blocks) messages.back()["content"].push_back(std::move(b));
    return;
  }
  messages.push_back({{"role", role}, {"content", std::move(blocks)}});
}

// Returns false when `content` is not an array or holds a non-object block. Block types other than
// text and tool_use are skipped without failing the answer.
bool parse_answer(const Json& body, ChatResult& result) {
  if (!body.is_object() || !body.contains("content") || !body["content"].is_array()) return false;
  result.message.role = Role::kAssistant;
  result.message.content.clear();
  std::string text;
  for (const auto& b : body["content"]) {
    if (!b.is_object()) return false;
    std::string type = b.value("type", "");
    if (type == "text" && b.contains("text") && b["text"].is_string()) {
      // Text from separate blocks is joined with no separator, and its position relative to the
      // tool calls is not kept: "Let me", a tool_use, " check" gives the text "Let me check" and
      // one call.
      text += b["text"].get<std::string>();
    } else if (type == "tool_use") {
      ToolCall call;
      call.id = b.value("id", "");
      call.name = b.value("name", "");
      call.arguments = b.contains("input") ? b["input"] : Json::object();
      result.message.tool_calls.push_back(std::move(call));
    }
  }
  // An answer with neither text nor tool calls still gets one empty text part, so the content is
  // empty only when there are tool calls.
  if (!text.empty() || result.message.tool_calls.empty())
    result.message.content.push_back({ContentPart::Kind::kText, text, "", ""});
  if (body.contains("stop_reason") && body["stop_reason"].is_string()) result.stop_reason = body["stop_reason"];
  if (body.contains("usage")) result.usage = body["usage"];
  return true;
}

class AnthropicStyleChatModel : public ChatModel {
 public:
  AnthropicStyleChatModel(ProviderConfig config, std::shared_ptr<http::Client> http, std::shared_ptr<Clock> clock)
      : config_(std::move(config)), http_(std::move(http)), clock_(std::move(clock)) {}

  ChatResult invoke(const std::vector<Message>& messages, const std::vector<ToolSpec>& tools,
                    const ChatOptions& options) override {
    // Without a key the provider can only refuse: say which setting is missing.
    if (bedrock() && (config_.aws_access_key_id.empty() || config_.aws_secret_access_key.empty()))
      return not_sent(label(), "no AWS key (set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY)");
    // Returns before any request is built, so a missing key costs no network call.
    if (!bedrock() && config_.api_key.empty())
      return not_sent(label(), "no API key (set ANTHROPIC_API_KEY in app_config.json or .env)");
    Json body = Json::object();
    if (bedrock())
      body["anthropic_version"] = kBedrockAnthropicVersion;
    else
      body["model"] = config_.model;
    body["max_tokens"] = options.max_tokens ? *options.max_tokens : kDefaultMaxTokens;
    std::string system;
    Json wire = Json::array();
    for (const auto& m : messages) {
      switch (m.role) {
        case Role::kSystem:
          // System messages leave the turn list wherever they stand; their texts are joined by a
          // blank line into the one top-level `system` field.
          if (!system.empty()) system += "\n\n";
          system += m.text();
          break;
        case Role::kUser:
          append_turn(wire, "user", content_blocks(m));
          break;
        case Role::kAssistant: {
          Json blocks = content_blocks(m);
          // Calls follow the text within the same turn, and each id is what a later tool_result
          // refers to. Arguments that are not an object, such as null, are sent as {}.
          for (const auto& c : m.tool_calls)
            blocks.push_back({{"type", "tool_use"},
                              {"id", c.id},
                              {"name", c.name},
                              {"input", c.arguments.is_object() ? c.arguments : Json::object()}});
          append_turn(wire, "assistant", std::move(blocks));
          break;
        }
        case Role::kTool:
          // Results of several calls arrive as consecutive tool messages, and append_turn gathers
          // them into one user turn: an assistant turn with two calls is followed by one turn with
          // two tool_result blocks.
          append_turn(wire, "user",
                      Json::array({{{"type", "tool_result"}, {"tool_use_id", m.tool_call_id}, {"content", m.text()}}}));
          break;
      }
    }
    if (!system.empty()) body["system"] = system;
    body["messages"] = wire;
    if (!tools.empty()) {
      Json list = Json::array();
      for (const auto& t : tools)
        list.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
      body["tools"] = list;
    }
    // The call's own temperature wins over the configured one. The test is for presence, not
    // value, so 0 is sent, and with neither set the field is omitted.
    if (auto t = options.temperature ? options.temperature : config_.temperature) body["temperature"] = *t;
    // Must stay ahead of req.json and the signing, so that whatever the options add is part of the
    // body sent and signed.
    body = merged_extra(std::move(body), options);

    http::Request req;
    req.method = "POST";
    req.timeout = options.timeout;
    req.max_answer_bytes = http::kModelAnswerLimit;
    if (bedrock()) {
      // The model ID travels in the path here because the Bedrock body has no `model`; it is
      // encoded to fit in a URL.
      req.url = config_.base_url + "/model/" + sigv4::uri_encode(config_.model, true) + "/invoke";
      req.header("Accept", "application/json");
    } else {
      req.url = config_.base_url + "/v1/messages";
      req.header("x-api-key", config_.api_key);
      req.header("anthropic-version", kAnthropicVersion);
    }
    req.json(body);
    if (bedrock()) {
      // Signed last, over the final body and headers; a retry sends the same
      // signature, which stays valid for the five minutes AWS allows.
      sigv4::sign_request(req,
                          {config_.aws_access_key_id, config_.aws_secret_access_key, config_.aws_session_token},
                          config_.aws_region, "bedrock", clock_->now());
    }

    return exchange(*http_, req, config_.max_retries, *clock_, label(), label() + " answered with a malformed message",
                    parse_answer);
  }

  std::string provider() const override { return config_.provider; }
  std::string model_name() const override { return config_.model; }

 private:
  // Only the exact string "bedrock" selects the signed route; every other provider value takes the
  // API key route.
  bool bedrock() const { return config_.provider == "bedrock"; }
  std::string label() const { return bedrock() ? "Bedrock" : "Anthropic"; }

  const ProviderConfig config_;
  const std::shared_ptr<http::Client> http_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace

// Only the model name is checked here. A model without credentials can still be built, and the
// failure then comes from each invoke.
Result<std::unique_ptr<ChatModel>> make_anthropic_style(const ProviderConfig& config,
                                                        std::shared_ptr<http::Client> http,
                                                        std::shared_ptr<Clock> clock) {
  if (config.model.empty())
    return Status::failure(config.provider == "bedrock" ? "Bedrock needs a model ID" : "Anthropic needs a model name");
  return std::unique_ptr<ChatModel>(
      std::make_unique<AnthropicStyleChatModel>(config, std::move(http), std::move(clock)));
}

}  // namespace vt::llm::detail
