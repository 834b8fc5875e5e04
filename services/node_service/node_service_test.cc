/*
 * Drives NodeService with recording runners and a primary node whose model calls go to a simulated
 * provider. A test calls use_node and then compares up to four traces of the call: the returned
 * record, the newest ring entry, the runner calls noted in calls_, and the captured log lines. The
 * fixture is built anew for each test, so ring sizes and calls start from zero. The NodeFailure
 * tests at the end check the free functions and need no fixture.
 */
#include "services/node_service/node_service.h"

#include <gtest/gtest.h>

#include "node_manager.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "services/node_service/recent_requests.h"
#include "sim/platform_sim.h"
#include "sim/sim_models.h"

namespace vt {
namespace {
// Returns the keys in the record's own order, and the tests compare that order too: "status",
// "result", "timestamp" is not alphabetical, so a JSON type that sorts its keys would fail them.
std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

// The runners capture `this` and the service holds a plain pointer to the primary node. Members
// are destroyed in reverse order, so service_, declared last, goes before everything it refers to.
class NodeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator has to be up before its URL goes into the provider settings below. A failed
    // ASSERT in SetUp also keeps the test body from running.
    ASSERT_TRUE(sim_.start());
    llm::ProviderConfig c;
    c.provider = "openai";
    c.model = "gpt-4o";
    c.api_key = "sk-test";
    c.base_url = sim_.url(sim::kOpenAIPrefix) + "/v1";
    // The primary node gets empty runners of its own, so whatever lands in calls_ came from the
    // service's direct dispatch and not from a tool of the primary node.
    primary_ = std::make_unique<PrimaryNode>(llm::make_chat_model(c, http::default_client()).value_or(nullptr),
                                             NodeRunners{});
    // Reads browser_result_ at the time of the call, so a test can set another result after the
    // service has been built.
    runners_.browser = [this](const std::optional<std::string>& person, const std::string& task) -> NodeResult {
      calls_.push_back("browser:" + person.value_or("<none>") + ":" + task);
      return browser_result_;
    };
    runners_.mcp = [this](const std::string& task) -> NodeResult {
      calls_.push_back("mcp:" + task);
      // A list has no content member and is no text, so it takes the route of being dumped as JSON
      // text.
      return Json::array({{{"type", "text"}, {"text", "file list"}}});
    };
    runners_.claude_code = [this](const std::string& prompt, const std::string& repo) -> NodeResult {
      // Notes the repository as well, which lets the dispatch test see the "." that the service
      // passes.
      calls_.push_back("claude:" + prompt + ":" + repo);
      return Json{{"content", "analysis"}};
    };
    // Takes a copy of runners_. Changing runners_ in a test does not reach this service; a new one
    // must be built for that.
    service_ = std::make_unique<NodeService>(ring_, primary_.get(), runners_);
  }

  sim::PlatformSim sim_;
  std::shared_ptr<RecentRequests> ring_ = std::make_shared<RecentRequests>();
  std::unique_ptr<PrimaryNode> primary_;
  NodeRunners runners_;
  NodeResult browser_result_ = std::string("browsed");
  std::vector<std::string> calls_;
  std::unique_ptr<NodeService> service_;
};

// Pins the exact keys of answer and ring entry for each fixed ID, which differ between the browser
// node and the other two.
TEST_F(NodeServiceTest, dispatches_each_fixed_id_and_records_the_path) {
  struct Case {
    std::string node_id;
    std::vector<std::string> result_keys;
    std::string result_text;
    std::vector<std::string> record_keys;
    std::string request_type;  // "" for the browser record
    std::string call;
  };
  const std::vector<Case> cases = {
      {NodeService::BROWSER_NODE_ID, {"status", "result", "timestamp"}, "browsed",
       {"timestamp", "node_id", "prompt", "result"}, "", "browser:p-1:do it"},
      {NodeService::MCP_NODE_ID, {"status", "node_id", "result"}, R"([{"type":"text","text":"file list"}])",
       {"timestamp", "node_id", "status", "request_type"}, "MCP Task", "mcp:do it"},
      {NodeService::CLAUDE_CODE_NODE_ID, {"status", "node_id", "result"}, "analysis",
       {"timestamp", "node_id", "status", "request_type"}, "Claude Code Task", "claude:do it:."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_id);
    // Cleared for each case, so the comparison below proves that exactly one runner ran, with
    // exactly these arguments.
    calls_.clear();
    Json r = service_->use_node(c.node_id, "do it", "p-1");
    EXPECT_EQ(keys(r), c.result_keys);
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["result"], c.result_text);
    EXPECT_EQ(calls_, std::vector<std::string>{c.call});
    Json rec = ring_->copy().back();
    EXPECT_EQ(keys(rec), c.record_keys);
    EXPECT_EQ(rec["node_id"], c.node_id);
    if (c.request_type.empty()) {
      EXPECT_EQ(rec["prompt"], "do it");
      EXPECT_EQ(rec["result"], "browsed");
    } else {
      EXPECT_EQ(rec["status"], "success");
      EXPECT_EQ(rec["request_type"], c.request_type);
    }
  }
  // Three dispatches, three entries: one record each, with nothing appended twice.
  EXPECT_EQ(ring_->size(), 3u);
}

// Anything but an exact ID falls through to the primary node, and the fixed nodes' runners stay
// untouched.
TEST_F(NodeServiceTest, other_ids_go_to_the_primary_node_without_the_person) {
  // The scripted reply must be in place before use_node, which blocks until the model has
  // answered.
  sim::set_model_script(sim_, "openai", {sim::text_reply("primary says hi")});
  // The same ID in capitals is close enough to catch a comparison that ignores case.
  std::string near_browser = text::to_upper(NodeService::BROWSER_NODE_ID);
  Json r = service_->use_node(near_browser, "hello", "p-1");
  EXPECT_EQ(r["status"], "success");
  // The answer names the primary node's "default", while the ring entry below keeps the ID that
  // the caller sent.
  EXPECT_EQ(r["node_id"], "default");
  EXPECT_EQ(r["response"], "primary says hi");
  EXPECT_TRUE(calls_.empty());
  Json rec = ring_->copy().back();
  EXPECT_EQ(keys(rec), (std::vector<std::string>{"timestamp", "node_id", "status", "request_type"}));
  EXPECT_EQ(rec["node_id"], near_browser);
  EXPECT_EQ(rec["request_type"], "Primary Node");

  // An empty prompt is still text, so it passes the dispatch's check and the primary node refuses
  // it. Nothing is thrown, hence the entry says "Primary Node" and not "Error".
  r = service_->use_node("whatever", "", nullptr);
  EXPECT_EQ(r, (Json{{"status", "error"}, {"message", "User prompt is required"}}));
  rec = ring_->copy().back();
  EXPECT_EQ(rec["status"], "error");
  EXPECT_EQ(rec["request_type"], "Primary Node");
}

TEST_F(NodeServiceTest, browser_results_are_cut_to_500_characters_in_the_ring_only) {
  std::string long_text(500, 'x');
  // The text is now 501 characters in 502 bytes. The cut must drop the whole last character and
  // leave the 500 x's, and the answer must still hold everything.
  long_text += "\xC3\xA9";  // one two-byte character: 501 characters
  browser_result_ = long_text;
  Json r = service_->use_node(NodeService::BROWSER_NODE_ID, "p");
  EXPECT_EQ(r["result"], long_text);
  EXPECT_EQ(ring_->copy().back()["result"], std::string(500, 'x') + "...");

  // The boundary itself: exactly 500 characters are recorded whole, without "...".
  browser_result_ = std::string(500, 'y');
  service_->use_node(NodeService::BROWSER_NODE_ID, "p");
  EXPECT_EQ(ring_->copy().back()["result"], std::string(500, 'y'));
}

TEST_F(NodeServiceTest, turns_browser_results_into_text_and_logs_the_branch) {
  struct Case {
    NodeResult result;
    std::string text;
    std::string line;
  };
  // One case per rule of node_result_text, in the order in which the rules are tried: content
  // member, map entry, plain text, JSON text.
  std::vector<Case> cases = {
      {NodeResult::with_content("own content"), "own content", "📄 [NodeService] Extracted content from result.content"},
      {Json{{"content", "dict content"}, {"other", 1}}, "dict content", "📄 [NodeService] Extracted content from result dict"},
      {std::string("plain"), "plain", "📄 [NodeService] Result is already a string"},
      {Json::array({1, 2}), "[1,2]", "📄 [NodeService] Converted result to string"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so a line logged by an earlier case cannot satisfy a later check.
    log::Capture capture;
    browser_result_ = c.result;
    EXPECT_EQ(service_->use_node(NodeService::BROWSER_NODE_ID, "p")["result"], c.text);
    EXPECT_TRUE(capture.has(c.line)) << capture.dump();
  }
}

TEST_F(NodeServiceTest, errors_are_recorded_and_returned_as_error_records) {
  log::Capture capture;
  // The node ID is valid and the prompt is a number, so the call fails before a runner is chosen.
  // The message gets the "Error using node: " prefix in the answer, while the ring keeps the bare
  // exception text.
  Json r = service_->use_node(NodeService::MCP_NODE_ID, 42);
  EXPECT_EQ(r, (Json{{"status", "error"},
                             {"node_id", NodeService::MCP_NODE_ID},
                             {"message", "Error using node: the prompt must be text"}}));
  Json rec = ring_->copy().back();
  EXPECT_EQ(keys(rec), (std::vector<std::string>{"timestamp", "node_id", "status", "error", "request_type"}));
  EXPECT_EQ(rec["error"], "the prompt must be text");
  EXPECT_EQ(rec["request_type"], "Error");
  EXPECT_TRUE(capture.has(spdlog::level::err, std::string("💥 [NodeService] Error using node ") +
                                                  NodeService::MCP_NODE_ID + ": the prompt must be text"));

  // Covers a runner that throws. service_ holds its own copy of the runners, so the replacement
  // takes effect only in the second service built below.
  runners_.claude_code = [](const std::string&, const std::string&) -> NodeResult {
    throw std::runtime_error("cannot start");
  };
  NodeService failing(ring_, primary_.get(), runners_);
  r = failing.use_node(NodeService::CLAUDE_CODE_NODE_ID, "x");
  EXPECT_EQ(r["message"], "Error using node: cannot start");
}

TEST_F(NodeServiceTest, logs_a_long_prompt_cut_to_100_characters_and_keeps_the_last_100_records) {
  log::Capture capture;
  service_->use_node(NodeService::MCP_NODE_ID, std::string(150, 'a'), "p-9");
  // The log names the person even though the MCP runner is not given one.
  EXPECT_TRUE(capture.has(std::string("🚀 [NodeService] use_node called - node_id: ") + NodeService::MCP_NODE_ID +
                          ", person_id: p-9"));
  EXPECT_TRUE(capture.has("📝 [NodeService] Prompt: " + std::string(100, 'a') + "..."));

  // With the MCP call before them, these make 101 records for a ring that holds 100, so the oldest
  // one falls out and "n0" moves to the front. One more call then pushes "n0" out in turn.
  for (int i = 0; i < 100; ++i) service_->use_node(NodeService::BROWSER_NODE_ID, "n" + std::to_string(i));
  auto records = ring_->copy();
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records.front()["prompt"], "n0");  // the MCP call's record was dropped
  service_->use_node(NodeService::BROWSER_NODE_ID, "n100");
  records = ring_->copy();
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records.front()["prompt"], "n1");
  EXPECT_EQ(records.back()["prompt"], "n100");
}


// The record keeps "success" around a node's failure text; callers that tell
// the user (node-run's exit status, the dashboard) read the text as well.
TEST(NodeFailure, TellsFailureTextsFromResults) {
  // The cases that must not count as failures are the delicate ones: a text that opens with a
  // newline, an "Error:" inside a content list whose text starts with "[", and the word "errors"
  // in mid-sentence. The last case is no object at all and counts as failed.
  const struct {
    Json record;
    bool failed;
  } cases[] = {
      {{{"status", "success"}, {"result", "Error: MCP server configuration not loaded"}}, true},
      {{{"status", "success"}, {"result", "Browser task failed: No valid AI credentials found in node or config"}}, true},
      {{{"status", "success"}, {"result", "An unexpected error occurred: boom"}}, true},
      {{{"status", "success"}, {"result", "Task interrupted by user"}}, true},
      {{{"status", "error"}, {"message", "User prompt is required"}}, true},
      {{{"status", "success"}, {"response", "Error processing request: x"}}, true},
      {{{"status", "success"}, {"result", "\n=== Processing . ===\n✓ Processed ."}}, false},
      {{{"status", "success"}, {"result", "[{\"type\":\"text\",\"text\":\"Error: inside content\"}]"}}, false},
      {{{"status", "success"}, {"response", "The errors were fixed."}}, false},
      {Json("not a record"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(result_failed(c.record), c.failed) << c.record.dump();
}

// Besides the lookup, checks that the usage text shows every fixed ID, so a user can copy one from
// there.
TEST(NodeFailure, ShortNamesStandForTheFixedIds) {
  EXPECT_EQ(node_id_for("browser"), NodeService::BROWSER_NODE_ID);
  EXPECT_EQ(node_id_for("mcp"), NodeService::MCP_NODE_ID);
  EXPECT_EQ(node_id_for("claude-code"), NodeService::CLAUDE_CODE_NODE_ID);
  EXPECT_EQ(node_id_for("primary"), "default");
  EXPECT_EQ(node_id_for("Browser"), "Browser");  // IDs are exact text, as the dispatch compares them
  for (const char* id : {NodeService::BROWSER_NODE_ID, NodeService::MCP_NODE_ID, NodeService::CLAUDE_CODE_NODE_ID})
    EXPECT_NE(node_list_text().find(id), std::string::npos);
}

}  // namespace
}  // namespace vt
