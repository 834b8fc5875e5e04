// The model services' official npm clients (openai with its Azure client,
// @anthropic-ai/sdk), run by Node against the simulator: every kind of answer
// the simulator gives must parse in them, and for one conversation with tools
// our requests must carry what theirs carry.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/llm/chat_model.h"
#include "sim/platform_sim.h"
#include "sim/sim_models.h"
#include "tests/peers_support.h"
#include "tests/test_support.h"

namespace vt {
namespace {
using namespace std::chrono_literals;

class PeersModelClients : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = testing::peer_missing({"openai", "@anthropic-ai/sdk"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(sim_.start());
  }

  // Runs the official clients on `calls`; their report, one entry per call.
  Json run_official(const Json& calls) {
    Json out = testing::run_node_peer(
        "model_clients.js",
        {{"base_url", sim_.base_url()}, {"source", testing::source_dir().string()}, {"calls", calls}});
    return out.is_array() ? out : Json::array();
  }

  sim::PlatformSim sim_;
};

// Text, tool calls, errors of each kind and a 429 with Retry-After, in every
// provider's own format, as the official clients read them.
TEST_F(PeersModelClients, EverySimulatorAnswerParsesInTheOfficialClients) {
  for (std::string provider : {"openai", "azure", "anthropic"}) {
    SCOPED_TRACE(provider);
    Json tool_reply = sim::tool_call_reply("get_weather", {{"city", "Bergen"}}, "call_9");
    tool_reply["text"] = "Looking it up.";
    sim::set_model_script(sim_, provider,
                          {sim::text_reply("Hello there"), tool_reply, sim::error_reply(400, "bad things"),
                           sim::error_reply(401, "Incorrect API key provided"),
                           sim::error_reply(429, "slow down", {{"Retry-After", "2"}}),
                           sim::error_reply(429, "again", {{"Retry-After", "0"}}), sim::text_reply("after the wait"),
                           sim::error_reply(500, "broken")});
    Json calls = Json::array();
    for (const char* conversation : {"hi", "tools", "hi", "hi", "hi"})
      calls.push_back({{"provider", provider}, {"conversation", conversation}});
    calls.push_back({{"provider", provider}, {"conversation", "hi"}, {"max_retries", 1}});
    calls.push_back({{"provider", provider}, {"conversation", "hi"}});
    Json r = run_official(calls);
    ASSERT_EQ(r.size(), calls.size()) << r.dump();

    EXPECT_EQ(r[0]["ok"], true) << r[0];
    EXPECT_EQ(r[0]["text"], "Hello there");
    EXPECT_EQ(r[0]["tool_calls"], Json::array());
    EXPECT_EQ(r[0]["stop"], provider == "anthropic" ? "end_turn" : "stop");

    EXPECT_EQ(r[1]["ok"], true) << r[1];
    EXPECT_EQ(r[1]["text"], "Looking it up.");
    EXPECT_EQ(r[1]["tool_calls"], Json::parse(R"([{"id": "call_9", "name": "get_weather", "arguments": {"city": "Bergen"}}])"));
    EXPECT_EQ(r[1]["stop"], provider == "anthropic" ? "tool_use" : "tool_calls");

    struct Expected {
      std::size_t index;
      int status;
      std::string client_class;
      std::string message;
      std::string type;
    } errors[] = {{2, 400, "BadRequestError", "bad things", "invalid_request_error"},
                  {3, 401, "AuthenticationError", "Incorrect API key provided", "authentication_error"},
                  {4, 429, "RateLimitError", "slow down", "rate_limit_error"},
                  {6, 500, "InternalServerError", "broken", "api_error"}};
    for (const auto& e : errors) {
      Json got = r[e.index];
      SCOPED_TRACE(got.dump());
      EXPECT_EQ(got["ok"], false);
      EXPECT_EQ(got["status"], e.status);
      EXPECT_EQ(got["class"], e.client_class);
      EXPECT_EQ(got["type"], e.type);
      Json service_error = provider == "anthropic" ? got["error"]["error"] : got["error"];
      EXPECT_EQ(service_error["message"], e.message);
      EXPECT_NE(got["message"].get<std::string>().find(e.message), std::string::npos);
    }
    EXPECT_EQ(r[4]["retry_after"], "2");
    // The client waited as told and tried again.
    EXPECT_EQ(r[5]["ok"], true) << r[5];
    EXPECT_EQ(r[5]["text"], "after the wait");
    EXPECT_EQ(sim::model_script(sim_, provider), Json::array());
  }
}

// The same conversation with tools, sent once by each official client and
// once by ours: the bodies must be the same JSON, and the headers the service
// reads (keys, version, content type) must carry the same values.
TEST_F(PeersModelClients, OurRequestsCarryWhatTheOfficialClientsSend) {
  Json calls = Json::array();
  for (const char* provider : {"openai", "azure", "anthropic"})
    calls.push_back({{"provider", provider}, {"conversation", "tools"}});
  Json official = run_official(calls);
  for (const auto& r : official) EXPECT_TRUE(r.value("ok", false)) << r;

  auto http = http::default_client();
  llm::Message call = llm::Message::assistant("");
  call.tool_calls.push_back({"call_1", "get_weather", Json{{"city", "Oslo"}}});
  const std::vector<llm::Message> conversation = {
      llm::Message::system("Be brief."), llm::Message::user_with_image("What is this?", "image/png", "iVBORw0KGgo="),
      call, llm::Message::tool_result("call_1", "get_weather", "Rain, 4 C")};
  const std::vector<llm::ToolSpec> tools = {
      {"get_weather", "Weather of a city",
       Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}}}};
  struct Case {
    std::string provider;
    std::vector<std::string> headers;  // the ones the service reads
  } cases[] = {{"openai", {"Authorization"}},
               {"azure", {"api-key"}},
               {"anthropic", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    llm::ProviderConfig config;
    config.provider = c.provider;
    config.api_key = "sk-peer-key";
    config.max_retries = 0;
    if (c.provider == "openai") {
      config.model = "gpt-4o";
      config.base_url = sim_.url(sim::kOpenAIPrefix) + "/v1";
    } else if (c.provider == "azure") {
      config.model = "my-deployment";
      config.azure_endpoint = sim_.url(sim::kAzurePrefix);
      config.azure_api_version = "2024-06-01";
    } else {
      config.model = "claude-3-5-sonnet-20241022";
      config.base_url = sim_.url(sim::kAnthropicPrefix);
    }
    auto made = llm::make_chat_model(config, http);
    ASSERT_TRUE(made) << made.error();
    auto model = std::move(made).value();
    llm::ChatOptions options;
    options.temperature = 0.3;
    auto ours = model->invoke(conversation, tools, options);
    EXPECT_TRUE(ours.ok) << ours.error;

    auto received = sim::model_requests(sim_, c.provider);
    auto targets = sim::model_request_targets(sim_, c.provider);
    ASSERT_EQ(received.size(), 2u);
    const auto& theirs = received[0];
    const auto& mine = received[1];
    EXPECT_EQ(mine.method, theirs.method);
    EXPECT_EQ(targets[1], targets[0]);
    EXPECT_EQ(mine.json(), theirs.json()) << "ours:   " << mine.body << "\ntheirs: " << theirs.body;
    for (const auto& name : c.headers) {
      EXPECT_NE(theirs.header(name), "") << name;
      EXPECT_EQ(mine.header(name), theirs.header(name)) << name;
    }
    if (c.provider == "anthropic") {
      // The service takes the key either way: theirs as a bearer token, ours as x-api-key.
      EXPECT_EQ(theirs.header("Authorization"), "Bearer sk-peer-key");
      EXPECT_EQ(mine.header("x-api-key"), "sk-peer-key");
      // Both name the API version; ours stays pinned to the one whose
      // message shapes we speak (the official client sends its newest).
      EXPECT_NE(theirs.header("anthropic-version"), "");
      EXPECT_EQ(mine.header("anthropic-version"), "2023-06-01");
    }
    EXPECT_EQ(theirs.header("Content-Type"), "application/json");
    EXPECT_EQ(mine.header("Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace vt
