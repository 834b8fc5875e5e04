/*
 * Drives the agent loop against a simulated provider: a chat model from the normal factory is
 * pointed at the simulator by its base URL, and a script sets the replies it will get. The tests
 * then look at both ends, the returned AgentResult and the requests that reached the simulator.
 * Tool callbacks record into the fixture through `this`, so the tools must not outlive it.
 */
#include "platform/llm/agent_executor.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/json.h"
#include "sim/platform_sim.h"
#include "sim/sim_models.h"

namespace vt::llm {
namespace {
class AgentExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    ProviderConfig c;
    c.provider = "openai";
    c.model = "gpt-4o";
    c.api_key = "k";
    c.base_url = sim_.url(sim::kOpenAIPrefix) + "/v1";
    // A failed construction becomes a null pointer, which the assertion below turns into a test
    // failure.
    model_ = make_chat_model(c, http::default_client()).value_or(nullptr);
    ASSERT_TRUE(model_);
  }

  std::vector<AgentTool> tools() {
    AgentTool add{{"add", "Adds two numbers",
                   Json{{"type", "object"},
                        {"properties", {{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}}},
                        {"required", {"a", "b"}}}},
                  [this](const Json& args) {
                    calls_.push_back("add");
                    // The const subscript needs the key to exist. It does, because the executor
                    // turns away a call that lacks a required argument before the callback runs.
                    return std::to_string(args["a"].get<int>() + args["b"].get<int>());
                  }};
    AgentTool fail{{"fail", "Always fails", Json{{"type", "object"}, {"properties", Json::object()}}},
                   [this](const Json&) -> std::string {
                     calls_.push_back("fail");
                     throw std::runtime_error("disk on fire");
                   }};
    return {add, fail};
  }

  // One entry per model request, which lets a test follow how the prompt grows from step to step.
  std::vector<Json> sent_messages() {
    std::vector<Json> out;
    for (const auto& r : sim::model_requests(sim_, "openai")) out.push_back(r.json()["messages"]);
    return out;
  }

  sim::PlatformSim sim_;
  std::shared_ptr<ChatModel> model_;
  std::vector<std::string> calls_;
};

TEST_F(AgentExecutorTest, runs_two_tool_calls_then_returns_the_final_answer_with_the_scratchpad_as_messages) {
  sim::set_model_script(sim_, "openai",
                        {sim::tool_call_reply("add", {{"a", 1}, {"b", 2}}, "c1"),
                         sim::tool_call_reply("add", {{"a", 3}, {"b", 4}}, "c2"), sim::text_reply("The sums are 3 and 7.")});
  AgentExecutor agent(model_, tools());
  AgentResult r = agent.run({Message::system("sys"), Message::user("add things")});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.output, "The sums are 3 and 7.");
  EXPECT_EQ(r.steps, 3);
  EXPECT_FALSE(r.stopped_by_step_limit);
  EXPECT_EQ(calls_, (std::vector<std::string>{"add", "add"}));
  // Turns and results alternate: the model's calls are at 0 and 2, their results "3" and "7" at 1
  // and 3. The final answer is not stored.
  ASSERT_EQ(r.scratchpad.size(), 4u);
  EXPECT_EQ(r.scratchpad[1].text(), "3");
  EXPECT_EQ(r.scratchpad[3].tool_call_id, "c2");

  auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 3u);
  // The scratchpad is still empty on the first call, so only the system and user messages go out.
  EXPECT_EQ(sent[0].size(), 2u);
  ASSERT_EQ(sent[2].size(), 6u);  // prompt + two (call, result) pairs
  EXPECT_EQ(sent[2][5], (Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "7"}}));
  // The scripted turns carry calls but no text, hence no "Thought:" lines.
  EXPECT_EQ(scratchpad_text(r.scratchpad),
            "Action: add\nAction Input: {\"a\":1,\"b\":2}\nObservation: 3\n"
            "Action: add\nAction Input: {\"a\":3,\"b\":4}\nObservation: 7\n");
}

TEST_F(AgentExecutorTest, stops_at_the_step_limit_with_its_fixed_answer) {
  Json looping = Json::array();
  // Five replies are queued for a limit of two, so the end of the script can't be what stops the
  // loop.
  for (int i = 0; i < 5; ++i) looping.push_back(sim::tool_call_reply("add", {{"a", i}, {"b", 1}}));
  sim::set_model_script(sim_, "openai", looping);
  AgentOptions options;
  options.max_steps = 2;
  AgentResult r = AgentExecutor(model_, tools(), options).run({Message::user("loop")});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.stopped_by_step_limit);
  EXPECT_EQ(r.steps, 2);
  EXPECT_EQ(r.output, "Agent stopped: the limit of 2 steps was reached before a final answer.");
  // The simulator's own count backs up r.steps: no extra request is made to get a closing answer.
  EXPECT_EQ(sim_.requests_to(sim::kOpenAIPrefix).size(), 2u);
}

TEST_F(AgentExecutorTest, tells_the_model_about_bad_calls_and_applies_the_tool_error_policy) {
  Json script = {sim::tool_call_reply("nope", Json::object(), "x1"), sim::tool_call_reply("add", {{"a", 1}}, "x2"),
                 sim::tool_call_reply("fail", Json::object(), "x3"), sim::text_reply("gave up")};
  sim::set_model_script(sim_, "openai", script);
  AgentResult r = AgentExecutor(model_, tools()).run({Message::user("go")});
  ASSERT_TRUE(r.ok) << r.error;
  // Each of the three bad calls leaves a turn and a result, 3 x 2 = 6 messages, with the error
  // texts at the odd indexes.
  ASSERT_EQ(r.scratchpad.size(), 6u);
  EXPECT_EQ(r.scratchpad[1].text(), "Error: there is no tool named \"nope\"; the tools are: add, fail");
  EXPECT_EQ(r.scratchpad[3].text(), "Error: missing required argument(s) for add: b");
  EXPECT_EQ(r.scratchpad[5].text(), "Error: disk on fire");

  // The text reply is never fetched, since the abort ends the run within the first step.
  sim::set_model_script(sim_, "openai", {sim::tool_call_reply("fail", Json::object()), sim::text_reply("unused")});
  AgentOptions abort;
  abort.tool_errors = ToolErrorPolicy::kAbort;
  r = AgentExecutor(model_, tools(), abort).run({Message::user("go")});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "disk on fire");

  // A failing model call ends the run even under the default policy, which covers tool errors
  // only, and its text is passed on unchanged.
  sim::set_model_script(sim_, "openai", {sim::error_reply(400, "context too long")});
  r = AgentExecutor(model_, tools()).run({Message::user("go")});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "OpenAI API error (HTTP 400): context too long");
}

}  // namespace
}  // namespace vt::llm
