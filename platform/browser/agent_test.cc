#include "platform/browser/agent.h"

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/browser/page_scripts.h"
#include "platform/browser/process_scan.h"
#include "platform/crypto/fernet.h"
#include "platform/browser/scripted_chat_model.h"
#include "platform/json.h"
#include "tests/xvfb_for_testing.h"
#include "platform/env.h"
#include "platform/process.h"
#include "sim/platform_sim.h"
#include "tests/test_support.h"

namespace vt::browser {
namespace {
namespace fs = std::filesystem;

// The handler answers with the arguments it was given, as JSON, so a test can see from the result
// what reached it.
Action echo_action(std::vector<ActionParam> params) {
  return {"echo", "Echoes its arguments.", std::move(params),
          [](const Json& args, ActionContext&) { return ActionResult::text(args.dump()); }};
}

// Besides accepting or refusing, the check converts: a model that sends a number as a string or as
// a whole-valued float is still understood, while 1.5 or a number given for a string parameter is
// refused.
TEST(BrowserControllerTest, arguments_are_checked_against_typed_parameters) {
  using T = ActionParam::Type;
  const Action action = echo_action({{"index", T::kInteger, "", true},
                                     {"text", T::kString, "", true},
                                     {"flag", T::kBoolean, "", false}});
  // index_after is compared for accepted cases alone; the refused ones leave it null.
  struct Case {
    Json args;
    std::string error;  // empty: accepted
    Json index_after;
  };
  // The third field shows the conversion: "7" is accepted and must read back as the integer 7. The
  // first two rows leave out 'flag', which is declared optional, whereas leaving out 'index' is an
  // error. The array row covers arguments that are not an object at all.
  const std::vector<Case> cases = {
      {{{"index", 3}, {"text", "a"}}, "", 3},
      {{{"index", "7"}, {"text", "a"}}, "", 7},
      {{{"index", 2.0}, {"text", "a"}, {"flag", true}}, "", 2},
      {{{"text", "a"}}, "Invalid arguments for echo: missing 'index'", nullptr},
      {{{"index", "x"}, {"text", "a"}}, "Invalid arguments for echo: 'index' must be an integer", nullptr},
      {{{"index", 1.5}, {"text", "a"}}, "Invalid arguments for echo: 'index' must be an integer", nullptr},
      {{{"index", 1}, {"text", 5}}, "Invalid arguments for echo: 'text' must be a string", nullptr},
      {{{"index", 1}, {"text", "a"}, {"flag", "yes"}}, "Invalid arguments for echo: 'flag' must be a boolean", nullptr},
      {Json::array({1}), "Invalid arguments for echo: expected an object", nullptr},
  };
  // Each case is copied because check_arguments rewrites the arguments in place; the converted
  // index is then read from that same copy.
  for (auto c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto error = Controller::check_arguments(action, c.args);
    EXPECT_EQ(error.value_or(""), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(c.args["index"], c.index_after);
    }
  }
}

// A failing action has to become a result the model can read and react to, so an ordinary
// exception must not leave execute(). BrowserError is the exception to this, since no later action
// can succeed once the browser is lost.
TEST(BrowserControllerTest, executes_registered_actions_and_reports_failures_as_results) {
  Controller sut;
  ASSERT_TRUE(sut.register_action(echo_action({{"text", ActionParam::Type::kString}})));
  // The refused registration must leave the first one in place: the spec checked at the end still
  // has the 'text' parameter, which this second action lacks.
  EXPECT_FALSE(sut.register_action(echo_action({})));  // the name is taken
  ASSERT_TRUE(sut.register_action({"boom", "Throws.", {}, [](const Json&, ActionContext&) -> ActionResult {
                                     throw std::runtime_error("kaput");
                                   }}));
  // Same shape as "boom" but with the exception type that has to reach the caller unchanged.
  ASSERT_TRUE(sut.register_action({"lost", "Loses the browser.", {}, [](const Json&, ActionContext&) -> ActionResult {
                                     throw BrowserError("gone");
                                   }}));
  ActionContext ctx;
  auto ok = sut.execute("echo", {{"text", "hi"}}, ctx);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.content, R"({"text":"hi"})");
  // An unknown name is reported in the result too, so a model that invents an action gets told
  // instead of ending the run.
  EXPECT_EQ(sut.execute("nope", Json::object(), ctx).error, "Unknown action: nope");
  EXPECT_EQ(sut.execute("boom", Json::object(), ctx).error, "boom failed: kaput");
  EXPECT_THROW(sut.execute("lost", Json::object(), ctx), BrowserError);

  // The parameter was registered with just a name and a type, and it turns up under "required":
  // parameters are mandatory unless declared otherwise. Its empty description adds no key to the
  // schema.
  auto spec = Controller::tool_spec(sut.actions()[0]);
  EXPECT_EQ(spec.name, "echo");
  EXPECT_EQ(spec.parameters, Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})"));
}

// WebDriver gives special keys code points in Unicode's private use area, written here as UTF-8
// bytes: Enter is U+E007, which encodes as EE 80 87. A single character stands for itself even
// when it takes several bytes, as é does. An unknown name gives an empty string, which callers
// have to tell apart from a key.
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
  // A machine without a virtual display or a browser skips these tests instead of failing them.
  // The environment is set last but before any session starts, because the driver and browser take
  // their display and temporary folder from it.
  void SetUp() override {
    const std::string display = testing::shared_xvfb_display();
    if (display.empty()) GTEST_SKIP() << "Xvfb cannot start";
    if (proc::find_executable("chromedriver").empty() || proc::find_executable("chromium").empty())
      GTEST_SKIP() << "chromium or chromedriver is not installed";
    env_.set("DISPLAY", display).set("TMPDIR", tmp_.str());
    ASSERT_TRUE(sim_.start());
  }
  void run_hard_page_tasks();
  // Call this once the run or session has ended. Both checks depend on TMPDIR pointing at tmp_:
  // the run's files are created under it, and its processes are recognised by mentioning that
  // path.
  void expect_nothing_left() {
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "a run folder was left in " << tmp_.str();
    EXPECT_TRUE(processes_mentioning(tmp_.str()).empty()) << "a browser or driver process is still running";
  }

  // Members are destroyed in reverse order, so the simulator goes first and the temporary folder
  // last, after everything that may still refer to it.
  testing::TempDir tmp_;
  env::ScopedEnv env_;
  sim::PlatformSim sim_;
};

// The first step succeeds and the next four fail, each in a different way: an unknown action, an
// element that does not exist, an argument of the wrong type and a page that loads too slowly.
// With a limit of 4 the run stops at the fifth step.
TEST_F(BrowserAgentTest, failed_steps_are_recorded_until_the_failure_limit) {
  const std::string home = sim_.url("/site/");
  auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedChatModel::Reply>{
      ScriptedChatModel::calls({{"open_url", {{"url", home}}}}),
      ScriptedChatModel::calls({{"fly_away", Json::object()}}),
      ScriptedChatModel::calls({{"click_element", {{"index", 99}}}}),
      ScriptedChatModel::calls({{"input_text", {{"index", "first"}}}}),
      ScriptedChatModel::calls({{"open_url", {{"url", sim_.url("/site/slow?seconds=6")}}}}),
  });
  AgentSettings settings;
  settings.max_failures = 4;
  BrowserProfile profile;
  // Shorter than the 6 seconds the slow page takes to answer, so the last step fails by timeout
  // after about 3 seconds.
  profile.page_load_timeout = std::chrono::milliseconds(3000);
  Agent sut("Do impossible things", model, nullptr, profile, settings);
  try {
    sut.run();
    FAIL() << "the run should have stopped";
  } catch (const BrowserError& e) {
    // This handler comes before the one for AgentError so that a lost browser is reported as such
    // and is not mistaken for the expected stop.
    FAIL() << "the browser failed: " << e.what();
  } catch (const AgentError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Stopped after 4 consecutive failed steps; last error: The page did not finish loading: " +
                  sim_.url("/site/slow?seconds=6"));
  }
  // Each failure reached the model in the next step.
  auto seen = model->seen();
  // Five prompts for five steps: the fourth failure in a row ends the run without asking the model
  // again. The prompt at position n therefore tells what happened in step n, and position 0 is the
  // one sent before anything was done.
  ASSERT_EQ(seen.size(), 5u);
  // Elements are numbered from 0 and shown as their tag with a few attributes and their text. The
  // policies further down search for parts of such lines.
  EXPECT_NE(seen[1][1].text().find("[0] <a id=\"form-link\" href=\"/site/form\">Contact form</a>"),
            std::string::npos)
      << seen[1][1].text();
  EXPECT_EQ(seen[1][1].content.size(), 2u);  // the screenshot
  // The wording of the error is part of what is tested, since this text is all the model has to
  // correct itself with.
  EXPECT_NE(seen[2][1].text().find("Step failed: Unknown action: fly_away"), std::string::npos);
  EXPECT_NE(seen[3][1].text().find("Element index 99 does not exist"), std::string::npos);
  EXPECT_NE(seen[4][1].text().find("Invalid arguments for input_text: 'index' must be an integer"),
            std::string::npos);
  expect_nothing_left();
}

// With the driver gone nothing can ask the browser to quit, so the agent has to end the browser
// process itself and still remove the profile folder.
TEST_F(BrowserAgentTest, a_killed_driver_ends_the_run_and_leaves_no_browser) {
  const std::string tmp = tmp_.str();
  auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedChatModel::Reply>{
      ScriptedChatModel::calls({{"open_url", {{"url", sim_.url("/site/about")}}}}),
      [tmp](const std::vector<llm::Message>&) {
        // The driver dies while the model thinks.
        for (int pid : processes_mentioning(tmp)) {
          // The driver is picked out by its process name, so that the browser, which mentions the
          // same folder, stays alive and has to be cleaned up by the agent.
          std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
          std::string name;
          std::getline(comm, name);
          if (name == "chromedriver") ::kill(pid, SIGKILL);
        }
        // The next action needs the driver, which is by now dead.
        return ScriptedChatModel::result_with({{"extract_content", Json::object()}});
      },
  });
  Agent sut("Read the page", model, nullptr, BrowserProfile{});
  // It must be BrowserError: a lost driver ends the run at once and is not counted as one more
  // failed step for the model to recover from.
  EXPECT_THROW(sut.run(), BrowserError);
  expect_nothing_left();
}

// The hard pages of the test site, one task each, driven by a model that acts
// only on the prompt the agent builds: it finds element numbers by their labels
// in the listed elements, and reads results from what it was told.
using Turn = PolicyChatModel::Turn;

// The lazy list's policy relies on a negative number when no listed element carries the label.
int idx(const std::string& prompt, const std::string& label) { return PolicyChatModel::element_index(prompt, label); }

// The rest of the line after `start` (included) in what the prompt says
// happened so far; empty when absent.
std::string line_from(const std::string& prompt, const std::string& start) {
  // Searching backwards from the "Current page" heading finds the latest mention and ignores the
  // listing below it. A policy can thus report only what an action brought back, not what merely
  // shows in the element list. Without that heading the whole prompt is searched.
  size_t at = prompt.rfind(start, prompt.find("\nCurrent page"));
  if (at == std::string::npos) return "";
  // If the line is the prompt's last, find gives npos and the oversized length makes substr stop
  // at the end of the text.
  return prompt.substr(at, prompt.find('\n', at) - at);
}

Turn act(std::string name, Json args = Json::object()) { return {"", {{std::move(name), std::move(args)}}}; }
// The number is looked up in the prompt of the current step, because elements may be numbered
// differently after the page changes.
Turn click(const std::string& prompt, const std::string& label) { return act("click_element", {{"index", idx(prompt, label)}}); }
Turn done_with(const std::string& prompt, const std::string& start) { return act("done", {{"text", line_from(prompt, start)}}); }

// The policy gets the step number counted from 1 and the task's full URL. The result only has to
// occur somewhere in the final result. In check, prompts[n] is what the model was told before step
// n + 1; tasks with nothing to verify there leave it null.
struct HardTask {
  const char* name;
  std::string path;
  std::string task;
  std::function<Turn(const std::string& prompt, int step, const std::string& url)> policy;
  std::string result;  // what the final result must hold
  std::function<void(const std::vector<std::string>& prompts)> check = nullptr;
};

// The tasks run in a function of their own so that the folder holding the CV is gone before
// leftovers are looked for.
TEST_F(BrowserAgentTest, every_hard_page_task_completes) {
  run_hard_page_tasks();
  expect_nothing_left();
}

void BrowserAgentTest::run_hard_page_tasks() {
  testing::TempDir files;
  // The stream in the next line is a temporary, so the file is flushed and closed before any
  // browser reads it. Its text is 27 bytes long, the size the upload page must report.
  const std::string cv = (files.path() / "cv.txt").string();
  { std::ofstream(cv) << "Ann Example, browser tester"; }
  const std::vector<HardTask> tasks = {
      {"dialogs", "/site/hard/dialogs", "Save the settings, set the nickname to Ziggy, delete the draft, report the status",
       [](const std::string& p, int step, const std::string& url) -> Turn {
         // Tested before the step number because the page cannot be used while a prompt is open.
         // Clicking "Set nickname" in step 3 opens it, so step 4 lands here and has no case below.
         // The alert of step 2 and the confirm of step 5 need no turn, as the agent accepts them
         // itself.
         if (p.find("A prompt dialog is open") != std::string::npos) return act("answer_dialog", {{"text", "Ziggy"}});
         switch (step) {
           case 1: return {"I open the settings page first.", {{"open_url", {{"url", url}}}}};
           case 2: return click(p, "Save settings");
           case 3: return click(p, "Set nickname");
           case 5: return click(p, "Delete draft");
           case 6: return act("extract_content");
           default: return done_with(p, "Status: ");
         }
       },
       "Status: draft deleted, nickname Ziggy",
       [](const std::vector<std::string>& prompts) {
         // Stops before the indexing below if the run ended early; prompts[5] needs at least six.
         ASSERT_GE(prompts.size(), 6u);
         EXPECT_NE(prompts[1].find("You thought: I open the settings page first."), std::string::npos) << prompts[1];
         EXPECT_NE(prompts[2].find("A dialog said \"Your settings were saved.\"; it was accepted"), std::string::npos)
             << prompts[2];
         EXPECT_NE(prompts[3].find("asks: \"What nickname should we show?\""), std::string::npos) << prompts[3];
         EXPECT_NE(prompts[5].find("A dialog said \"Delete the draft for good?\""), std::string::npos) << prompts[5];
       }},
      {"frames", "/site/hard/frames", "Subscribe ann@example.org to the newsletter and rate the partner 4 stars",
       [](const std::string& p, int step, const std::string& url) -> Turn {
         switch (step) {
           case 1: return act("open_url", {{"url", url}});
           // Both numbers come from one listing, so they must still hold for the second action
           // after the first has changed the page.
           case 2: return {"", {{"input_text", {{"index", idx(p, "Newsletter email")}, {"text", "ann@example.org"}}},
                                {"click_element", {{"index", idx(p, ">Subscribe<")}}}}};
           // The angle brackets match the element's whole text within its tag, so a longer label
           // that contains the same words is not taken by mistake.
           case 3: return click(p, ">4 stars<");
           case 4: return act("extract_content");
           // Both lines come from one extract_content, which therefore has to include the text of
           // the frames.
           default: return act("done", {{"text", line_from(p, "Subscribed: ") + "; " + line_from(p, "Thanks for")}});
         }
       },
       "Subscribed: ann@example.org; Thanks for rating us 4 of 5",
       [](const std::vector<std::string>& prompts) {
         ASSERT_GE(prompts.size(), 3u);
         EXPECT_NE(PolicyChatModel::element_line(prompts[2], ">4 stars<").find("(in a frame)"), std::string::npos)
             << prompts[2];
       }},
      {"shadow", "/site/hard/shadow", "Apply the coupon SAVE10 and report the total",
       [](const std::string& p, int step, const std::string& url) -> Turn {
         switch (step) {
           case 1: return act("open_url", {{"url", url}});
           case 2: return {"", {{"input_text", {{"index", idx(p, "Coupon code")}, {"text", "SAVE10"}}},
                                {"click_element", {{"index", idx(p, "Apply coupon")}}}}};
           case 3: return act("extract_content");
           default: return done_with(p, "Total: ");
         }
       },
       "Total: 36.00"},
      {"select", "/site/hard/select", "Order a large green T-shirt",
       [](const std::string& p, int step, const std::string& url) -> Turn {
         switch (step) {
           case 1: return act("open_url", {{"url", url}});
           // One of the two choices is a real select element, set by option text. The other is
           // opened with a click, and its entries get numbers in the next prompt, so "Green" has
           // to wait for step 3.
           case 2: return {"", {{"select_option", {{"index", idx(p, "label=\"Size\"")}, {"option", "Large"}}},
                                {"click_element", {{"index", idx(p, "Choose a colour")}}}}};
           case 3: return click(p, ">Green<");
           case 4: return click(p, "Place order");
           case 5: return act("extract_content");
           default: return done_with(p, "Ordered: ");
         }
       },
       "Ordered: Large, Green"},
      {"new tab", "/site/", "Open the about page in a new tab, read the motto, close that tab",
       [](const std::string& p, int step, const std::string& url) -> Turn {
         switch (step) {
           case 1: return act("open_url", {{"url", url}});
           case 2: return click(p, "About (new tab)");
           case 3: return act("extract_content");
           case 4: return act("close_tab");
           default: return done_with(p, "The motto");
         }
       },
       "The motto of the site is: measure twice, cut once.",
       [](const std::vector<std::string>& prompts) {
         // Tabs are counted from 0. After the click the agent has followed the link into tab 1 of
         // 2, and after close_tab it is back on tab 0 of 1 without a switch_tab.
         ASSERT_EQ(prompts.size(), 5u);
         EXPECT_NE(prompts[2].find("(tab 1 of 2)"), std::string::npos) << prompts[2];
         EXPECT_NE(prompts[4].find("(tab 0 of 1)"), std::string::npos) << prompts[4];
       }},
      {"upload", "/site/hard/upload", "Apply with the CV in " + cv,
       [cv](const std::string& p, int step, const std::string& url) -> Turn {
         switch (step) {
           case 1: return act("open_url", {{"url", url}});
           // The path has to be among available_file_paths, which is set for every task below; the
           // agent refuses other files.
           case 2: return act("upload_file", {{"index", idx(p, "Attach your CV")}, {"path", cv}});
           case 3: return click(p, "Send application");
           case 4: return act("extract_content");
           default: return done_with(p, "We received");
         }
       },
       "We received cv.txt (27 bytes)."},
      {"lazy list", "/site/hard/lazy", "Pick product 60",
       [](const std::string& p, int step, const std::string& url) -> Turn {
         if (step == 1) return act("open_url", {{"url", url}});
         if (step == 2) return act("scroll_to_text", {{"text", "Product 60"}});  // not loaded yet
         // How many scrolls it takes is not known beforehand, so the policy goes by what the
         // prompt says and not by the step. The order matters: the mention of click_element stays
         // in the prompt, so testing for it first would extract the page again and again until the
         // step limit.
         if (!line_from(p, "You picked product 60").empty()) return done_with(p, "You picked");
         if (p.find("click_element") != std::string::npos) return act("extract_content");
         if (idx(p, ">Product 60<") >= 0) return click(p, ">Product 60<");
         return act("scroll", {{"direction", "down"}});
       },
       "You picked product 60"},
      {"cookie banner", "/site/hard/cookies", "Show today's offer",
       [](const std::string& p, int step, const std::string& url) -> Turn {
         switch (step) {
           case 1: return act("open_url", {{"url", url}});
           // Trying the covered button first proves that the click is refused with a reason; step
           // 4 repeats it once the banner is gone.
           case 2: return click(p, "Show today's offer");  // covered by the banner: fails
           case 3: return click(p, "Accept all cookies");
           case 4: return click(p, "Show today's offer");
           case 5: return act("extract_content");
           default: return done_with(p, "Today: ");
         }
       },
       "Today: two lamps for the price of one",
       [](const std::vector<std::string>& prompts) {
         // The listing already names what lies on top, so a model could see the obstacle before it
         // clicks.
         ASSERT_GE(prompts.size(), 3u);
         EXPECT_NE(PolicyChatModel::element_line(prompts[1], "Show today's offer").find("(covered by \"We use cookies"),
                   std::string::npos)
             << prompts[1];
         EXPECT_NE(prompts[2].find("is covered by another element"), std::string::npos) << prompts[2];
       }},
      {"delayed button", "/site/hard/delayed", "Download the file",
       [](const std::string& p, int step, const std::string& url) -> Turn {
         if (step == 1) return act("open_url", {{"url", url}});
         if (!line_from(p, "Download started").empty()) return done_with(p, "Download started");
         if (p.find("click_element") != std::string::npos) return act("extract_content");
         // The button is listed while disabled, and the policy waits a second at a time until that
         // word leaves its line. The leading space keeps the match to a separate word.
         if (PolicyChatModel::element_line(p, "Download file").find(" disabled") != std::string::npos)
           return act("wait", {{"seconds", 1}});
         return click(p, "Download file");
       },
       "Download started"},
      {"validation error", "/site/hard/validate", "Sign up as Ann with the phone number 555 0100",
       [](const std::string& p, int step, const std::string& url) -> Turn {
         if (step == 1) return act("open_url", {{"url", url}});
         // The space in the phone number is deliberate: the form refuses it, and its message must
         // appear in the field's own line for the next step to act on.
         if (step == 2)
           return {"", {{"input_text", {{"index", idx(p, "label=\"Name\"")}, {"text", "Ann"}}},
                        {"input_text", {{"index", idx(p, "label=\"Phone\"")}, {"text", "555 0100"}}},
                        {"click_element", {{"index", idx(p, ">Sign up<")}}}}};
         if (PolicyChatModel::element_line(p, "label=\"Phone\"").find("digits only") != std::string::npos)
           return {"The phone number must be digits only.",
                   {{"input_text", {{"index", idx(p, "label=\"Phone\"")}, {"text", "5550100"}}},
                    {"click_element", {{"index", idx(p, ">Sign up<")}}}}};
         // "Page text" marks an extraction that has already been made, so the thank-you page is
         // read once and the following step reports it.
         if (p.find("Title: Thank You") != std::string::npos && p.find("Page text") == std::string::npos)
           return act("extract_content");
         return done_with(p, "Thank you, ");
       },
       "Thank you, Ann."},
  };
  for (const auto& t : tasks) {
    SCOPED_TRACE(t.name);
    const std::string url = sim_.url(t.path);
    // The task is captured by reference, which holds because the list outlives every model made in
    // this loop.
    auto model = std::make_shared<PolicyChatModel>(
        [&t, url](const std::string& p, int step) { return t.policy(p, step, url); });
    AgentSettings settings;
    // Bounds the policies that scroll or wait until something appears, so a page that never gets
    // there fails its task instead of looping.
    settings.max_steps = 20;
    settings.available_file_paths = {cv};
    Agent sut(t.task, model, nullptr, BrowserProfile{}, settings);
    AgentHistory history;
    try {
      history = sut.run();
    } catch (const std::exception& e) {
      // One failed task is recorded with the last prompt the model saw, and the remaining tasks
      // still run.
      ADD_FAILURE() << "the run failed: " << e.what() << "\n" << model->prompts().back();
      continue;
    }
    EXPECT_TRUE(history.is_done && history.success) << history.text();
    EXPECT_NE(history.final_result.find(t.result), std::string::npos) << history.text();
    // An ASSERT inside a check leaves that lambda alone, so the loop goes on to the next task.
    if (t.check) t.check(model->prompts());
    EXPECT_EQ(model->media_types()[1], "image/jpeg");
  }
  // One simulator serves all the tasks, so its data is read once after the last of them. A missing
  // key gives an empty array, and the size check then reports it.
  auto uploads = sim_.with_data([](Json& d) { return d.value("site_uploads", Json::array()); });
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["content"], "Ann Example, browser tester");
  auto signups = sim_.with_data([](Json& d) { return d.value("site_submissions", Json::array()); });
  // A single submission shows that the rejected first attempt never reached the server. The exact
  // phone number shows that input_text replaced the old value and did not append to it.
  ASSERT_EQ(signups.size(), 1u);
  EXPECT_EQ(signups[0]["phone"], "5550100");
}

// Width and height of a JPEG (from its frame header); 0x0 when none is found.
std::pair<int, int> jpeg_size(const std::string& base64) {
  // Invalid base64 becomes an empty string, so the loop is not entered and the result is 0x0.
  const std::string bytes = crypto::base64_decode(base64).value_or("");
  // The cast keeps bytes of 0x80 and above from turning negative, which would spoil the marker
  // comparison and the shifts.
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Starts after the two bytes that open every JPEG. The bound leaves room for the furthest byte
  // read below, i + 8.
  for (size_t i = 2; i + 9 < bytes.size();) {
    if (at(i) != 0xFF) return {0, 0};
    const int marker = at(i + 1);
    // In a frame header the marker and length take four bytes and the sample precision one, then
    // come height and width, high byte first. The pair is turned round to give width first: width
    // bytes 05 00 make 5 << 8 | 0 = 1280.
    if (marker >= 0xC0 && marker <= 0xC2) return {at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6)};
    // A segment's length counts its own two bytes but not the marker's. A segment at 2 with length
    // 16 is followed by the next one at 2 + 2 + 16 = 20.
    i += 2 + (at(i + 2) << 8 | at(i + 3));
  }
  return {0, 0};
}

TEST_F(BrowserAgentTest, the_page_read_over_the_devtools_pipe_is_the_drivers_and_redraws_only_changes) {
  auto b = BrowserSession::start(BrowserProfile{});
  // Fatal, because without the pipe the rest would not test the road it is meant to compare.
  ASSERT_TRUE(b->has_devtools_pipe());
  b->navigate(sim_.url("/site/form"));
  // Both roads get the same script and arguments, so differences in the result can only come from
  // how the page was read.
  const Json args = Json::array({200, 0, Json::array(), true});
  BrowserSession::PageRead read;
  ASSERT_TRUE(b->read_page(scripts::kCollect, args, true, &read));
  // The same elements and page as the driver reads, and a capture of the
  // size the driver's road gives.
  const Json by_driver = b->execute(scripts::kCollect, args);
  // Guards against two empty lists passing as equal.
  ASSERT_FALSE(by_driver["elements"].empty());
  auto unordered = [](const Json& j) { return nlohmann::json::parse(j.dump()); };  // the driver sorts keys
  EXPECT_EQ(unordered(read.value["elements"]), unordered(by_driver["elements"]));
  EXPECT_EQ(read.value["url"], by_driver["url"]);
  const auto size = jpeg_size(read.jpeg);
  // Two unreadable images would both measure 0x0 and compare equal, so the size has to be real
  // first.
  EXPECT_GT(size.first, 0);
  EXPECT_EQ(size, jpeg_size(b->screenshot_fast(nullptr)));

  // Unchanged elements leave the numbers drawn last in place; a change
  // redraws them, once.
  auto marked = [&] { return b->execute("return document.getElementById('vt-overlay').vtMark === 1;", Json::array()); };
  // The mark is a property set on the overlay node itself. It survives as long as that node is
  // kept and is lost when a new one takes its place, which tells a redraw from an untouched
  // overlay.
  b->execute("document.getElementById('vt-overlay').vtMark = 1; return null;", Json::array());
  ASSERT_TRUE(b->read_page(scripts::kCollect, args, true, &read));
  EXPECT_EQ(marked(), true);
  // A button put first on the page adds an element and shifts the numbers of those after it, so
  // the old drawing no longer fits.
  b->execute("document.body.prepend(document.createElement('button')); return null;", Json::array());
  ASSERT_TRUE(b->read_page(scripts::kCollect, args, true, &read));
  EXPECT_EQ(marked(), false);
  // The redraw must remove the previous overlay, or two sets of numbers would lie over each other.
  EXPECT_EQ(b->execute("return document.querySelectorAll('#vt-overlay').length;", Json::array()), 1);

  // A dialog stops the read as it stops the driver's commands; once it is
  // answered the pipe reads again.
  b->execute("setTimeout(() => alert('hello'), 0); return null;", Json::array());
  // The alert was set off through a timer so that the command starting it could return before the
  // dialog opened.
  try {
    b->read_page(scripts::kCollect, args, true, &read);
    FAIL() << "read a page behind a dialog";
  } catch (const CommandError& e) {
    // This is WebDriver's own error code, so callers can handle a dialog the same way whichever
    // road the read took.
    EXPECT_EQ(e.code(), "unexpected alert open");
  }
  EXPECT_EQ(b->dialog_text(), "hello");
  b->answer_dialog(true);
  EXPECT_TRUE(b->read_page("return document.title;", Json::array(), false, &read));
  EXPECT_EQ(read.value, by_driver["title"]);
  // No agent owns this session, so the test closes it before looking for leftovers.
  b->close();
  expect_nothing_left();
}

// A start that fails halfway has no session object to clean up after it, so start() itself must
// remove what it made.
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
    // The message has to name the path that was tried, since a wrong driver path is then easy to
    // spot.
    EXPECT_NE(std::string(e.what()).find("Browser could not start: browser driver /nonexistent/chromedriver"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The driver (and so the browser, which inherits its environment) gets the
// display and nothing secret of the node host.
TEST(BrowserSessionTest, the_driver_gets_the_display_and_no_secrets) {
  testing::TempDir tmp;
  // A script in place of the driver writes the environment it was given next to itself and exits
  // with an error. The start is bound to fail, but the file stays behind as evidence.
  auto driver = tmp.write("driver.sh", "#!/bin/sh\nenv > \"$(dirname \"$0\")/env.txt\"\nexit 1\n");
  // Without the execute permission the script would not run and there would be no environment to
  // read.
  fs::permissions(driver, fs::perms::owner_all);
  env::ScopedEnv env;
  env.set("TMPDIR", tmp.str())
      .set("DISPLAY", ":99")
      .set("SECRET_KEY", "session-signing-secret")
      .set("BREVANE_TOKEN", "platform-token")
      .set("ANTHROPIC_API_KEY", "sk-ant")
      .set("AWS_SECRET_ACCESS_KEY", "aws-secret");
  BrowserProfile profile;
  profile.driver_path = driver.string();
  // The start must have failed before env.txt is read, as by then the script has run and exited.
  EXPECT_THROW(BrowserSession::start(profile), BrowserError);
  const std::string seen = testing::read_file(tmp.path() / "env.txt");
  EXPECT_NE(seen.find("DISPLAY=:99\n"), std::string::npos) << seen;
  // PATH must get through: the environment is filtered, not emptied, as the driver needs some of
  // it to work.
  EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
  // Looks for the values and not the variable names, so a secret passed on under another name
  // would be found too.
  for (const char* secret : {"session-signing-secret", "platform-token", "sk-ant", "aws-secret"})
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace vt::browser
