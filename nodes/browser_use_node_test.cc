/*
 * Tests the browser node against a simulator that plays the credentials service, the model and a
 * web site. The fixture points the settings at the simulator and rebuilds the node's shared state
 * for each test, because that state would otherwise carry over from one test to the next. The
 * tests then climb from the start-up lines and the model rules, through the failure text and the
 * credentials action, to a full run in a real browser. Most of them read the outcome from captured
 * logs, the remembered person or the requests the simulator received.
 */
#include "nodes/browser_use_node.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/browser/process_scan.h"
#include "platform/json.h"
#include "tests/xvfb_for_testing.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/process.h"
#include "services/brevane_service.h"
#include "setup_config.h"
#include "sim/platform_sim.h"
#include "sim/sim_models.h"
#include "tests/test_support.h"

namespace vt {
namespace {
namespace fs = std::filesystem;

// Both region names are listed because the Bedrock rule writes the region under each of them.
const char* kAwsVars[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_DEFAULT_REGION"};

// Gives each test a private directory, environment and simulator, with a shared Module built from
// settings that name no model key.
class BrowserUseNodeTest : public ::testing::Test {
 protected:
  // The order matters: the simulator must be running before its URLs can be read, and the settings
  // must be in place before the Module is built, since its BrevaneService is expected to carry the
  // simulator's address.
  void SetUp() override {
    reset_config_for_testing();
    ASSERT_TRUE(sim_.start());
    env_.set("BREVANE_TOKEN", "token-1")
        .set("BREVANE_CREDENTIALS_BASE_URL", sim_.url(sim::kCredentialsPrefix))
        .unset("PERSON_ID");
    for (const char* v : kAwsVars) env_.unset(v);
    auto& config = get_config();
    config.set("BREVANE_BASE_URL", sim_.url(sim::kBrevanePrefix));
    // Blanks every key the model rules look at, so a key configured on the test machine cannot
    // select a model.
    for (const char* k : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"})
      config.set(k, "");
    config.set("AWS_REGION", "us-east-1");
    ::testing::internal::CaptureStdout();  // the module's start-up lines
    // Drops a Module left by earlier code; the controller() call then builds a new one while
    // stdout is being captured.
    BrowserUseNode::reset_module_for_testing();
    BrowserUseNode::controller();
    startup_lines_ = ::testing::internal::GetCapturedStdout();
  }
  // The Module and the settings refer to this test's simulator, so neither may outlive it.
  void TearDown() override {
    BrowserUseNode::reset_module_for_testing();
    reset_config_for_testing();
  }
  // Puts one record into a simulator table under its ID, replacing what was there.
  void seed(const std::string& table, const std::string& id, const Json& record) {
    sim_.with_data([&](Json& d) { d[table][id] = record; });
  }

  // Declared before cwd_, which is built from its path. Members are destroyed in reverse, so cwd_
  // ends before the directory goes.
  testing::TempDir dir_;
  testing::ScopedCwd cwd_{dir_.path()};
  env::ScopedEnv env_;
  sim::PlatformSim sim_;
  std::string startup_lines_;
};

TEST_F(BrowserUseNodeTest, module_state_is_made_once_with_its_printed_lines) {
  // The exact text of an ordinary build; a packaged build would print two more lines about system
  // browsers.
  EXPECT_EQ(startup_lines_,
            "🔧 [BrowserUseNode] Loading configuration...\n"
            "✅ [BrowserUseNode] Configuration loaded\n"
            "🔒 [BrowserUseNode] Browser agent telemetry disabled\n"
            "🔧 [BrowserUseNode] Initializing browser controller...\n"
            "✅ [BrowserUseNode] Controller initialized\n"
            "🔧 [BrowserUseNode] Initializing brevane service...\n"
            "✅ [BrowserUseNode] Brevane service initialized\n");
  ::testing::internal::CaptureStdout();
  // Neither constructor prints, because SetUp has already built the Module that both share.
  BrowserUseNode a("p-1");
  BrowserUseNode b;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Equal pointers show that the second call did not build another controller.
  EXPECT_EQ(BrowserUseNode::controller(), BrowserUseNode::controller());
  EXPECT_EQ(BrowserUseNode::brevane_service()->base_url(), sim_.url(sim::kBrevanePrefix));

  auto actions = BrowserUseNode::controller()->actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].name, "get_plugin_secure_credentials");
  EXPECT_EQ(actions[0].description,
            "use this to get credentials products and plugins. \n"
            "    plugin names are: atlassian, zapier, telegram\n"
            "    Only provide one of the plugin names as the node_plugin_name\n"
            "    ");
  ASSERT_EQ(actions[0].params.size(), 1u);
  EXPECT_EQ(actions[0].params[0].name, "node_plugin_name");

  auto profile = BrowserUseNode::_browser_profile();
  EXPECT_FALSE(profile.headless);
  EXPECT_TRUE(profile.user_data_dir.empty());
  EXPECT_EQ(profile.browser_type, "");  // not macOS
}

// Runs each case through _choose_model and checks the provider, the log and the AWS variables it
// leaves behind.
TEST_F(BrowserUseNodeTest, model_rules_apply_to_values_each_filled_from_the_settings) {
  struct Case {
    const char* name;
    std::optional<Json> node;          // nullopt: the service has none (404)
    std::map<std::string, std::string> settings;
    std::string provider, model, key, aws_key, region;  // empty provider: no rule holds
    const char* log_line;
    // The service answers 500 although the node's record is seeded. The anthropic_key in that
    // record must then have no effect, and the OpenAI setting decides.
    bool fetch_fails = false;
  };
  const std::string bedrock = "us.anthropic.claude-sonnet-4-20250514-v1:0";
  // In the second case the node has just "ant-n" and the settings hold AKS and SS. The merged
  // values contain a full AWS pair, so Bedrock wins and the API key stays empty. In the fourth, an
  // empty AWS key leaves half a pair, and the Anthropic key is next in line.
  const std::vector<Case> cases = {
      {"node AWS pair wins over every key",
       Json{{"aws_access_key_id", "AKN"}, {"aws_secret_access_key", "SN"}, {"aws_region", "eu-west-1"},
            {"anthropic_key", "ant-n"}, {"openai_key", "oa-n"}},
       {}, "bedrock", bedrock, "", "AKN", "eu-west-1", "🚀 [BrowserUseNode] Using AWS Bedrock Claude (Priority 1)"},
      {"anthropic in the node, AWS pair in the settings",
       Json{{"anthropic_key", "ant-n"}},
       {{"AWS_ACCESS_KEY_ID", "AKS"}, {"AWS_SECRET_ACCESS_KEY", "SS"}},
       "bedrock", bedrock, "", "AKS", "us-east-1", "🚀 [BrowserUseNode] Using AWS Bedrock Claude (Priority 1)"},
      {"AWS pair without a region anywhere",
       Json{{"aws_access_key_id", "AKN"}, {"aws_secret_access_key", "SN"}},
       {{"AWS_REGION", ""}}, "bedrock", bedrock, "", "AKN", "", "🚀 [BrowserUseNode] Using AWS Bedrock Claude (Priority 1)"},
      {"empty AWS key counts as absent",
       Json{{"aws_access_key_id", ""}, {"aws_secret_access_key", "SN"}, {"anthropic_key", "ant-n"}},
       {}, "anthropic", "claude-3-5-sonnet-20241022", "ant-n", "", "",
       "🚀 [BrowserUseNode] Using Anthropic Direct API (Priority 2)"},
      {"AWS key without a secret",
       Json{{"aws_access_key_id", "AKN"}, {"openai_key", "oa-n"}},
       {}, "openai", "gpt-4", "oa-n", "", "", "🚀 [BrowserUseNode] Using OpenAI API"},
      {"no node credentials, anthropic setting", std::nullopt,
       {{"ANTHROPIC_API_KEY", "ant-s"}, {"OPENAI_API_KEY", "oa-s"}}, "anthropic", "claude-3-5-sonnet-20241022",
       "ant-s", "", "", "❌ [BrowserUseNode] No node credentials received from Brevane"},
      {"failed fetch, openai setting", Json{{"anthropic_key", "ant-n"}},
       {{"OPENAI_API_KEY", "oa-s"}}, "openai", "gpt-4", "oa-s", "", "", "🚀 [BrowserUseNode] Using OpenAI API", true},
      {"nothing anywhere", Json::object(), {}, "", "", "", "", "",
       "❌ [BrowserUseNode] No valid AI credentials found in node or config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the table first; otherwise a case without node credentials would find the record of
    // the case before.
    sim_.with_data([&](Json& d) { d["node_credentials"] = Json::object(); });
    if (c.node) seed("node_credentials", BROWSER_NODE_ID, *c.node);
    if (c.fetch_fails) sim_.inject({"GET", std::string(sim::kCredentialsPrefix) + "/node-secure-credentials", 500});
    // Drops the values set by SetUp and by the previous case, which is why the service address has
    // to be set again. The Module itself is kept, as _choose_model asks for the settings on each
    // call.
    reset_config_for_testing();
    get_config().set("BREVANE_BASE_URL", sim_.url(sim::kBrevanePrefix));
    for (const auto& [k, v] : c.settings) get_config().set(k, v);
    // An earlier Bedrock case has set these, and the check for the other providers expects
    // AWS_ACCESS_KEY_ID to be absent.
    for (const char* v : kAwsVars) env::unset(v);
    // Makes the request count below cover this case alone.
    sim_.clear_requests();
    log::Capture logs;

    BrowserUseNode sut;
    if (c.provider.empty()) {
      EXPECT_THROW(sut._choose_model(), std::runtime_error);
      EXPECT_TRUE(logs.has(spdlog::level::err, c.log_line)) << logs.dump();
      continue;
    }
    llm::ProviderConfig pc = sut._choose_model();
    EXPECT_TRUE(logs.has(c.log_line)) << logs.dump();
    EXPECT_EQ(pc.provider, c.provider);
    EXPECT_EQ(pc.model, c.model);
    EXPECT_EQ(pc.api_key, c.key);
    EXPECT_EQ(pc.aws_access_key_id, c.aws_key);
    EXPECT_EQ(pc.aws_region, c.region);
    auto calls = sim_.requests_to(std::string(sim::kCredentialsPrefix) + "/node-secure-credentials/node/" + BROWSER_NODE_ID);
    // Exactly one request: the credentials are fetched once per choice, and a failed fetch is not
    // repeated.
    EXPECT_EQ(calls.size(), 1u);
    if (c.provider == "bedrock") {
      EXPECT_EQ(env::get("AWS_ACCESS_KEY_ID"), c.aws_key);
      EXPECT_EQ(env::get("AWS_SECRET_ACCESS_KEY"), pc.aws_secret_access_key);
      EXPECT_EQ(env::get("AWS_REGION"), c.region);
      EXPECT_EQ(env::get("AWS_DEFAULT_REGION"), c.region);
      // Children see them; the C environment, read by libcurl on other
      // threads, gained no names.
      EXPECT_EQ(env::snapshot()["AWS_ACCESS_KEY_ID"], c.aws_key);
      // The variables are visible through env::get and env::snapshot but not through the C
      // library's own lookup.
      for (const char* v : kAwsVars) EXPECT_EQ(::getenv(v), nullptr) << v;
    } else {
      // Holds for the half pair too: a key without a secret is not published.
      EXPECT_FALSE(env::get("AWS_ACCESS_KEY_ID"));
    }
  }
}

// Follows a failure from _choose_model up to the returned text, and checks who is remembered
// afterwards.
TEST_F(BrowserUseNodeTest, without_model_credentials_the_task_fails_before_any_browser) {
  log::Capture logs;
  BrowserUseNode sut("person-7");
  std::string result = sut.run_browser_task("Open the site");
  // The exception's message arrives unchanged behind the fixed prefix that run_browser_task adds.
  EXPECT_EQ(result, "Browser task failed: No valid AI credentials found in node or config");
  EXPECT_TRUE(logs.has(spdlog::level::err,
                       "💥 [BrowserUseNode] Browser task failed: No valid AI credentials found in node or config"));
  EXPECT_TRUE(logs.has("🎯 [BrowserUseNode] Starting browser task"));
  // use_browser logs this line just before it builds the agent, so its absence shows that the run
  // stopped earlier.
  EXPECT_FALSE(logs.contains("Creating browser agent"));
  // The person is stored before the task is tried, so a failed run remembers it as well.
  EXPECT_EQ(BrowserUseNode::remembered_person_id(), "person-7");

  // The environment's person wins, for every node.
  env_.set("PERSON_ID", "person-env");
  BrowserUseNode("person-8").run_browser_task("x");
  EXPECT_EQ(BrowserUseNode::remembered_person_id(), "person-env");
  // An empty PERSON_ID counts as unset. This node has no person either, so the run clears the
  // remembered one.
  env_.set("PERSON_ID", "");
  BrowserUseNode().run_browser_task("x");
  EXPECT_EQ(BrowserUseNode::remembered_person_id(), std::nullopt);
}

// Calls the registered action through the controller, as an agent would, and compares its text and
// the number of secrets it reports.
TEST_F(BrowserUseNodeTest, credentials_action_answers) {
  seed("plugin_credentials", "person-1",
       {{"atlassian_email", "ada@example.org"}, {"atlassian_password", "pw-123"}, {"zapier_api_key", "zap-9"}});
  BrowserUseNode("person-1").run_browser_task("remember person-1");  // fails (no model keys) but remembers
  struct Case {
    const char* person_env;  // nullptr: the remembered person
    const char* plugin;
    std::string answer;
    size_t secrets;
  };
  // "Atlassian" matches in spite of the capital. telegram is a known plugin, but person-1 has no
  // such field, so the answer holds null and no secret. For person-2 the missing record is noticed
  // before the plugin name, so even github gets "No credentials found".
  const std::vector<Case> cases = {
      {nullptr, "Atlassian", R"({"atlassian_email":"ada@example.org","atlassian_password":"pw-123"})", 2},
      {nullptr, "zapier", R"({"zapier_api_key":"zap-9"})", 1},
      {nullptr, "telegram", R"({"telegram_chat_id":null})", 0},
      {nullptr, "github", "This plugin is not supported", 0},
      {"person-2", "atlassian", "No credentials found", 0},
      {"person-2", "github", "No credentials found", 0},
  };
  auto controller = BrowserUseNode::controller();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + (c.person_env ? " as " + std::string(c.person_env) : ""));
    // An empty value makes the action fall back to the remembered person-1.
    env_.set("PERSON_ID", c.person_env ? c.person_env : "");
    browser::ActionContext ctx;
    auto r = controller->execute("get_plugin_secure_credentials", {{"node_plugin_name", c.plugin}}, ctx);
    // Refusals are ordinary text answers, so ok is true for them too.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.content, c.answer);
    EXPECT_EQ(r.secrets.size(), c.secrets);
  }
  // The fetch that failed for person-2 is the only error line; no secret was logged.
  env_.unset("PERSON_ID");
  log::Capture logs;
  browser::ActionContext ctx;
  // With PERSON_ID unset this looks up person-1, whose record does contain pw-123, so the log
  // check has something to catch.
  controller->execute("get_plugin_secure_credentials", {{"node_plugin_name", "atlassian"}}, ctx);
  EXPECT_FALSE(logs.contains("pw-123"));
}

// The whole road: a real, visible browser under a virtual display; the model's
// replies scripted in the simulator, which also holds the site and the credentials.
TEST_F(BrowserUseNodeTest, runs_a_task_end_to_end_in_a_visible_browser) {
  // Without a virtual display, a browser or its driver the test is skipped and not failed.
  const std::string display = testing::shared_xvfb_display();
  if (display.empty()) GTEST_SKIP() << "Xvfb cannot start";
  if (proc::find_executable("chromedriver").empty() || proc::find_executable("chromium").empty())
    GTEST_SKIP() << "chromium or chromedriver is not installed";
  // Serves as TMPDIR for the run, so files or processes left behind can be found by this path at
  // the end.
  testing::TempDir tmp;
  env_.set("DISPLAY", display)
      .set("TMPDIR", tmp.str())
      .set("OPENAI_BASE_URL", sim_.url(sim::kOpenAIPrefix) + "/v1");
  // An OpenAI key is the sole model credential, so the third rule applies; OPENAI_BASE_URL sends
  // the requests to the simulator.
  seed("node_credentials", BROWSER_NODE_ID, {{"openai_key", "sk-node-openai"}});
  seed("plugin_credentials", "person-42", {{"atlassian_email", "ada@example.org"}, {"atlassian_password", "pw-secret-77"}});
  const std::string thanks = "Thank you, Ada Lovelace. Your message was received as submission 1.";
  // Builds one model reply; several pairs in the list become several tool calls in the same reply.
  auto calls = [](std::vector<std::pair<std::string, Json>> list) {
    Json reply = {{"tool_calls", Json::array()}};
    for (auto& [name, args] : list) reply["tool_calls"].push_back({{"name", name}, {"arguments", args}});
    return reply;
  };
  // Five replies make five steps: open the form, fetch the credentials, fill in three fields and
  // click, extract the page text, finish. The form is filled in a single step because that reply
  // carries four calls.
  sim::set_model_script(
      sim_, "openai",
      Json::array({calls({{"open_url", {{"url", sim_.url("/site/form")}}}}),
                   calls({{"get_plugin_secure_credentials", {{"node_plugin_name", "atlassian"}}}}),
                   calls({{"input_text", {{"index", 0}, {"text", "Ada Lovelace"}}},
                          {"input_text", {{"index", 1}, {"text", "ada@example.org"}}},
                          {"input_text", {{"index", 2}, {"text", "My password is pw-secret-77"}}},
                          {"click_element", {{"index", 3}}}}),
                   calls({{"extract_content", Json::object()}}),
                   calls({{"done", {{"text", thanks}, {"success", true}}}})}));
  log::Capture logs;
  std::string result = BrowserUseNode("person-42").run_browser_task("Send the contact form as Ada");

  // rfind with position 0 tests the beginning alone; the history that follows these lines is not
  // compared here.
  EXPECT_EQ(result.rfind("Result: " + thanks + "\nSuccess: true\nSteps: 5\n", 0), 0u) << result;
  auto submissions = sim_.with_data([](Json& d) { return d.value("site_submissions", Json::array()); });
  // The site's form reader gives the fields sorted by name.
  EXPECT_EQ(submissions, Json::parse(R"([{"email":"ada@example.org","message":"My password is pw-secret-77",
                                        "name":"Ada Lovelace"}])"));
  auto requests = sim::model_requests(sim_, "openai");
  // One request for each scripted reply, so the run neither repeated a step nor stopped early.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.json()["model"], "gpt-4");
    EXPECT_NE(r.body.find("data:image/jpeg;base64,"), std::string::npos);  // the screenshot
  }
  bool offered = false;
  const Json first_request = requests[0].json();
  for (const auto& tool : first_request["tools"])
    offered = offered || tool["function"]["name"] == "get_plugin_secure_credentials";
  EXPECT_TRUE(offered);
  // The model read the credentials and the extracted text; the result and the logs never show the secrets.
  EXPECT_NE(requests[2].body.find("pw-secret-77"), std::string::npos);
  // The fifth request follows extract_content, so it carries the text read from the page. The
  // result alone would prove less, since the script supplies the same sentence to done.
  EXPECT_NE(requests[4].body.find(thanks), std::string::npos);
  // Both values were handed out by the action as secrets and then typed into the form, so they had
  // several chances to show up in the history or the logs.
  for (const char* secret : {"pw-secret-77", "ada@example.org"}) {
    EXPECT_EQ(result.find(secret), std::string::npos) << result;
    EXPECT_FALSE(logs.contains(secret)) << logs.dump();
  }
  // The history still names the action that was used; just the values are kept out.
  EXPECT_NE(result.find("get_plugin_secure_credentials"), std::string::npos);
  EXPECT_TRUE(logs.has("✅ [BrowserUseNode] Browser agent completed"));
  // Nothing is left: no browser, no driver, no profile or temporary folder.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_TRUE(browser::processes_mentioning(tmp.str()).empty());
}

}  // namespace
}  // namespace vt
