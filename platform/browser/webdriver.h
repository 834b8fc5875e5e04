#pragma once
// A WebDriver (W3C) session with a Chrome-type browser through `chromedriver`.
// The driver is started as the leader of a new process group that dies with
// us; the browser is its child and stays in that group, and it is started with
// the DevTools pipe, so it also ends by itself when the driver goes. Each
// session owns a fresh run folder holding the temporary profile and the
// browser's own TMPDIR; close() (and the destructor) end the browser and the
// driver and remove that folder, whatever state the session is in.
//
// Not thread-safe: one session is driven by one thread at a time.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.h"  // PageRead holds a Json by value

namespace vt::http { class Client; }
namespace vt::proc { class Launcher; class Child; }
namespace vt::browser::devtools { class Pipe; }

namespace vt::browser {

// The agent cannot go on (raised out of Agent::run).
class AgentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The browser or its driver is gone or never came up.
class BrowserError : public AgentError {
 public:
  using AgentError::AgentError;
};

// One WebDriver command failed while the session itself is still usable
// (no such element, element not interactable, page load time-out...).
class CommandError : public std::runtime_error {
 public:
  CommandError(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

struct BrowserProfile {
  std::string browser_type;      // "chrome" or "" (the default browser the driver finds)
  bool headless = false;         // visible unless asked
  std::string user_data_dir;     // empty: a fresh temporary profile, removed afterwards
  std::string executable_path;   // empty: the driver's choice
  std::string driver_path;       // empty: "chromedriver" on the search path
  int window_width = 1024;
  int window_height = 768;
  std::vector<std::string> extra_args;
  std::chrono::milliseconds start_timeout{60000};
  std::chrono::milliseconds page_load_timeout{20000};
  std::chrono::milliseconds command_timeout{30000};
};

class BrowserSession {
 public:
  // Starts the driver and the browser; throws BrowserError when either fails
  // (nothing is left behind then).
  static std::unique_ptr<BrowserSession> start(const BrowserProfile& profile,
                                               std::shared_ptr<proc::Launcher> launcher = nullptr,
                                               std::shared_ptr<http::Client> http = nullptr);
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // Ends the session, the browser and the driver, then removes the run folder.
  // Idempotent; never throws.
  void close();

  // Sends one command; returns its "value". Throws CommandError for errors of
  // the command and BrowserError when the session or the driver is gone.
  Json command(const std::string& method, const std::string& path, const Json& body);

  void navigate(const std::string& url);
  std::string current_url();
  std::string title();
  std::string screenshot_base64();  // PNG
  Json execute(const std::string& script, const Json& args);
  std::string find_css(const std::string& selector);  // element ID; CommandError when absent
  void click(const std::string& element);
  void clear(const std::string& element);
  void type_into(const std::string& element, const std::string& text);
  void press_keys(const std::vector<std::string>& chord);  // WebDriver key values, pressed then released
  void back();
  std::vector<std::string> window_handles();
  std::string window_handle();
  void switch_to_window(const std::string& handle);
  std::string new_tab();
  // Closes the current tab; returns the handles left.
  std::vector<std::string> close_window();
  // Into a child frame of the current one by its index in window.frames; back to the top.
  void switch_to_frame(int index);
  void switch_to_top();

  // A DevTools command, relayed by the driver over its pipe to the browser: it
  // skips WebDriver's own waits, so it is the fast road for screenshots and
  // input. Targets the current tab's page.
  Json devtools(const std::string& method, const Json& params);
  // The visible part of the page as JPEG (Base64), over DevTools, else over
  // WebDriver as PNG; `media_type` receives which.
  std::string screenshot_fast(std::string* media_type);
  // The page's script (a function body reading `arguments`, as execute's) run
  // in the current tab's top frame, and with `capture` a JPEG (Base64) of the
  // visible part taken at the same time, over the session's own DevTools
  // pipe. False when that road is not open now (no pipe, or the page is
  // loading: execute then waits for it); CommandError as execute's.
  struct PageRead {
    Json value;
    std::string jpeg;
  };
  bool read_page(const std::string& script, const Json& args, bool capture, PageRead* out);
  bool has_devtools_pipe() const;
  void mouse_click(double x, double y);  // a real left click at viewport coordinates
  void insert_text(const std::string& text);  // into the focused element, as typing would

  // JavaScript dialogs (alert, confirm, prompt). Sessions run with dialogs left
  // open; a command they block fails with the code "unexpected alert open".
  std::string dialog_text();
  // True when the open dialog has a text field (a prompt): probed by writing
  // an empty answer into it.
  bool dialog_is_prompt();
  void answer_dialog(bool accept, const std::optional<std::string>& text = std::nullopt);

  int driver_pid() const;
  int browser_pid() const { return browser_pid_; }
  const std::string& run_dir() const { return run_dir_; }
  // Time spent waiting for the driver's answers since the session started.
  std::chrono::microseconds protocol_time() const { return protocol_time_; }
  int round_trips() const { return round_trips_; }

 private:
  BrowserSession() = default;
  void start_driver(const BrowserProfile& profile);
  void create_session(const BrowserProfile& profile);

  std::shared_ptr<proc::Launcher> launcher_;
  std::shared_ptr<http::Client> http_;
  // The page session of ours for a tab (its window handle is its target id)
  // and what its events told us.
  struct PageSession {
    std::string id;
    bool dialog_open = false;
    bool loading = false;
    bool driver_only = false;  // the pipe once went unanswered here: the driver reads this tab
  };
  PageSession* page_session();
  bool on_devtools_event(const Json& event);

  std::unique_ptr<proc::Child> driver_;
  std::unique_ptr<devtools::Pipe> pipe_;
  std::string relay_program_;                 // browser-devtools-relay, which the driver starts
  std::string relay_browser_;                 // the browser the relay starts
  std::map<std::string, PageSession> pages_;  // by window handle
  std::string current_handle_;                // empty: ask the driver
  std::string driver_url_;
  std::string session_id_;
  std::string run_dir_;
  std::uint64_t run_dir_guard_ = 0;  // its entry among the folders an interrupt removes
  std::string profile_dir_;
  int browser_pid_ = 0;
  bool closed_ = false;
  bool devtools_failed_ = false;  // the driver did not relay a DevTools screenshot
  std::chrono::milliseconds command_timeout_{30000};
  std::chrono::milliseconds page_load_timeout_{20000};
  std::chrono::microseconds protocol_time_{0};
  int round_trips_ = 0;
};

// Key names the model may use ("Enter", "Tab", "Control", "ArrowDown", ...) as
// WebDriver key values; a single character stands for itself. Empty when unknown.
std::string webdriver_key(const std::string& name);

}  // namespace vt::browser
