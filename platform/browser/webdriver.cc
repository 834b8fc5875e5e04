/*
 * Runs a browser through a driver process and turns method calls into WebDriver HTTP requests.
 * Starting makes the run folder, starts the driver, reads its port and opens the session, in that
 * order, as each step uses what the one before stored. Later calls mostly go through command,
 * which sorts failures into BrowserError, for a session taken as lost, and CommandError, for one
 * failed command. read_page takes a shorter way over the DevTools pipe and returns false when the
 * driver has to be used instead. Both ways share current_handle_, the cached window handle, which
 * also keys pages_.
 */
#include "platform/browser/webdriver.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "platform/browser/devtools_pipe.h"
#include "platform/browser/run_folders.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/shutdown.h"

namespace vt::browser {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The fixed key under which the WebDriver standard wraps an element reference in JSON; find_css
// unwraps it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::shared_ptr<spdlog::logger> logger() { return log::get("platform.browser"); }

// Encodes a code point in one to three bytes, so it must not be above 0xFFFF; the key table stays
// below that. For example 0xE007 becomes EE 80 87.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Errors after which the session cannot be used any more.
bool is_fatal(const std::string& code, const std::string& message) {
  if (code == "invalid session id" || code == "session not created") return true;
  // "unknown error" is the driver's catch-all code, so only the message tells a lost browser from
  // a command that merely failed.
  if (code == "unknown error" &&
      (message.find("not reachable") != std::string::npos || message.find("disconnected") != std::string::npos ||
       message.find("session deleted") != std::string::npos))
    return true;
  return false;
}

std::string first_line(const std::string& text) {
  auto nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

// browser-devtools-relay beside this program (where the build and the
// package put it), else on the search path; empty when there is none.
std::string relay_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string beside = proc::find_executable((self.parent_path() / "browser-devtools-relay").string());
    if (!beside.empty()) return beside;
  }
  return proc::find_executable("browser-devtools-relay");
}

// The browser the driver would start: the profile's, else the first found.
std::string browser_program(const BrowserProfile& profile) {
  if (!profile.executable_path.empty()) return proc::find_executable(profile.executable_path);
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"})
    if (std::string found = proc::find_executable(name); !found.empty()) return found;
  return "";
}

// True while any process of the group exists.
bool group_alive(int pgid) { return pgid > 0 && ::kill(-pgid, 0) == 0; }

}  // namespace

// Turns a key name, in any case, into the character WebDriver uses for that key, or into "" when
// the name is not known. Named keys are tried first, then F1 to F12, then single characters, which
// keep their case because name, not lower, is returned.
std::string webdriver_key(const std::string& name) {
  static const std::vector<std::pair<std::string, char32_t>> keys = {
      {"enter", 0xE007},     {"return", 0xE006},   {"tab", 0xE004},        {"escape", 0xE00C},
      {"esc", 0xE00C},       {"backspace", 0xE003}, {"delete", 0xE017},     {"space", 0xE00D},
      {"arrowleft", 0xE012}, {"arrowup", 0xE013},  {"arrowright", 0xE014}, {"arrowdown", 0xE015},
      {"left", 0xE012},      {"up", 0xE013},       {"right", 0xE014},      {"down", 0xE015},
      {"pageup", 0xE00E},    {"pagedown", 0xE00F}, {"home", 0xE011},       {"end", 0xE010},
      {"shift", 0xE008},     {"control", 0xE009},  {"ctrl", 0xE009},       {"alt", 0xE00A},
      {"meta", 0xE03D},      {"command", 0xE03D},  {"insert", 0xE016}};
  if (name.empty()) return "";
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [k, cp] : keys)
    if (k == lower) return utf8(cp);
  if (lower.size() >= 2 && lower[0] == 'f') {
    int n = std::atoi(lower.c_str() + 1);
    // The comparison with the rebuilt name rejects what atoi lets through, such as "f05" or "f5x".
    // "F5" gives n = 5 and so 0xE031 + 4 = 0xE035.
    if (n >= 1 && n <= 12 && lower == "f" + std::to_string(n)) return utf8(0xE031 + static_cast<char32_t>(n - 1));
  }
  // One character (possibly multi-byte) stands for itself.
  unsigned char c0 = static_cast<unsigned char>(name[0]);
  // The first byte tells how long a UTF-8 character is, and the name must be exactly that long. A
  // two-byte letter starting with 0xC3 gives 2 and passes; "ab" gives 1 and is refused. A byte
  // that cannot start a character gives 0, which no name reaching this point matches.
  size_t len = c0 < 0x80 ? 1 : (c0 >> 5) == 0x6 ? 2 : (c0 >> 4) == 0xE ? 3 : (c0 >> 3) == 0x1E ? 4 : 0;
  return len == name.size() ? name : "";
}

// Builds a ready session or throws BrowserError. Each step stores what it made in the session at
// once, so that close can undo a start that failed halfway, whether the driver is already running
// or only the folder exists.
std::unique_ptr<BrowserSession> BrowserSession::start(const BrowserProfile& profile,
                                                      std::shared_ptr<proc::Launcher> launcher,
                                                      std::shared_ptr<http::Client> http) {
  std::unique_ptr<BrowserSession> s(new BrowserSession());
  s->launcher_ = launcher ? std::move(launcher) : proc::default_launcher();
  s->http_ = http ? std::move(http) : http::default_client();
  s->command_timeout_ = profile.command_timeout;
  s->page_load_timeout_ = profile.page_load_timeout;
  try {
    const std::string base = run_folder_parent().string();
    std::string templ = (fs::path(base) / "vt-browser-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw BrowserError("Browser could not start: cannot create a temporary folder in " + base);
    s->run_dir_ = templ;
    s->run_dir_guard_ = shutdown::add_folder(templ);  // removed also when the process is interrupted
    mark_run_folder(templ);  // and by its owner's next start if the process is killed
    fs::create_directories(fs::path(s->run_dir_) / "tmp");
    // A given user_data_dir is used where it is. close deletes only the run folder, so a profile
    // kept elsewhere outlives the session, while the default one goes with the folder.
    s->profile_dir_ = profile.user_data_dir.empty() ? (fs::path(s->run_dir_) / "profile").string()
                                                    : profile.user_data_dir;
    fs::create_directories(s->profile_dir_);
#ifdef __linux__
    // The page script and the capture go over the browser's own DevTools
    // pipe, through the relay, when it is installed; else over the driver.
    s->relay_program_ = relay_program();
    // The pipe needs both programs, since the relay has to be told which browser to start. When
    // either is missing pipe_ stays empty and everything goes over the driver.
    s->relay_browser_ = s->relay_program_.empty() ? "" : browser_program(profile);
    // Listening has to begin before start_driver: the socket's path is handed down in the driver's
    // environment, and the relay connects as soon as it starts.
    if (!s->relay_browser_.empty()) s->pipe_ = devtools::Pipe::listen((fs::path(s->run_dir_) / "devtools.sock").string());
#endif
    s->start_driver(profile);
    s->create_session(profile);
  } catch (const BrowserError&) {
    s->close();
    throw;
  } catch (const std::exception& e) {
    s->close();
    throw BrowserError(std::string("Browser could not start: ") + e.what());
  }
  return s;
}

// Starts the driver on a port of its own choosing and reads its output until it names that port.
// Needs run_dir_ and, if the relay is used, pipe_ to be set already.
void BrowserSession::start_driver(const BrowserProfile& profile) {
  std::string driver = profile.driver_path;
  if (driver.empty()) driver = "chromedriver";
  // The driver and the browser get the desktop's variables and the network's
  // proxy settings, none of the node host's keys and tokens.
  auto environment = env::child_environment({"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                              "DBUS_SESSION_BUS_ADDRESS", "LC_ALL", "LC_CTYPE", "http_proxy",
                                              "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"});
#ifdef __linux__
  if (!profile.headless && environment["DISPLAY"].empty() && environment["WAYLAND_DISPLAY"].empty())
    throw BrowserError("Browser could not start: no display for a visible browser (DISPLAY is not set)");
#endif
  // The browser inherits the driver's environment: its temporary files land in
  // the run folder, which is removed afterwards.
  environment["TMPDIR"] = (fs::path(run_dir_) / "tmp").string();
  // The relay is started by the driver, not from here, so the environment it inherits is how it
  // learns which browser to run and where to connect.
  if (pipe_) {
    environment["VT_DEVTOOLS_BROWSER"] = relay_browser_;
    environment["VT_DEVTOOLS_SOCKET"] = pipe_->path();
  }
  proc::Spec spec;
  spec.program = driver;
  spec.args = {"--port=0"};
  spec.env = environment;
  spec.stderr_mode = proc::StderrMode::kCapture;
  // The driver leads its own process group, so its process ID is also the group's ID. close relies
  // on this to end the browser's processes together with the driver.
  spec.new_process_group = true;
  spec.die_with_parent = true;
  auto started = launcher_->spawn(spec);
  if (!started) throw BrowserError("Browser could not start: browser driver " + driver + ": " + started.error());
  driver_ = std::move(started).value();
  static const std::regex port_re(R"(started successfully on port (\d+))");
  // One deadline covers the whole wait. Each read gets only the time left, so a driver that keeps
  // printing other lines cannot stretch it beyond 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw BrowserError("Browser could not start: the browser driver did not report its port");
    auto line = driver_->read_line(left);
    if (!line) {
      // A timed-out read is not the end of the output: the loop goes round and the check at its
      // top reports the missed deadline.
      if (driver_->last_read_timed_out()) continue;
      throw BrowserError("Browser could not start: the browser driver exited: " +
                         first_line(driver_->stderr_text()));
    }
    std::smatch m;
    if (std::regex_search(*line, m, port_re)) {
      driver_url_ = "http://127.0.0.1:" + m[1].str();
      break;
    }
  }
}

// Asks the driver to start the browser and keeps the session's ID, which command puts into each
// URL. The request is sent directly, not through command, because there is no session path yet and
// the start has its own timeout.
void BrowserSession::create_session(const BrowserProfile& profile) {
  Json args = Json::array({"--user-data-dir=" + profile_dir_, "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--no-first-run",
                           "--no-default-browser-check", "--remote-debugging-pipe",
                           fmt::format("--window-size={},{}", profile.window_width, profile.window_height)});
  // Frames are drawn when something asks for one, not at the display's 60 Hz:
  // a capture otherwise waits for the next frame interval (16.7 or 33.3 ms,
  // whatever its size), which was most of a step.
  args.push_back("--disable-gpu-vsync");
  args.push_back("--disable-frame-rate-limit");
  // The browser's sandbox refuses to run as root.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  if (profile.headless) args.push_back("--headless=new");
  for (const auto& a : profile.extra_args) args.push_back(a);
  Json options = {{"args", args}};
  if (!profile.executable_path.empty()) options["binary"] = profile.executable_path;
  // Replaces the binary set above: with a pipe the driver starts the relay, and the profile's
  // executable reaches it through VT_DEVTOOLS_BROWSER instead.
  if (pipe_) options["binary"] = relay_program_;  // which starts relay_browser_
  Json caps = {{"browserName", "chrome"},
               {"pageLoadStrategy", "normal"},
               // Dialogs stay open until the agent answers them (the default
               // dismisses them and fails the command).
               {"unhandledPromptBehavior", "ignore"},
               {"timeouts", {{"pageLoad", page_load_timeout_.count()}, {"script", 30000}, {"implicit", 0}}},
               {"goog:chromeOptions", options}};
  http::Request req;
  req.method = "POST";
  req.url = driver_url_ + "/session";
  req.timeout = profile.start_timeout;
  req.json(Json{{"capabilities", {{"alwaysMatch", caps}}}});
  auto t0 = std::chrono::steady_clock::now();
  http::Response resp = http_->send(req);
  protocol_time_ += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  if (!resp.transport_ok())
    throw BrowserError("Browser could not start: the browser driver did not answer: " + resp.error_message);
  auto body = resp.json();
  const Json value = body && body->is_object() ? body->value("value", Json()) : Json();
  // A refused start carries the driver's message inside value; an answer of another shape is
  // reported by its raw body. Either is cut to its first line.
  if (resp.status != 200 || !value.is_object() || !value.contains("sessionId")) {
    std::string message = value.is_object() ? value.value("message", resp.body) : resp.body;
    throw BrowserError("Browser could not start: " + first_line(message));
  }
  session_id_ = value["sessionId"].get<std::string>();
  const Json& c = value.value("capabilities", Json::object());
  // The process ID is an extra of this driver and may be missing. It is used only for logging and
  // for the last kill in close.
  if (c.contains("goog:processID") && c["goog:processID"].is_number_integer())
    browser_pid_ = c["goog:processID"].get<int>();
  logger()->debug("Browser session {} started (driver pid {}, browser pid {})", session_id_, driver_pid(),
                  browser_pid_);
  // The relay connects as it starts, before the browser answers the driver.
  if (pipe_ && !pipe_->accept(std::chrono::steady_clock::now() + 2s)) {
    logger()->debug("The DevTools relay did not connect; pages are read over the driver");
    // Without the pipe page_session returns null and read_page returns false, so the session works
    // on, only over the driver.
    pipe_.reset();
  }
}

BrowserSession::~BrowserSession() { close(); }

int BrowserSession::driver_pid() const { return driver_ ? driver_->pid() : 0; }

// Ends things from the gentlest to the hardest: the session is deleted, the driver is asked to
// quit, and then the group is killed. Runs once, as closed_ is set first; the destructor may
// therefore follow an explicit call. Results of the two requests are ignored because the kill
// comes anyway.
void BrowserSession::close() {
  if (closed_) return;
  closed_ = true;
  // Taken now because driver_ is reset before the group's ID is used for the last time.
  const int pgid = driver_ ? driver_->pid() : 0;
  if (driver_ && !driver_->exited()) {
    if (!session_id_.empty()) {
      http::Request del;
      del.method = "DELETE";
      del.url = driver_url_ + "/session/" + http::url_encode(session_id_);
      del.timeout = 10s;
      http_->send(del);
    }
    // The URL is empty when the driver never reported its port; then there is nobody to ask and
    // only the kill remains.
    if (!driver_url_.empty()) {
      http::Request quit;
      quit.url = driver_url_ + "/shutdown";
      quit.timeout = 3s;
      http_->send(quit);
    }
  }
  if (driver_) {
    // Ends the driver and, through its group, every browser process.
    driver_->shutdown(500ms);
    // Waits up to 100 times 50 ms, about 5 seconds, for the group to empty. The run folder is
    // deleted afterwards, and a browser process still alive could write new files into it
    // meanwhile.
    for (int i = 0; i < 100 && group_alive(pgid); ++i) {
      ::kill(-pgid, SIGKILL);
      std::this_thread::sleep_for(50ms);
    }
    driver_.reset();
  }
  // The pid comes from the driver's answer: only a process of the driver's
  // own group is ours to kill.
  if (browser_pid_ > 0 && pgid > 0 && ::getpgid(browser_pid_) == pgid) ::kill(browser_pid_, SIGKILL);
  pipe_.reset();
  pages_.clear();
  if (!run_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(run_dir_, ec);
    if (ec) logger()->warn("Could not remove the browser's run folder {}: {}", run_dir_, ec.message());
    shutdown::remove_folder(run_dir_guard_);
  }
}

// Sends one WebDriver command for the current session and returns the "value" of the answer, or
// null if there is none. Failures come out as exceptions: BrowserError when the driver is silent
// or gone or the error is fatal, CommandError with the driver's code otherwise.
Json BrowserSession::command(const std::string& method, const std::string& path, const Json& body) {
  if (closed_ || !driver_) throw BrowserError("The browser session is closed");
  http::Request req;
  req.method = method;
  req.url = driver_url_ + "/session/" + http::url_encode(session_id_) + path;
  // The sum of both limits, since a command may first wait for a page to load. With the shorter
  // limit alone the request could give up before the driver reports its own page load timeout.
  req.timeout = command_timeout_ + page_load_timeout_;
  // WebDriver wants a JSON object in every POST, so a null body is sent as {}. Other methods send
  // no body, and their callers pass null.
  if (method == "POST") req.json(body.is_null() ? Json::object() : body);
  ++round_trips_;
  auto t0 = std::chrono::steady_clock::now();
  http::Response resp = http_->send(req);
  protocol_time_ += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  if (!resp.transport_ok()) {
    if (driver_->exited()) throw BrowserError("The browser driver has exited");
    throw BrowserError("The browser driver did not answer: " + resp.error_message);
  }
  auto parsed = resp.json();
  Json value = parsed && parsed->is_object() ? parsed->value("value", Json()) : Json();
  if (resp.status >= 400 || (value.is_object() && value.contains("error"))) {
    std::string code = value.is_object() ? value.value("error", "unknown error") : "unknown error";
    std::string message = first_line(value.is_object() ? value.value("message", resp.body) : resp.body);
    if (is_fatal(code, message)) throw BrowserError("The browser is gone: " + message);
    throw CommandError(code, message);
  }
  return value;
}

// Under the "normal" load strategy set in create_session this returns once the page has loaded, or
// throws when the page load timeout runs out.
void BrowserSession::navigate(const std::string& url) { command("POST", "/url", {{"url", url}}); }

std::string BrowserSession::current_url() {
  Json v = command("GET", "/url", nullptr);
  return v.is_string() ? v.get<std::string>() : "";
}

std::string BrowserSession::title() {
  Json v = command("GET", "/title", nullptr);
  return v.is_string() ? v.get<std::string>() : "";
}

std::string BrowserSession::screenshot_base64() {
  Json v = command("GET", "/screenshot", nullptr);
  return v.is_string() ? v.get<std::string>() : "";
}

// The script is the body of a function: it reads its inputs from arguments and has to use return
// to give a result. read_page takes scripts of the same form.
Json BrowserSession::execute(const std::string& script, const Json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args.is_null() ? Json::array() : args}});
}

// Returns the reference of the first match in the current frame. It belongs to the present
// document, so it has to be looked up again after a navigation. No match arrives as a CommandError
// from the driver; the check here gives an odd answer the same code.
std::string BrowserSession::find_css(const std::string& selector) {
  Json v = command("POST", "/element", {{"using", "css selector"}, {"value", selector}});
  if (!v.is_object() || !v.contains(kElementKey)) throw CommandError("no such element", "no element " + selector);
  return v[kElementKey].get<std::string>();
}

void BrowserSession::click(const std::string& element) {
  command("POST", "/element/" + http::url_encode(element) + "/click", Json::object());
}

void BrowserSession::clear(const std::string& element) {
  command("POST", "/element/" + http::url_encode(element) + "/clear", Json::object());
}

// Sends the text as keystrokes, so characters made by webdriver_key act as keys here: the one for
// "enter" presses Enter.
void BrowserSession::type_into(const std::string& element, const std::string& text) {
  command("POST", "/element/" + http::url_encode(element) + "/value", {{"text", text}});
}

// Presses the keys in order and releases them in reverse, so that modifiers are held around the
// rest. Control and "a" become control down, a down, a up, control up. Each entry has to be one
// character, as webdriver_key returns it.
void BrowserSession::press_keys(const std::vector<std::string>& chord) {
  Json actions = Json::array();
  for (const auto& k : chord) actions.push_back({{"type", "keyDown"}, {"value", k}});
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) actions.push_back({{"type", "keyUp"}, {"value", *it}});
  command("POST", "/actions",
          {{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
}

void BrowserSession::back() { command("POST", "/back", Json::object()); }

std::vector<std::string> BrowserSession::window_handles() {
  std::vector<std::string> out;
  for (const auto& h : command("GET", "/window/handles", nullptr))
    if (h.is_string()) out.push_back(h.get<std::string>());
  return out;
}

std::string BrowserSession::window_handle() {
  Json v = command("GET", "/window", nullptr);
  return v.is_string() ? v.get<std::string>() : "";
}

void BrowserSession::switch_to_window(const std::string& handle) {
  // Forgotten before the command, so that a failed switch leaves the window unknown and
  // page_session asks the driver, instead of trusting an old handle.
  current_handle_.clear();
  command("POST", "/window", {{"handle", handle}});
  current_handle_ = handle;
}

// Closes the current window and returns the handles that remain. The driver does not pick another
// window by itself, so switch_to_window has to come before the next page command.
std::vector<std::string> BrowserSession::close_window() {
  if (current_handle_.empty()) current_handle_ = window_handle();
  pages_.erase(current_handle_);
  current_handle_.clear();
  std::vector<std::string> out;
  for (const auto& h : command("DELETE", "/window", nullptr))
    if (h.is_string()) out.push_back(h.get<std::string>());
  return out;
}

// Counts from 0 among the frames of the current one, so nested frames are reached step by step.
// The choice is held by the driver; read_page does not pass it on.
void BrowserSession::switch_to_frame(int index) { command("POST", "/frame", {{"id", index}}); }

void BrowserSession::switch_to_top() { command("POST", "/frame", {{"id", nullptr}}); }

// Sends a DevTools command through the driver, to its current window. It costs a full HTTP round
// trip, unlike the pipe, and works without the relay.
Json BrowserSession::devtools(const std::string& method, const Json& params) {
  return command("POST", "/goog/cdp/execute", {{"cmd", method}, {"params", params.is_null() ? Json::object() : params}});
}

// Takes a JPEG through DevTools, or a PNG by the standard command if that fails, and tells which
// in media_type when the caller wants to know. The result is base64 text in both cases.
std::string BrowserSession::screenshot_fast(std::string* media_type) {
  if (!devtools_failed_) {
    try {
      Json v = devtools("Page.captureScreenshot",
                        {{"format", "jpeg"}, {"quality", 80}, {"optimizeForSpeed", true}, {"captureBeyondViewport", false}});
      if (v.is_object() && v.contains("data") && v["data"].is_string()) {
        if (media_type) *media_type = "image/jpeg";
        return v["data"].get<std::string>();
      }
    } catch (const CommandError& e) {
      // A dialog blocks both roads alike; anything else: this driver cannot relay.
      if (e.code() == "unexpected alert open") throw;
    }
    // Remembered for the session, so later captures skip the attempt. An open dialog does not get
    // here, as it is rethrown above and says nothing about the driver.
    devtools_failed_ = true;
  }
  if (media_type) *media_type = "image/png";
  return screenshot_base64();
}

bool BrowserSession::has_devtools_pipe() const { return pipe_ && pipe_->connected(); }

// Keeps pages_ in step with what the browser reports and returns false to stop the wait in
// progress. It can erase an entry, so pointers from page_session must not be used across a pump or
// a wait without looking them up again.
bool BrowserSession::on_devtools_event(const Json& event) {
  const std::string method = event.value("method", "");
  const Json params = event.value("params", Json::object());
  if (method == "Target.detachedFromTarget") {
    const std::string gone = params.value("sessionId", "");
    for (auto it = pages_.begin(); it != pages_.end(); ++it)
      if (it->second.id == gone) {
        pages_.erase(it);
        break;
      }
    return true;
  }
  const std::string session = event.value("sessionId", "");
  for (auto& [handle, page] : pages_) {
    if (page.id != session) continue;
    // Frames inside the page report loading too. Only the top frame counts, or a slow embedded
    // frame would mark the whole page as loading.
    const bool main_frame = params.value("frameId", "") == handle;  // a page's top frame has its target's id
    if (method == "Page.javascriptDialogOpening") page.dialog_open = true;
    else if (method == "Page.javascriptDialogClosed") page.dialog_open = false;
    else if (method == "Page.frameStartedLoading" && main_frame) page.loading = true;
    else if (method == "Page.frameStoppedLoading" && main_frame) page.loading = false;
    // A dialog stops a read of this page: its script waits for the dialog.
    return !(page.dialog_open && handle == current_handle_);
  }
  return true;
}

// Gives the DevTools session of the current window, attaching the first time it is asked for. Null
// means that the driver has to be used. A page marked driver_only stays that way while its entry
// exists, so a failing attach is not repeated at each read.
BrowserSession::PageSession* BrowserSession::page_session() {
  if (!has_devtools_pipe()) return nullptr;
  if (current_handle_.empty()) current_handle_ = window_handle();
  auto it = pages_.find(current_handle_);
  if (it != pages_.end()) return it->second.driver_only ? nullptr : &it->second;
  const auto deadline = std::chrono::steady_clock::now() + command_timeout_;
  auto events = [this](const Json& e) { return on_devtools_event(e); };
  std::map<long long, Json> answers;
  const long long attach =
      pipe_->send("Target.attachToTarget", {{"targetId", current_handle_}, {"flatten", true}}, "", deadline);
  if (attach < 0 || pipe_->wait({attach}, answers, deadline, events) != devtools::Pipe::Wait::kAnswered)
    return nullptr;
  const std::string id = answers[attach].value("result", Json::object()).value("sessionId", "");
  // Stored before Page.enable is sent, because events may arrive while its answer is awaited and
  // on_devtools_event finds the page by this ID.
  PageSession& page = pages_[current_handle_];
  page.id = id;
  // An attach answered with an error has no session ID. The -1 then leads to driver_only below
  // without sending anything.
  const long long enable = id.empty() ? -1 : pipe_->send("Page.enable", Json::object(), id, deadline);
  if (enable < 0 || pipe_->wait({enable}, answers, deadline, events) != devtools::Pipe::Wait::kAnswered ||
      answers[enable].contains("error")) {
    page.driver_only = true;
    return nullptr;
  }
  return &page;
}

// Runs a script in the page, with a screenshot if wanted, over the pipe. False means that nothing
// was read, out is unchanged and the caller can use execute. Errors the driver would report alike,
// such as an open dialog or a failing script, are thrown as CommandError.
bool BrowserSession::read_page(const std::string& script, const Json& args, bool capture, PageRead* out) {
  if (closed_ || !page_session()) return false;
  auto events = [this](const Json& e) { return on_devtools_event(e); };
  // Takes in the events that came since the last call, so that the dialog and loading flags tested
  // below are current.
  pipe_->pump(events);
  PageSession* page = page_session();  // the events may have ended it
  if (!page) return false;
  if (page->dialog_open) throw CommandError("unexpected alert open", "A dialog is open");
  if (page->loading) return false;  // execute waits for the page; a script here would read the old one
  // A copy, because events during the wait may erase the page's entry; the timeout case looks it
  // up again by handle.
  const std::string handle = current_handle_;
  ++round_trips_;
  const auto t0 = std::chrono::steady_clock::now();
  const auto deadline = t0 + command_timeout_;
  // Builds a call: "return arguments[0]" with [5] becomes (function() { return arguments[0]
  // }).apply(null, [5]). The line breaks around the script keep a // comment on its last line from
  // swallowing the closing brace.
  const std::string expression = "(function() {\n" + std::string(script) + "\n}).apply(null, " +
                                 (args.is_null() ? std::string("[]") : args.dump()) + ")";
  std::vector<long long> ids{pipe_->send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}},
                                         page->id, deadline)};
  // Sent before the script's answer is awaited, so both share one wait and count as one round
  // trip.
  if (capture)
    ids.push_back(pipe_->send("Page.captureScreenshot",
                              {{"format", "jpeg"}, {"quality", 80}, {"optimizeForSpeed", true},
                               {"captureBeyondViewport", false}},
                              page->id, deadline));
  std::map<long long, Json> answers;
  // A failed send gives -1 and is handled like a closed pipe, since no answer to it can come.
  const auto waited = std::find(ids.begin(), ids.end(), -1) != ids.end()
                          ? devtools::Pipe::Wait::kClosed
                          : pipe_->wait(ids, answers, deadline, events);
  protocol_time_ += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  switch (waited) {
    case devtools::Pipe::Wait::kAnswered: break;
    case devtools::Pipe::Wait::kStopped: throw CommandError("unexpected alert open", "A dialog is open");
    case devtools::Pipe::Wait::kClosed:
      // The DevTools sessions end with the pipe, so their entries go too. It is not reopened: from
      // here on the driver does the reading.
      pipe_.reset();
      pages_.clear();
      return false;
    case devtools::Pipe::Wait::kTimedOut:
      // Something the pipe does not tell (a dialog opened before we
      // attached, say) holds the page: the driver reads it from now on.
      if (auto it = pages_.find(handle); it != pages_.end()) it->second.driver_only = true;
      throw CommandError("timeout", "The page did not answer in time");
  }
  const Json& evaluated = answers[ids[0]];
  if (evaluated.contains("error")) return false;  // no page to run in (mid-navigation): the driver waits for it
  const Json result = evaluated.value("result", Json::object());
  if (result.contains("exceptionDetails")) {
    const Json details = result["exceptionDetails"];
    const Json exception = details.value("exception", Json::object());
    throw CommandError("javascript error", exception.value("description", details.value("text", "script error")));
  }
  // The outer result is the command's answer, the inner one describes the script's value. A script
  // that returns undefined has no "value" there and gives null.
  out->value = result.value("result", Json::object()).value("value", Json());
  out->jpeg.clear();
  // Still base64 text, as DevTools sends it; empty when the capture failed, while the script's
  // value is returned all the same.
  if (capture) out->jpeg = answers[ids[1]].value("result", Json::object()).value("data", "");
  return true;
}

// Clicks at a point of the viewport, in CSS pixels, whatever element lies there. The move comes
// first so that the page sees the pointer arrive before the press.
void BrowserSession::mouse_click(double x, double y) {
  devtools("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  for (const char* type : {"mousePressed", "mouseReleased"})
    devtools("Input.dispatchMouseEvent",
             {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
}

// Puts the text in at the focus as one insertion, without key events, so the right field has to be
// focused beforehand.
void BrowserSession::insert_text(const std::string& text) { devtools("Input.insertText", {{"text", text}}); }

std::string BrowserSession::dialog_text() {
  Json v = command("GET", "/alert/text", nullptr);
  return v.is_string() ? v.get<std::string>() : "";
}

// Finds out by trying: only a prompt accepts text, and the two codes below are how a driver
// refuses it for other dialogs. The try writes an empty answer into a prompt. Other errors, such
// as no open dialog, are passed on.
bool BrowserSession::dialog_is_prompt() {
  try {
    command("POST", "/alert/text", {{"text", ""}});
    return true;
  } catch (const CommandError& e) {
    if (e.code() == "element not interactable" || e.code() == "unsupported operation") return false;
    throw;
  }
}

void BrowserSession::answer_dialog(bool accept, const std::optional<std::string>& text) {
  // The text has to go first, as accepting closes the dialog. If the dialog takes no text this
  // throws and the dialog stays open.
  if (text) command("POST", "/alert/text", {{"text", *text}});
  command("POST", accept ? "/alert/accept" : "/alert/dismiss", Json::object());
}

// Opens a tab and returns its handle, or "" if the answer has none. The driver stays on the old
// window until switch_to_window is called.
std::string BrowserSession::new_tab() {
  Json v = command("POST", "/window/new", {{"type", "tab"}});
  return v.is_object() ? v.value("handle", "") : "";
}

}  // namespace vt::browser
