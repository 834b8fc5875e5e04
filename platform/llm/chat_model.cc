/*
 * Builds chat messages for each role and turns a provider configuration into a client.
 * make_chat_model works on a copy of the configuration: it normalises the provider name, fills
 * empty settings from the environment and then from defaults, and hands the result to one of two
 * implementations. OpenAI and Azure share one of them, Anthropic and Bedrock the other. An unknown
 * provider comes back as a failure value.
 */
#include "platform/llm/chat_model.h"

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/llm/provider_http.h"
#include "platform/text.h"

namespace vt::llm {

Message Message::system(std::string text) {
  Message m;
  m.role = Role::kSystem;
  m.content.push_back({ContentPart::Kind::kText, std::move(text), "", ""});
  return m;
}

Message Message::user(std::string text) {
  Message m;
  m.role = Role::kUser;
  m.content.push_back({ContentPart::Kind::kText, std::move(text), "", ""});
  return m;
}

// Builds the text turn first and appends the image, so the text precedes the image in the content.
Message Message::user_with_image(std::string text, std::string media_type, std::string data_base64) {
  Message m = user(std::move(text));
  m.content.push_back({ContentPart::Kind::kImage, "", std::move(media_type), std::move(data_base64)});
  return m;
}

Message Message::assistant(std::string text) {
  Message m;
  m.role = Role::kAssistant;
  m.content.push_back({ContentPart::Kind::kText, std::move(text), "", ""});
  return m;
}

Message Message::tool_result(std::string call_id, std::string name, std::string text) {
  Message m;
  m.role = Role::kTool;
  m.tool_call_id = std::move(call_id);
  m.tool_name = std::move(name);
  m.content.push_back({ContentPart::Kind::kText, std::move(text), "", ""});
  return m;
}

// Joins the text parts without a separator, so "a" and "b" give "ab"; images are skipped, and a
// message without text gives an empty string.
std::string Message::text() const {
  std::string out;
  for (const auto& p : content)
    if (p.kind == ContentPart::Kind::kText) out += p.text;
  return out;
}

namespace {

// The first non-empty of the given value and the environment variables.
std::string first_set(const std::string& value, std::initializer_list<const char*> env_names,
                      const std::string& fallback = "") {
  if (!value.empty()) return value;
  for (const char* name : env_names) {
    std::string v = env::get_or(name);
    // A variable that is set but empty counts as not set, and the next name is tried.
    if (!v.empty()) return v;
  }
  return fallback;
}

}  // namespace

Result<std::unique_ptr<ChatModel>> make_chat_model(const ProviderConfig& config, std::shared_ptr<http::Client> http) {
  ProviderConfig c = config;
  // The branches below compare lower-case names, so " OpenAI " selects "openai".
  c.provider = text::to_lower(text::trim(c.provider));
  if (!http) http = http::default_client();
  std::shared_ptr<Clock> clock = c.clock ? c.clock : real_clock();
  if (c.max_retries < 0) c.max_retries = 0;
  if (c.provider == "openai") {
    c.base_url = detail::trim_base_url(first_set(c.base_url, {"OPENAI_BASE_URL"}, kOpenAIDefaultBaseUrl));
    return detail::make_openai_style(c, std::move(http), std::move(clock));
  }
  if (c.provider == "azure") {
    // base_url is the last resort for Azure: the environment's endpoint comes before it.
    c.azure_endpoint = detail::trim_base_url(first_set(c.azure_endpoint, {"AZURE_OPENAI_ENDPOINT"}, c.base_url));
    c.azure_api_version = first_set(c.azure_api_version, {"OPENAI_API_VERSION"}, kAzureDefaultApiVersion);
    return detail::make_openai_style(c, std::move(http), std::move(clock));
  }
  if (c.provider == "anthropic") {
    c.base_url = detail::trim_base_url(first_set(c.base_url, {"ANTHROPIC_BASE_URL"}, kAnthropicDefaultBaseUrl));
    return detail::make_anthropic_style(c, std::move(http), std::move(clock));
  }
  if (c.provider == "bedrock") {
    c.aws_region = first_set(c.aws_region, {"AWS_REGION", "AWS_DEFAULT_REGION"}, "us-east-1");
    // A session token belongs to the key pair it was issued with: the
    // environment's token goes only with the environment's keys, never with
    // keys the caller passed (a stray token would make AWS refuse them).
    const bool keys_from_environment = c.aws_access_key_id.empty() && c.aws_secret_access_key.empty();
    // The flag above has to be taken before these lines fill in the keys; afterwards the
    // environment's keys would look like the caller's and their token would be left out.
    c.aws_access_key_id = first_set(c.aws_access_key_id, {"AWS_ACCESS_KEY_ID"});
    c.aws_secret_access_key = first_set(c.aws_secret_access_key, {"AWS_SECRET_ACCESS_KEY"});
    if (keys_from_environment) c.aws_session_token = first_set(c.aws_session_token, {"AWS_SESSION_TOKEN"});
    // Needs the region settled first, because the default host name contains it.
    c.base_url = detail::trim_base_url(
        first_set(c.base_url, {"BEDROCK_ENDPOINT_URL"}, "https://bedrock-runtime." + c.aws_region + ".amazonaws.com"));
    return detail::make_anthropic_style(c, std::move(http), std::move(clock));
  }
  // Quotes the name as the caller wrote it, not the normalised copy.
  return Status::failure("Unknown chat-model provider: " + config.provider);
}

}  // namespace vt::llm
