#pragma once
// The browser agent: a chat model with vision drives a browser, one step at a
// time, until it calls `done`. Each step the model is shown the task, what
// happened so far, the page's URL, title and tabs, a numbered list of the
// page's interactive elements and a screenshot, and answers with tool calls:
// the agent's own browser actions (open_url, click_element, input_text,
// select_option, upload_file, send_keys, scroll, scroll_to_text, go_back,
// switch_tab, open_tab, close_tab, extract_content, answer_dialog, wait, done)
// plus the actions registered on the controller.
//
// Elements inside open shadow roots and frames (of any origin) are listed and
// numbered like the others; the numbers are drawn on the screenshot. Alerts
// and confirms are accepted and their text told to the model; a prompt waits
// for the model's answer_dialog. What the model says besides its actions (its
// reasoning) is kept in what it is told in later steps.
//
// run() returns the history of the run, or throws AgentError (BrowserError for
// a browser that cannot start or is lost) when it cannot go on. The browser,
// its driver and the temporary profile are gone when run() returns or throws.
#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser/controller.h"
#include "platform/browser/webdriver.h"
#include "platform/json.h"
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
  size_t max_frames = 8;         // frames of other origins read per step
  // Files the model may upload (upload_file accepts nothing else); the model
  // is told their paths.
  std::vector<std::string> available_file_paths;
  llm::ChatOptions chat_options;
  std::shared_ptr<proc::Launcher> launcher;  // null: the default launcher
  std::shared_ptr<http::Client> http;        // to the driver; null: the default client
  std::shared_ptr<Clock> clock;              // for `wait`; null: the real clock
};

struct ActionRecord {
  std::string name;
  Json args;  // secrets masked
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
  int round_trips = 0;                        // commands sent to the browser's driver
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
  void collect_frame(const std::vector<int>& path, PageState& s);
  void refresh_tabs();
  // Answers an open dialog: an alert or confirm is accepted and noted; a prompt
  // is left for the model. Returns false when a prompt is waiting.
  bool settle_dialog();
  // Runs fn on the frame of another origin that holds element `index` (the
  // top frame when none), then comes back to the top frame.
  template <class F> auto in_frame_of(long long index, F&& fn);
  Json find_element(long long index, const std::string& mode, const Json& arg = nullptr);
  std::string mask(std::string text) const;
  Json mask(Json value) const;

  std::string task_;
  std::shared_ptr<llm::ChatModel> model_;
  std::shared_ptr<Controller> controller_;
  BrowserProfile profile_;
  AgentSettings settings_;
  std::unique_ptr<BrowserSession> browser_;
  std::vector<std::string> memory_;   // what the model is told about earlier steps (unmasked)
  std::vector<std::string> secrets_;  // values revealed to the model during this run
  std::map<long long, std::vector<int>> element_frames_;  // index -> frame of another origin holding it
  std::vector<std::vector<int>> foreign_frames_;        // frames of other origins in the last listing
  std::vector<std::vector<int>> pending_frames_;        // still to be read in this listing
  long long next_index_ = 0;
  std::vector<std::string> tabs_;    // window handles, refreshed after actions that may change them
  std::string current_tab_;
  bool tabs_stale_ = true;
  std::optional<std::string> open_prompt_;  // the question of a prompt dialog waiting for an answer
  std::vector<std::string> dialog_notes_;   // dialogs answered since the model last heard
};

}  // namespace vt::browser
