#include "platform/browser/agent.h"

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/browser/process_scan.h"
#include "platform/browser/scripted_chat_model.h"
#include "services/hybrid_computer_service/xvfb_for_testing.h"
#include "platform/env.h"
#include "platform/process.h"
#include "sim/platform_sim.h"
#include "tests/test_support.h"

namespace vt::browser {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

Action echo_action(std::vector<ActionParam> params) {
  return {"echo", "Echoes its arguments.", std::move(params),
          [](const json& args, ActionContext&) { return ActionResult::text(args.dump()); }};
}

TEST(BrowserControllerTest, arguments_are_checked_against_typed_parameters) {
  using T = ActionParam::Type;
  const Action action = echo_action({{"index", T::kInteger, "", true},
                                     {"text", T::kString, "", true},
                                     {"flag", T::kBoolean, "", false}});
  struct Case {
    json args;
    std::string error;  // empty: accepted
    json index_after;
  };
  const std::vector<Case> cases = {
      {{{"index", 3}, {"text", "a"}}, "", 3},
      {{{"index", "7"}, {"text", "a"}}, "", 7},
      {{{"index", 2.0}, {"text", "a"}, {"flag", true}}, "", 2},
      {{{"text", "a"}}, "Invalid arguments for echo: missing 'index'", nullptr},
      {{{"index", "x"}, {"text", "a"}}, "Invalid arguments for echo: 'index' must be an integer", nullptr},
      {{{"index", 1.5}, {"text", "a"}}, "Invalid arguments for echo: 'index' must be an integer", nullptr},
      {{{"index", 1}, {"text", 5}}, "Invalid arguments for echo: 'text' must be a string", nullptr},
      {{{"index", 1}, {"text", "a"}, {"flag", "yes"}}, "Invalid arguments for echo: 'flag' must be a boolean", nullptr},
      {json::array({1}), "Invalid arguments for echo: expected an object", nullptr},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto error = Controller::check_arguments(action, c.args);
    EXPECT_EQ(error.value_or(""), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(c.args["index"], c.index_after);
    }
  }
}

TEST(BrowserControllerTest, executes_registered_actions_and_reports_failures_as_results) {
  Controller sut;
  ASSERT_TRUE(sut.register_action(echo_action({{"text", ActionParam::Type::kString}})));
  EXPECT_FALSE(sut.register_action(echo_action({})));  // the name is taken
  ASSERT_TRUE(sut.register_action({"boom", "Throws.", {}, [](const json&, ActionContext&) -> ActionResult {
                                     throw std::runtime_error("kaput");
                                   }}));
  ASSERT_TRUE(sut.register_action({"lost", "Loses the browser.", {}, [](const json&, ActionContext&) -> ActionResult {
                                     throw BrowserError("gone");
                                   }}));
  ActionContext ctx;
  auto ok = sut.execute("echo", {{"text", "hi"}}, ctx);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.content, R"({"text":"hi"})");
  EXPECT_EQ(sut.execute("nope", json::object(), ctx).error, "Unknown action: nope");
  EXPECT_EQ(sut.execute("boom", json::object(), ctx).error, "boom failed: kaput");
  EXPECT_THROW(sut.execute("lost", json::object(), ctx), BrowserError);

  auto spec = Controller::tool_spec(sut.actions()[0]);
  EXPECT_EQ(spec.name, "echo");
  EXPECT_EQ(spec.parameters, json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})"));
}

TEST(BrowserControllerTest, key_names_become_webdriver_keys) {
  EXPECT_EQ(webdriver_key("Enter"), "\xEE\x80\x87");
  EXPECT_EQ(webdriver_key("control"), "\xEE\x80\x89");
  EXPECT_EQ(webdriver_key("F5"), "\xEE\x80\xB5");
  EXPECT_EQ(webdriver_key("a"), "a");
  EXPECT_EQ(webdriver_key("é"), "é");
  EXPECT_EQ(webdriver_key("Hyper"), "");
  EXPECT_EQ(webdriver_key("F13"), "");
}

// Runs a real, visible browser under a virtual display, against the simulator's
// test site; every run's files go to a private TMPDIR so leftovers can be found.
class BrowserAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string display = testing::shared_xvfb_display();
    if (display.empty()) GTEST_SKIP() << "Xvfb cannot start";
    if (proc::find_executable("chromedriver").empty() || proc::find_executable("chromium").empty())
      GTEST_SKIP() << "chromium or chromedriver is not installed";
    env_.set("DISPLAY", display).set("TMPDIR", tmp_.str());
    ASSERT_TRUE(sim_.start());
  }
  void expect_nothing_left() {
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "a run folder was left in " << tmp_.str();
    EXPECT_TRUE(processes_mentioning(tmp_.str()).empty()) << "a browser or driver process is still running";
  }

  testing::TempDir tmp_;
  env::ScopedEnv env_;
  sim::PlatformSim sim_;
};

TEST_F(BrowserAgentTest, failed_steps_are_recorded_until_the_failure_limit) {
  const std::string home = sim_.url("/site/");
  auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedChatModel::Reply>{
      ScriptedChatModel::calls({{"open_url", {{"url", home}}}}),
      ScriptedChatModel::calls({{"fly_away", json::object()}}),
      ScriptedChatModel::calls({{"click_element", {{"index", 99}}}}),
      ScriptedChatModel::calls({{"input_text", {{"index", "first"}}}}),
      ScriptedChatModel::calls({{"open_url", {{"url", sim_.url("/site/slow?seconds=6")}}}}),
  });
  AgentSettings settings;
  settings.max_failures = 4;
  BrowserProfile profile;
  profile.page_load_timeout = std::chrono::milliseconds(3000);
  Agent sut("Do impossible things", model, nullptr, profile, settings);
  try {
    sut.run();
    FAIL() << "the run should have stopped";
  } catch (const BrowserError& e) {
    FAIL() << "the browser failed: " << e.what();
  } catch (const AgentError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Stopped after 4 consecutive failed steps; last error: The page did not finish loading: " +
                  sim_.url("/site/slow?seconds=6"));
  }
  // Each failure reached the model in the next step.
  auto seen = model->seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NE(seen[1][1].text().find("[0] <a id=\"form-link\" href=\"/site/form\">Contact form</a>"),
            std::string::npos)
      << seen[1][1].text();
  EXPECT_EQ(seen[1][1].content.size(), 2u);  // the screenshot
  EXPECT_NE(seen[2][1].text().find("Step failed: Unknown action: fly_away"), std::string::npos);
  EXPECT_NE(seen[3][1].text().find("Element index 99 does not exist"), std::string::npos);
  EXPECT_NE(seen[4][1].text().find("Invalid arguments for input_text: 'index' must be an integer"),
            std::string::npos);
  expect_nothing_left();
}

TEST_F(BrowserAgentTest, a_killed_driver_ends_the_run_and_leaves_no_browser) {
  const std::string tmp = tmp_.str();
  auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedChatModel::Reply>{
      ScriptedChatModel::calls({{"open_url", {{"url", sim_.url("/site/about")}}}}),
      [tmp](const std::vector<llm::Message>&) {
        // The driver dies while the model thinks.
        for (int pid : processes_mentioning(tmp)) {
          std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
          std::string name;
          std::getline(comm, name);
          if (name == "chromedriver") ::kill(pid, SIGKILL);
        }
        return ScriptedChatModel::result_with({{"extract_content", json::object()}});
      },
  });
  Agent sut("Read the page", model, nullptr, BrowserProfile{});
  EXPECT_THROW(sut.run(), BrowserError);
  expect_nothing_left();
}

TEST(BrowserSessionTest, a_browser_that_cannot_start_leaves_nothing) {
  testing::TempDir tmp;
  env::ScopedEnv env;
  env.set("TMPDIR", tmp.str()).set("DISPLAY", ":99");
  BrowserProfile profile;
  profile.driver_path = "/nonexistent/chromedriver";
  try {
    BrowserSession::start(profile);
    FAIL() << "started without a driver";
  } catch (const BrowserError& e) {
    EXPECT_NE(std::string(e.what()).find("Browser could not start: browser driver /nonexistent/chromedriver"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace vt::browser
