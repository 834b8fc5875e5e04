// Answers of the model services, in each provider's wire format. The first
// byte picks the provider; the rest is the answer body (status 200), or, after
// a separator line, a second answer for an error status.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/llm/chat_model.h"

VT_FUZZ_TARGET(model_answer_fuzz) {
  vt::fuzz::quiet_logs();
  if (size < 1) return 0;
  static const char* const kProviders[] = {"openai", "azure", "anthropic", "bedrock"};
  vt::llm::ProviderConfig config;
  config.provider = kProviders[data[0] % 4];
  config.model = "fuzz-model";
  config.api_key = "sk-fuzz";
  config.base_url = "http://127.0.0.1:9";
  config.azure_endpoint = "http://127.0.0.1:9";
  config.aws_access_key_id = "AKIDFUZZ";
  config.aws_secret_access_key = "secret";
  config.aws_region = "us-east-1";
  config.max_retries = 0;
  auto parts = vt::fuzz::pieces(vt::fuzz::as_text(data + 1, size - 1), 2);
  std::vector<vt::http::Response> answers;
  answers.push_back(vt::fuzz::ScriptedHttp::answer(parts.size() > 1 ? 400 + (data[0] >> 2) % 200 : 200, parts[0]));
  if (parts.size() > 1) answers.push_back(vt::fuzz::ScriptedHttp::answer(200, parts[1]));
  auto http = std::make_shared<vt::fuzz::ScriptedHttp>(std::move(answers));
  auto made = vt::llm::make_chat_model(config, http);
  if (!made) __builtin_trap();
  auto model = std::move(made).value();
  std::vector<vt::llm::Message> messages = {vt::llm::Message::system("s"), vt::llm::Message::user("u")};
  vt::llm::ToolSpec tool;
  tool.name = "lookup";
  tool.description = "d";
  auto result = model->invoke(messages, {tool}, {});
  (void)result.message.text();
  for (const auto& call : result.message.tool_calls) (void)call.arguments.dump();
  if (parts.size() > 1) (void)model->invoke(messages, {}, {});
  return 0;
}
