#pragma once
// The browser agent: a chat model with vision drives a browser, one step at a
// time, until it calls `done`. Each step the model is shown the task, what
// happened so far, the page's URL, title and tabs, a numbered list of the
// page's interactive elements and a screenshot, and answers with tool calls:
// the agent's own browser actions (open_url, click_element, input_text,
// send_keys, scroll, go_back, switch_tab, open_tab, extract_content, wait,
// done) plus the actions registered on the controller.
//
// run() returns the history of the run, or throws AgentError (BrowserError for
// a browser that cannot start or is lost) when it cannot go on. The browser,
// its driver and the temporary profile are gone when run() returns or throws.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/browser/controller.h"
#include "platform/browser/webdriver.h"
#include "platform/llm/chat_model.h"

namespace vt { class Clock; }
namespace vt::http { class Client; }
namespace vt::proc { class Launcher; }

namespace vt::browser {

struct AgentSettings {
  int max_steps = 25;
  int max_failures = 3;          // consecutive failed steps before giving up
  bool use_vision = true;        // a screenshot with every step
  size_t max_elements = 200;     // interactive elements listed per step
  size_t max_page_text = 8000;   // characters of extracted page text
  llm::ChatOptions chat_options;
  std::shared_ptr<proc::Launcher> launcher;  // null: the default launcher
  std::shared_ptr<http::Client> http;        // to the driver; null: the default client
  std::shared_ptr<Clock> clock;              // for `wait`; null: the real clock
};

struct ActionRecord {
  std::string name;
  nlohmann::json args;  // secrets masked
  bool ok = true;
  std::string result;   // secrets masked
  std::string error;
};

struct StepRecord {
  int number = 0;
  std::string url;
  std::string model_text;  // what the model said besides its actions
  std::vector<ActionRecord> actions;
  std::string error;       // why the step failed, empty when it did not
  std::chrono::microseconds duration{0};
  std::chrono::microseconds model_time{0};    // waiting for the model
  std::chrono::microseconds browser_time{0};  // waiting for the browser's driver
};

struct AgentHistory {
  std::string task;
  std::vector<StepRecord> steps;
  bool is_done = false;
  bool success = false;
  std::string final_result;  // secrets masked

  // The text form handed on as the run's result: the final result first, then
  // one line per action. Secret values never appear in it.
  std::string text() const;
};

// The text that stands in for a secret value in histories and logs.
inline constexpr const char* kMasked = "********";

class Agent {
 public:
  Agent(std::string task, std::shared_ptr<llm::ChatModel> model, std::shared_ptr<Controller> controller,
        BrowserProfile profile, AgentSettings settings = {});
  ~Agent();
  AgentHistory run();

  // The agent's own actions (the custom ones come from the controller).
  std::vector<Action> builtin_actions();
  static const char* system_prompt();

 private:
  struct PageState;
  PageState collect_state();
  PageState read_state();
  std::vector<llm::Message> build_messages(const PageState& state, int step) const;
  std::string mask(std::string text) const;
  nlohmann::json mask(nlohmann::json value) const;

  std::string task_;
  std::shared_ptr<llm::ChatModel> model_;
  std::shared_ptr<Controller> controller_;
  BrowserProfile profile_;
  AgentSettings settings_;
  std::unique_ptr<BrowserSession> browser_;
  std::vector<std::string> memory_;   // what the model is told about earlier steps (unmasked)
  std::vector<std::string> secrets_;  // values revealed to the model during this run
};

}  // namespace vt::browser
