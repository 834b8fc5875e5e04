#pragma once
// One interface over the chat-model services (OpenAI chat completions, Azure
// OpenAI, Anthropic messages, Anthropic models on AWS Bedrock). Failures are
// values (ChatResult::ok false with the provider's message), never exceptions.
// Keys are never logged.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/status.h"

namespace vt { class Clock; }
namespace vt::http { class Client; }

namespace vt::llm {

struct ContentPart {
  enum class Kind { kText, kImage };
  Kind kind = Kind::kText;
  std::string text;        // kText
  std::string media_type;  // kImage, e.g. "image/png"
  std::string data_base64; // kImage: the image bytes, Base64
};

struct ToolCall {
  std::string id;
  std::string name;
  Json arguments = Json::object();
};

enum class Role { kSystem, kUser, kAssistant, kTool };

struct Message {
  Role role = Role::kUser;
  std::vector<ContentPart> content;
  std::vector<ToolCall> tool_calls;  // kAssistant: the calls the model asked for
  std::string tool_call_id;          // kTool: the call this answers
  std::string tool_name;             // kTool: the tool's name

  static Message system(std::string text);
  static Message user(std::string text);
  static Message user_with_image(std::string text, std::string media_type, std::string data_base64);
  static Message assistant(std::string text);
  static Message tool_result(std::string call_id, std::string name, std::string text);
  // All text parts joined.
  std::string text() const;
};

struct ToolSpec {
  std::string name;
  std::string description;
  Json parameters = Json{{"type", "object"}, {"properties", Json::object()}};  // JSON Schema
};

// Per-call options. `extra` is merged last into the request body, so it can
// override what the model's settings put there (temperature, max_tokens ...).
struct ChatOptions {
  std::optional<double> temperature;
  std::optional<int> max_tokens;
  Json extra = Json::object();  // provider call options, merged into the request body
  std::chrono::milliseconds timeout{120000};
};

struct ChatResult {
  bool ok = false;
  std::string error;        // the provider's message, or the transport error
  int http_status = 0;
  Message message;          // kAssistant: text and/or tool calls
  std::string stop_reason;  // as the provider gave it
  Json usage;
};

class ChatModel {
 public:
  virtual ~ChatModel() = default;
  virtual ChatResult invoke(const std::vector<Message>& messages, const std::vector<ToolSpec>& tools,
                            const ChatOptions& options) = 0;
  virtual std::string provider() const = 0;  // "openai", "azure", "anthropic", "bedrock"
  virtual std::string model_name() const = 0;
};

// How to reach one provider. Base URLs are settable so that tests point them
// at the simulator.
struct ProviderConfig {
  std::string provider;     // "openai", "azure", "anthropic", "bedrock"
  std::string model;        // model name; for Azure the deployment name
  std::string api_key;      // OpenAI, Azure, Anthropic
  std::string base_url;     // empty: the provider's default (env OPENAI_BASE_URL, ANTHROPIC_BASE_URL, ...)
  std::string azure_endpoint;
  std::string azure_api_version;
  std::string aws_access_key_id;   // Bedrock
  std::string aws_secret_access_key;
  std::string aws_session_token;
  std::string aws_region;
  std::optional<double> temperature;  // default temperature of this model
  int max_retries = 2;                // on 429 and 5xx, honouring Retry-After
  std::shared_ptr<Clock> clock;       // waits between retries; null: the real clock
};

// The services' own addresses, used when neither the config nor the
// environment (OPENAI_BASE_URL, ANTHROPIC_BASE_URL, BEDROCK_ENDPOINT_URL,
// AZURE_OPENAI_ENDPOINT) names one.
inline constexpr const char* kOpenAIDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kAnthropicDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr const char* kAzureDefaultApiVersion = "2024-06-01";

// Builds the client of one provider; fails for an unknown provider or a
// missing required value. Implemented with the providers.
Result<std::unique_ptr<ChatModel>> make_chat_model(const ProviderConfig& config, std::shared_ptr<http::Client> http);

}  // namespace vt::llm
