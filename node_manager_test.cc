#include "node_manager.h"

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "sim/platform_sim.h"
#include "sim/sim_models.h"

namespace vt {
namespace {
// GoogleTest builds a new fixture for each test, so the simulator and the recorded calls start out
// empty every time.
class PrimaryNodeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test talks to a simulator that
  // did not start.
  void SetUp() override { ASSERT_TRUE(sim_.start()); }

  // Makes a real chat model whose base URL points at the simulator, so requests go over HTTP as
  // they would to the service. An empty key makes the simulator answer 401, which the
  // refused-model check relies on.
  std::shared_ptr<llm::ChatModel> model(const std::string& key = "sk-test") {
    llm::ProviderConfig c;
    c.provider = "openai";
    c.model = "gpt-4o";
    c.temperature = 0.7;
    c.api_key = key;
    c.base_url = sim_.url(sim::kOpenAIPrefix) + "/v1";
    return llm::make_chat_model(c, http::default_client()).value_or(nullptr);
  }

  // Each runner notes its arguments as one line of text, such as "mcp:ls", and returns a fixed
  // result. The three results differ in form (content, a JSON array of text parts, a plain
  // string), so different kinds of NodeResult pass through the tools. The lambdas hold the
  // fixture's pointer, so a node using them must not outlive the test.
  NodeRunners fake_runners() {
    NodeRunners r;
    r.browser = [this](const std::optional<std::string>& person, const std::string& task) -> NodeResult {
      calls_.push_back("browser:" + person.value_or("<none>") + ":" + task);
      return NodeResult::with_content("page says hi");
    };
    r.mcp = [this](const std::string& task) -> NodeResult {
      calls_.push_back("mcp:" + task);
      return Json::array({{{"type", "text"}, {"text", "listed"}}});
    };
    r.claude_code = [this](const std::string& prompt, const std::string& repo) -> NodeResult {
      calls_.push_back("claude:" + prompt + ":" + repo);
      return std::string("reviewed");
    };
    return r;
  }

  // Returns the bodies sent to the model in order, one per model call, so sent[0] is the first
  // call. The sim:: prefix is needed because this method hides the function of the same name.
  std::vector<Json> model_requests() {
    std::vector<Json> out;
    for (const auto& r : sim::model_requests(sim_, "openai")) out.push_back(r.json());
    return out;
  }

  sim::PlatformSim sim_;
  std::vector<std::string> calls_;
};

TEST_F(PrimaryNodeTest, a_request_without_user_prompt_fails_without_calling_a_model) {
  PrimaryNode node(model(), fake_runners());
  log::Capture capture;
  auto r = node.process_request({{"node_id", "default"}});
  // Comparing the whole record also shows that it carries no timestamp or node_id.
  EXPECT_EQ(r, (Json{{"status", "error"}, {"message", "User prompt is required"}}));
  EXPECT_TRUE(capture.has(spdlog::level::err, "❌ [PrimaryNode] User prompt is required"));
  // The log line adds "..." whatever the prompt's length, so an empty prompt leaves just the dots.
  EXPECT_TRUE(capture.has("📋 [PrimaryNode] Request details - node_id: default, user_prompt: ..."));
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(PrimaryNodeTest, runs_the_agent_through_two_node_tools_with_the_exact_prompt_and_tool_specs) {
  PrimaryNode node(model(), fake_runners());
  // The replies are used up one per model call: two tool calls with their own IDs, then plain
  // text, which ends the run.
  sim::set_model_script(sim_, "openai",
                        {sim::tool_call_reply("browser_use", {{"task", "open example"}}, "t1"),
                         sim::tool_call_reply("claude_code", {{"prompt", "review"}, {"repo", "/src"}}, "t2"),
                         sim::text_reply("Final Answer: all done")});
  log::Capture capture;
  // "nobody" is not registered, which forces the fallback to "default". The given system prompt
  // must leave no trace, and the exact comparison of the system text below proves it.
  auto r = node.process_request({{"node_id", "nobody"}, {"user_prompt", "do it"}, {"system_prompt", "ignored"}});
  ASSERT_EQ(r["status"], "success") << r.dump();
  EXPECT_EQ(r["node_id"], "default");
  EXPECT_EQ(r["response"], "Final Answer: all done");
  EXPECT_TRUE(r.contains("timestamp"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"browser:<none>:open example", "claude:review:/src"}));
  EXPECT_TRUE(capture.has(spdlog::level::warn, "⚠️ [PrimaryNode] Node nobody not found, using default node"));
  EXPECT_TRUE(capture.has("🛠️ [PrimaryNode] Tools available: ['browser_use', 'mcp_use', 'claude_code']"));
  EXPECT_TRUE(capture.has("✅ [PrimaryNode] Request processed successfully"));

  auto sent = model_requests();
  // Two tool steps and the closing answer make three model calls.
  ASSERT_EQ(sent.size(), 3u);
  const std::string tools_text =
      "browser_use: Use this tool when you need to browse the web to find information, search for content, or "
      "access websites to answer the user's query.\n"
      "mcp_use: Use this tool when you need to perform tasks through the Machine Control Protocol (MCP), such as "
      "file operations, web automation, or accessing external systems.\n"
      "claude_code: Use this tool when you need to perform tasks through the Claude Code, such as file operations, "
      "web automation, or accessing external systems.\nArgs:\n    prompt: The message/task to send to Claude "
      "Code\n    repo: Repository path to analyze\n\nReturns:\n    Result of the Claude Code analysis";
  const std::string names = "browser_use, mcp_use, claude_code";
  // The expected system text of the first call, where the scratchpad is still empty: it ends with
  // the line break after the question. Later calls must begin with this same text, so it serves
  // again as the prefix for the third call.
  const std::string system0 =
      "You are a helpful assistant with access to the following tools:\n\n" + tools_text +
      "\n\nTool names: " + names +
      "\n\nUse the following format:\n\nQuestion: the input question you must answer\nThought: you should always "
      "think about what to do\nAction: the action to take, should be one of [" + names +
      "]\nAction Input: the input to the action\nObservation: the result of the action\n... (this "
      "Thought/Action/Action Input/Observation can repeat N times)\nThought: I now know the final answer\nFinal "
      "Answer: the final answer to the original input question\n\nWhen you have a response to say to the Human, or "
      "if you do not need to use a tool, you MUST use the format:\n\nThought: Do I need to use a tool? No\nFinal "
      "Answer: [your response here]\n\nBegin!\n\nQuestion: do it\n";
  EXPECT_EQ(sent[0]["messages"][0]["content"], system0);
  EXPECT_EQ(sent[0]["messages"][1], (Json{{"role", "user"}, {"content", "do it"}}));
  EXPECT_EQ(sent[0]["temperature"], 0.7);
  const Json& claude = sent[0]["tools"][2]["function"];
  EXPECT_EQ(claude["name"], "claude_code");
  // "claude_code: " is 13 characters long, and its entry is the last in the list, so the rest of
  // the text is exactly the description.
  EXPECT_EQ(claude["description"], tools_text.substr(tools_text.find("claude_code: ") + 13));
  EXPECT_EQ(claude["parameters"], Json::parse(R"({"type": "object",
      "properties": {"prompt": {"type": "string"}, "repo": {"type": "string"}}, "required": ["prompt", "repo"]})"));
  // The work so far is in the system text and follows as messages.
  EXPECT_EQ(sent[2]["messages"][0]["content"],
            system0 + "Action: browser_use\nAction Input: {\"task\":\"open example\"}\nObservation: page says hi\n"
                      "Action: claude_code\nAction Input: {\"prompt\":\"review\",\"repo\":\"/src\"}\nObservation: "
                      "reviewed\n");
  // The system and user messages make two, and each of the two tool steps adds a call and its
  // result: 2 + 2 * 2 = 6.
  EXPECT_EQ(sent[2]["messages"].size(), 6u);
}

TEST_F(PrimaryNodeTest, passes_parameters_to_every_model_call_and_reports_model_and_type_errors) {
  PrimaryNode node(model(), fake_runners());
  sim::set_model_script(sim_, "openai", {sim::tool_call_reply("mcp_use", {{"task", "ls"}}), sim::text_reply("ok")});
  log::Capture capture;
  auto r = node.process_request({{"user_prompt", "list"}, {"parameters", {{"top_p", 0.1}, {"max_tokens", 64}}}});
  ASSERT_EQ(r["status"], "success") << r.dump();
  EXPECT_TRUE(capture.has("🔧 [PrimaryNode] Binding model parameters..."));
  for (const auto& body : model_requests()) {
    EXPECT_EQ(body["top_p"], 0.1);
    EXPECT_EQ(body["max_tokens"], 64);
  }
  EXPECT_EQ(calls_, (std::vector<std::string>{"mcp:ls"}));

  r = node.process_request({{"user_prompt", 12}});
  EXPECT_EQ(r, (Json{{"status", "error"},
                                       {"message", "Error processing request: user_prompt must be text"}}));

  // With no key, nothing is sent and the error names the setting.
  const size_t sent = model_requests().size();
  PrimaryNode keyless(model(""), fake_runners());
  r = keyless.process_request({{"user_prompt", "hi"}});
  const std::string no_key =
      "Error processing request: OpenAI request not sent: no API key (set OPENAI_API_KEY in app_config.json or .env)";
  EXPECT_EQ(r["message"], no_key);
  EXPECT_TRUE(capture.has(spdlog::level::err, "💥 [PrimaryNode] " + no_key));
  EXPECT_EQ(model_requests().size(), sent);
  EXPECT_FALSE(r.contains("node_id"));
}

TEST_F(PrimaryNodeTest, a_tool_that_throws_ends_the_request_with_an_error_record) {
  NodeRunners runners = fake_runners();
  // The second scripted reply would turn this request into a success if the exception were handed
  // to the model as text. The error record shows that the run stopped at the tool instead.
  runners.mcp = [](const std::string&) -> NodeResult { throw std::runtime_error("node exploded"); };
  PrimaryNode node(model(), runners);
  sim::set_model_script(sim_, "openai", {sim::tool_call_reply("mcp_use", {{"task", "x"}}), sim::text_reply("no")});
  auto r = node.process_request({{"user_prompt", "go"}});
  EXPECT_EQ(r["message"], "Error processing request: node exploded");
}

TEST_F(PrimaryNodeTest, the_registry_replaces_entries_and_never_drops_default) {
  PrimaryNode node(model(), fake_runners());
  log::Capture capture;
  EXPECT_EQ(node.get_status()["nodes"], Json::array({"default"}));
  EXPECT_EQ(node.get_status()["status"], "operational");

  auto replacement = model();
  EXPECT_EQ(node.register_node("default", replacement),
            (Json{{"status", "success"}, {"message", "Node default registered successfully"}}));
  // This compares pointers, so it proves that the registry holds the very object passed in, not
  // one with equal settings.
  EXPECT_EQ(node.model("default"), replacement);
  node.register_node("n1", model());
  EXPECT_EQ(node.get_status()["nodes"], Json::array({"default", "n1"}));
  EXPECT_TRUE(capture.has("Registered new node: n1"));

  // One record serves both refusals, the protected default and an ID that was never registered.
  const Json refused{{"status", "error"},
                                       {"message", "Node not found or cannot unregister default node"}};
  EXPECT_EQ(node.unregister_node("default"), refused);
  EXPECT_EQ(node.unregister_node("ghost"), refused);
  EXPECT_TRUE(capture.has(spdlog::level::warn, "Failed to unregister node: ghost"));
  EXPECT_EQ(node.unregister_node("n1"),
            (Json{{"status", "success"}, {"message", "Node n1 unregistered successfully"}}));
  EXPECT_EQ(node.get_status()["nodes"], Json::array({"default"}));

  // A registered node's own model answers requests naming it.
  auto other = model();
  node.register_node("n2", other);
  sim::set_model_script(sim_, "openai", {sim::text_reply("from n2")});
  auto r = node.process_request({{"node_id", "n2"}, {"user_prompt", "hi"}});
  // The ID in the response shows that the request stayed with n2 and did not fall back to the
  // default.
  EXPECT_EQ(r["node_id"], "n2");
  EXPECT_EQ(r["response"], "from n2");
}

}  // namespace
}  // namespace vt
