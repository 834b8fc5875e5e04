/*
 * Runs the models built by make_chat_model against a simulated set of providers and checks both
 * directions: the request put on the wire and the ChatResult made from the answer. A test scripts
 * the simulator's replies for a provider, builds a model through the fixture, invokes it and then
 * reads back the recorded requests. The script has to be set before the invoke that consumes it.
 * Waits between retries are recorded by a fake clock that test and model share, so tests compare
 * exact durations.
 */
#include "platform/llm/chat_model.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "sim/platform_sim.h"
#include "sim/sim_models.h"

namespace vt::llm {
namespace {
using std::chrono::milliseconds;

// One value for the providers that take an API key, so that the header checks and the search
// through the log look for the same text.
const char* kKey = "sk-secret-key-123";

// gtest builds a new fixture object for each test, so scripts, recorded requests and the clock do
// not carry over from one test to the next.
class ChatModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, which could only fail
    // against a simulator that is not there.
    ASSERT_TRUE(sim_.start());
    // Bedrock signatures are checked against the time of the fake clock.
    sim_.with_data([](Json& d) { d["aws_now"] = 1767225600; });
  }

  // Copies the current clock_ pointer, so a test that wants a new clock must replace clock_ before
  // calling this. The last branch takes every name but the first three and swaps the API key for
  // an AWS key pair. max_retries keeps its default of 2.
  ProviderConfig config(const std::string& provider) {
    ProviderConfig c;
    c.provider = provider;
    c.api_key = kKey;
    c.clock = clock_;
    if (provider == "openai") {
      c.model = "gpt-4o";
      // The version belongs to this base URL because the model appends only "/chat/completions".
      // The Anthropic base below has none: its model adds "/v1/messages" itself.
      c.base_url = sim_.url(sim::kOpenAIPrefix) + "/v1";
    } else if (provider == "azure") {
      c.model = "my-deployment";
      c.azure_endpoint = sim_.url(sim::kAzurePrefix);
      c.azure_api_version = "2023-05-15";
    } else if (provider == "anthropic") {
      c.model = "claude-3-5-sonnet-20241022";
      c.base_url = sim_.url(sim::kAnthropicPrefix);
    } else {
      // The colon makes this ID a real test of the signature: written as %3A in a path, it has to
      // be signed as %253A.
      c.model = "us.anthropic.claude-sonnet-4-20250514-v1:0";
      c.base_url = sim_.url(sim::kBedrockPrefix);
      c.api_key.clear();
      c.aws_access_key_id = sim::kSimAwsAccessKeyId;
      c.aws_secret_access_key = sim::kSimAwsSecretAccessKey;
      c.aws_region = "us-west-2";
    }
    return c;
  }

  // Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. A refused
  // config is reported here and gives null.
  std::unique_ptr<ChatModel> make(const ProviderConfig& c) {
    auto m = make_chat_model(c, http::default_client());
    EXPECT_TRUE(m) << m.error();
    return std::move(m).value_or(nullptr);
  }

  sim::PlatformSim sim_;
  // Shared with the model through ProviderConfig::clock, so the waits it asks for can be read here
  // afterwards.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

// The braces around "city" in "required" hold a single string and so become the array ["city"],
// while braces around name and value pairs become objects.
std::vector<ToolSpec> weather_tool() {
  return {{"get_weather", "Weather of a city",
           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}}}};
}

// One conversation in every shape the providers must carry: system text, a
// user turn with an image, the model's tool call and its result.
std::vector<Message> conversation() {
  // Empty text beside a tool call is the awkward case: the OpenAI shape must carry a null content,
  // the Anthropic shape only the tool_use block with no empty text block.
  Message call = Message::assistant("");
  call.tool_calls.push_back({"call_1", "get_weather", Json{{"city", "Oslo"}}});
  return {Message::system("Be brief."), Message::user_with_image("What is this?", "image/png", "iVBORw0KGgo="),
          call, Message::tool_result("call_1", "get_weather", "Rain, 4 C")};
}

struct WireCase {
  std::string provider;
  std::string path_prefix;
};

class ChatModelWireTest : public ChatModelTest, public ::testing::WithParamInterface<WireCase> {};

// Two calls on one model: the first sends everything a provider must carry and gets a tool call
// back, the second sends a bare text. The scripted reply uses Bergen and call_9 where the request
// uses Oslo and call_1, so values echoed from the request cannot pass for parsed ones.
TEST_P(ChatModelWireTest, sends_the_provider_request_shape_and_parses_tool_calls) {
  const auto& wc = GetParam();
  sim::set_model_script(sim_, wc.provider,
                        {sim::tool_call_reply("get_weather", {{"city", "Bergen"}}, "call_9"), sim::text_reply("Done.")});
  auto model = make(config(wc.provider));
  ASSERT_TRUE(model);
  ChatOptions options;
  options.temperature = 0.3;
  // ChatOptions has no field for top_p, so it can reach the body only through extra.
  options.extra = {{"top_p", 0.5}};

  ChatResult first = model->invoke(conversation(), weather_tool(), options);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.message.tool_calls.size(), 1u);
  EXPECT_EQ(first.message.tool_calls[0].id, "call_9");
  EXPECT_EQ(first.message.tool_calls[0].name, "get_weather");
  EXPECT_EQ(first.message.tool_calls[0].arguments, (Json{{"city", "Bergen"}}));

  // Nothing of the first call may remain: no tool calls in the result and, as checked further
  // down, just the one message in the request.
  ChatResult second = model->invoke({Message::user("hi")}, {}, {});
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.message.text(), "Done.");
  EXPECT_TRUE(second.message.tool_calls.empty());

  auto reqs = sim::model_requests(sim_, wc.provider);
  // Exactly two requests also means that neither call was retried. It is an ASSERT because reqs[0]
  // and reqs[1] are read below.
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  Json body = r.json();
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(body["top_p"], 0.5);
  EXPECT_EQ(body["temperature"], 0.3);

  if (wc.provider == "openai" || wc.provider == "azure") {
    if (wc.provider == "openai") {
      EXPECT_EQ(r.path, "/openai/v1/chat/completions");
      EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
      EXPECT_EQ(body["model"], "gpt-4o");
    } else {
      EXPECT_EQ(r.path, "/azure/openai/deployments/my-deployment/chat/completions");
      EXPECT_EQ(r.query, "api-version=2023-05-15");
      EXPECT_EQ(r.header("api-key"), kKey);
      // Azure takes the key in its own header; sending it as a bearer token as well would fail
      // here.
      EXPECT_EQ(r.header("Authorization"), "");
      EXPECT_EQ(body["model"], "my-deployment");
    }
    // Comparing the whole array also catches extra, missing or reordered messages. The tool call's
    // arguments are JSON text inside a string here, whereas the Anthropic shape carries them as an
    // object under "input".
    Json expected_messages = Json::parse(R"([
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": [
        {"type": "text", "text": "What is this?"},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgo="}}]},
      {"role": "assistant", "content": null, "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": "{\"city\":\"Oslo\"}"}}]},
      {"role": "tool", "tool_call_id": "call_1", "content": "Rain, 4 C"}])");
    EXPECT_EQ(body["messages"], expected_messages);
    EXPECT_EQ(body["tools"], Json::parse(R"([{"type": "function", "function": {"name": "get_weather",
      "description": "Weather of a city", "parameters": {"type": "object",
      "properties": {"city": {"type": "string"}}, "required": ["city"]}}}])"));
    EXPECT_EQ(reqs[1].json()["messages"], Json::parse(R"([{"role": "user", "content": "hi"}])"));
  } else {
    if (wc.provider == "anthropic") {
      EXPECT_EQ(r.path, "/anthropic/v1/messages");
      EXPECT_EQ(r.header("x-api-key"), kKey);
      EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(body["model"], "claude-3-5-sonnet-20241022");
      EXPECT_FALSE(body.contains("anthropic_version"));
    } else {
      EXPECT_EQ(r.path, "/bedrock/model/us.anthropic.claude-sonnet-4-20250514-v1:0/invoke");
      std::string auth = r.header("Authorization");
      // rfind from position 0 can match only at the start, so this is a prefix test. The
      // simulator's time, 1767225600 seconds after 1970, is midnight UTC on 1 January 2026, hence
      // 20260101 in the scope.
      EXPECT_EQ(auth.rfind(std::string("AWS4-HMAC-SHA256 Credential=") + sim::kSimAwsAccessKeyId + "/20260101/", 0), 0u)
          << auth;
      EXPECT_NE(auth.find("/us-west-2/bedrock/aws4_request"), std::string::npos) << auth;
      EXPECT_NE(r.header("x-amz-date"), "");
      EXPECT_EQ(r.header("x-api-key"), "");
      // Bedrock takes the model from the URL and the version from the body, where the direct
      // Anthropic API has the model in the body and the version in a header.
      EXPECT_FALSE(body.contains("model"));
      EXPECT_EQ(body["anthropic_version"], "bedrock-2023-05-31");
    }
    // Nothing in the options or the config sets a limit, so 4096 is the model's own default.
    EXPECT_EQ(body["max_tokens"], 4096);
    EXPECT_EQ(body["system"], "Be brief.");
    // The system text has left the list for the top-level field checked above, and the tool result
    // travels as a user turn, since this API has no tool role.
    Json expected_messages = Json::parse(R"([
      {"role": "user", "content": [
        {"type": "text", "text": "What is this?"},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}]},
      {"role": "assistant", "content": [
        {"type": "tool_use", "id": "call_1", "name": "get_weather", "input": {"city": "Oslo"}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "call_1", "content": "Rain, 4 C"}]}])");
    EXPECT_EQ(body["messages"], expected_messages);
    EXPECT_EQ(body["tools"], Json::parse(R"([{"name": "get_weather", "description": "Weather of a city",
      "input_schema": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}])"));
  }
}

// The last argument names each case after its provider. gtest allows only letters, digits and
// underscores there, so a provider name with a dash would need changing first.
INSTANTIATE_TEST_SUITE_P(Providers, ChatModelWireTest,
                         ::testing::Values(WireCase{"openai", sim::kOpenAIPrefix}, WireCase{"azure", sim::kAzurePrefix},
                                           WireCase{"anthropic", sim::kAnthropicPrefix},
                                           WireCase{"bedrock", sim::kBedrockPrefix}),
                         [](const auto& test_info) { return test_info.param.provider; });

TEST_F(ChatModelTest, retries_429_and_5xx_honouring_retry_after_and_never_logs_the_key) {
  log::Capture capture;
  for (std::string provider : {"openai", "anthropic"}) {
    // Recorded waits add up on a clock, so without a new one the second provider would also show
    // the waits of the first. It must come before config(), which copies the pointer.
    clock_ = std::make_shared<FakeClock>();
    // Three replies use up the first attempt and both retries. The waits are 2 s from Retry-After,
    // then 1000 ms: the 500 ms starting back-off doubles even though the first wait did not use
    // it.
    sim::set_model_script(sim_, provider,
                          {sim::error_reply(429, "slow down", {{"Retry-After", "2"}}), sim::error_reply(503, "busy"),
                           sim::text_reply("ok")});
    auto model = make(config(provider));
    ChatResult r = model->invoke({Message::user("hi")}, {}, {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.message.text(), "ok");
    // Retry-After wins over the back-off; the next wait is the doubled back-off.
    EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::Duration>{std::chrono::seconds(2), milliseconds(1000)}))
        << provider;
  }
  for (const auto& rec : capture.records()) EXPECT_EQ(rec.message.find(kKey), std::string::npos) << rec.message;
}

TEST_F(ChatModelTest, gives_up_after_max_retries_or_on_a_long_retry_after_with_the_providers_message) {
  auto c = config("openai");
  // One retry means two attempts, and the error must quote the last answer, "boom again", not the
  // first.
  c.max_retries = 1;
  auto model = make(c);
  sim::set_model_script(sim_, "openai", {sim::error_reply(500, "boom"), sim::error_reply(500, "boom again")});
  ChatResult r = model->invoke({Message::user("hi")}, {}, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.http_status, 500);
  EXPECT_EQ(r.error, "OpenAI API error (HTTP 500): boom again");
  EXPECT_EQ(sim_.requests_to(sim::kOpenAIPrefix).size(), 2u);

  // Empties the record so that the count below covers the second half alone.
  sim_.clear_requests();
  // A retry is still allowed here, but an hour is too long to wait: the call ends after one
  // request with the provider's message.
  sim::set_model_script(sim_, "openai", {sim::error_reply(429, "quota", {{"Retry-After", "3600"}})});
  r = model->invoke({Message::user("hi")}, {}, {});
  EXPECT_EQ(r.error, "OpenAI API error (HTTP 429): quota");
  EXPECT_EQ(sim_.requests_to(sim::kOpenAIPrefix).size(), 1u);
}

TEST_F(ChatModelTest, reports_refused_keys_malformed_answers_and_time_outs) {
  sim::set_model_script(sim_, "anthropic", {sim::error_reply(401, "Incorrect API key provided")});
  ChatResult r = make(config("anthropic"))->invoke({Message::user("hi")}, {}, {});
  EXPECT_EQ(r.error, "Anthropic API error (HTTP 401): Incorrect API key provided");

  auto bedrock = make(config("bedrock"));
  // A body that is not JSON must come back as a failed result, not as an exception.
  sim::set_model_script(sim_, "bedrock", {{{"raw", "{not json"}}});
  r = bedrock->invoke({Message::user("hi")}, {}, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Bedrock answered with a malformed message");

  sim::set_model_script(sim_, "bedrock", {sim::error_reply(400, "Malformed input request")});
  r = bedrock->invoke({Message::user("hi")}, {}, {});
  EXPECT_EQ(r.error, "Bedrock API error (HTTP 400): Malformed input request");

  auto azure = make(config("azure"));
  // The delay is four times the limit set below, which leaves a wide margin for a slow machine.
  sim::set_model_script(sim_, "azure", {{{"text", "late"}, {"delay_ms", 600}}});
  ChatOptions quick;
  quick.timeout = milliseconds(150);
  r = azure->invoke({Message::user("hi")}, {}, quick);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Azure OpenAI request timed out after 150 ms");
}

TEST_F(ChatModelTest, a_missing_key_sends_nothing_and_an_unreachable_address_is_named) {
  struct Case {
    std::string provider;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {"openai", "OpenAI request not sent: no API key (set OPENAI_API_KEY in app_config.json or .env)"},
           {"azure", "Azure OpenAI request not sent: no API key for the Azure OpenAI deployment"},
           {"anthropic", "Anthropic request not sent: no API key (set ANTHROPIC_API_KEY in app_config.json or .env)"},
           {"bedrock", "Bedrock request not sent: no AWS key (set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY)"}}) {
    auto c = config(k.provider);
    c.api_key.clear();
    // Both kinds of secret are cleared so that one loop body serves all four providers. Bedrock
    // keeps its access key ID, which shows that a missing secret alone stops the request.
    c.aws_secret_access_key.clear();
    sim_.clear_requests();
    ChatResult r = make(c)->invoke({Message::user("hi")}, {}, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, k.error);
    EXPECT_TRUE(sim::model_requests(sim_).empty()) << k.provider;
  }

  // A port nobody listens on: every attempt is refused at once.
  log::Capture capture;
  auto c = config("openai");
  c.base_url = "http://127.0.0.1:9/v1";
  ChatResult r = make(c)->invoke({Message::user("hi")}, {}, {});
  // The words in brackets are libcurl's own for a failed connection, so a libcurl that phrases it
  // differently would break this comparison.
  EXPECT_EQ(r.error,
            "OpenAI request failed: could not reach http://127.0.0.1:9/v1/chat/completions (Couldn't connect to server)");
  EXPECT_TRUE(capture.contains("OpenAI could not reach http://127.0.0.1:9/v1/chat/completions "
                               "(Couldn't connect to server); retrying in 500 ms (retry 1 of 2)"))
      << capture.dump();
}

TEST_F(ChatModelTest, base_urls_come_from_the_environment_when_not_given_and_bad_configs_are_refused) {
  env::ScopedEnv env;
  // The trailing slash matters: the model appends "/chat/completions", which would give
  // "/v1//chat/completions" if the slash were kept.
  env.set("OPENAI_BASE_URL", sim_.url(sim::kOpenAIPrefix) + "/v1/");
  auto c = config("openai");
  c.base_url.clear();
  // No script is set, so the simulator answers with the prompt itself, proving that the request
  // reached the address from the environment.
  ChatResult r = make(c)->invoke({Message::user("ping")}, {}, {});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.message.text(), "Simulated answer to: ping");

  // A null client will do in these two calls, as the config is refused before a client is needed.
  EXPECT_EQ(make_chat_model({.provider = "gemini", .model = "x"}, nullptr).error(),
            "Unknown chat-model provider: gemini");
  // Keeps an endpoint set on the developer's machine from filling the gap this check relies on.
  env.unset("AZURE_OPENAI_ENDPOINT");
  EXPECT_EQ(make_chat_model({.provider = "azure", .model = "dep"}, nullptr).error(), "Azure OpenAI needs an endpoint");
}

}  // namespace
}  // namespace vt::llm
