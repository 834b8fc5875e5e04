#include "platform/browser/agent.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace vt::browser {
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::shared_ptr<spdlog::logger> logger() { return log::get("platform.browser.agent"); }

// Marks the visible interactive elements with data-vt-index and lists them.
constexpr const char* kCollectScript = R"JS(
const max = arguments[0];
document.querySelectorAll('[data-vt-index]').forEach(e => e.removeAttribute('data-vt-index'));
const sel = 'a[href],button,input,select,textarea,summary,[role=button],[role=link],[role=checkbox],' +
  '[role=tab],[role=menuitem],[onclick],[contenteditable=""],[contenteditable=true],[tabindex]:not([tabindex="-1"])';
const clean = s => (s || '').replace(/\s+/g, ' ').trim().slice(0, 80);
const out = [];
for (const el of document.querySelectorAll(sel)) {
  if (out.length >= max) break;
  if (el.tagName === 'INPUT' && el.type === 'hidden') continue;
  const r = el.getBoundingClientRect();
  const st = window.getComputedStyle(el);
  if (r.width === 0 || r.height === 0 || st.visibility === 'hidden' || st.display === 'none') continue;
  const i = out.length;
  el.setAttribute('data-vt-index', String(i));
  const isField = el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT';
  const isButtonInput = el.tagName === 'INPUT' && ['submit', 'button', 'reset'].includes(el.type);
  const label = el.labels && el.labels.length ? clean(el.labels[0].innerText) : '';
  out.push({
    index: i, tag: el.tagName.toLowerCase(), type: el.getAttribute('type') || '',
    name: el.getAttribute('name') || '', id: el.id || '', label: label,
    placeholder: el.getAttribute('placeholder') || '', href: el.getAttribute('href') || '',
    text: isButtonInput ? clean(el.value) : (isField ? '' : clean(el.innerText || el.getAttribute('aria-label') ||
          el.getAttribute('title') || el.getAttribute('alt'))),
    value: isField && !isButtonInput && el.type !== 'password' ? clean(el.value) : '',
    in_view: r.bottom > 0 && r.top < window.innerHeight
  });
}
return {elements: out, scroll_y: Math.round(window.scrollY),
        page_height: document.documentElement.scrollHeight, viewport_height: window.innerHeight};
)JS";

std::string describe_element(const json& e) {
  std::string attrs;
  auto add = [&](const char* key) {
    std::string v = e.value(key, "");
    if (!v.empty()) attrs += fmt::format(" {}=\"{}\"", key, v);
  };
  for (const char* k : {"type", "name", "id", "label", "placeholder", "href", "value"}) add(k);
  if (!e.value("in_view", true)) attrs += " (below or above the visible area)";
  std::string tag = e.value("tag", "?");
  return fmt::format("[{}] <{}{}>{}</{}>", e.value("index", -1), tag, attrs, e.value("text", ""), tag);
}

std::string element_selector(long long index) { return fmt::format("[data-vt-index=\"{}\"]", index); }

double seconds(std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1e6; }

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

bool allowed_url(const std::string& url) {
  std::string lower = text::to_lower(url);
  return text::starts_with(lower, "http://") || text::starts_with(lower, "https://") || lower == "about:blank";
}

}  // namespace

struct Agent::PageState {
  std::string url;
  std::string title;
  int tab_index = 0;
  int tab_count = 1;
  std::vector<std::string> elements;
  std::string scroll_info;
  std::string screenshot;  // PNG, Base64
};

Agent::Agent(std::string task, std::shared_ptr<llm::ChatModel> model, std::shared_ptr<Controller> controller,
             BrowserProfile profile, AgentSettings settings)
    : task_(std::move(task)),
      model_(std::move(model)),
      controller_(controller ? std::move(controller) : std::make_shared<Controller>()),
      profile_(std::move(profile)),
      settings_(std::move(settings)) {
  if (!settings_.clock) settings_.clock = real_clock();
}

Agent::~Agent() = default;

const char* Agent::system_prompt() {
  return "You are a browser automation agent. You control a real web browser to carry out the user's task.\n"
         "At every step you are given the task, what happened in the previous steps, the current page's URL "
         "and title, the open tabs, a numbered list of the page's interactive elements and, when available, a "
         "screenshot of the page.\n"
         "Answer by calling one or more of the tools (actions); they run in the order given. Refer to elements "
         "only by their [index] in the list of the current step. If an action changes the page, the actions "
         "after it are skipped and you see the new page in the next step.\n"
         "Use extract_content to read the page's text. When the task is finished, or cannot be finished, call "
         "done with the answer the user asked for (success false when it could not be done).\n"
         "Always call a tool; never answer with text alone.";
}

std::string Agent::mask(std::string text) const {
  for (const auto& s : secrets_) {
    if (s.empty()) continue;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + std::strlen(kMasked)))
      text.replace(pos, s.size(), kMasked);
  }
  return text;
}

json Agent::mask(json value) const {
  if (value.is_string()) return mask(value.get<std::string>());
  if (value.is_structured())
    for (auto& v : value) v = mask(v);
  return value;
}

std::vector<Action> Agent::builtin_actions() {
  using T = ActionParam::Type;
  std::vector<Action> a;
  auto browser = [](ActionContext& ctx) -> BrowserSession& {
    if (!ctx.browser) throw BrowserError("No browser is open");
    return *ctx.browser;
  };
  // The element marked in the last listing; a failure when it is gone.
  auto element = [browser](ActionContext& ctx, long long index) {
    try {
      return browser(ctx).find_css(element_selector(index));
    } catch (const CommandError&) {
      throw CommandError("no such element",
                         fmt::format("Element index {} does not exist on the page (the page may have changed)", index));
    }
  };
  a.push_back({"open_url", "Open a URL in the current tab.", {{"url", T::kString, "The http or https address"}},
               [browser](const json& args, ActionContext& ctx) {
                 std::string url = args["url"];
                 if (!allowed_url(url)) return ActionResult::failure("Only http and https addresses can be opened: " + url);
                 try {
                   browser(ctx).navigate(url);
                 } catch (const CommandError& e) {
                   if (e.code() == "timeout") return ActionResult::failure("The page did not finish loading: " + url);
                   throw;
                 }
                 return ActionResult::text("Opened " + url);
               }});
  a.push_back({"click_element", "Click the interactive element with this index.",
               {{"index", T::kInteger, "The element's [index]"}},
               [browser, element](const json& args, ActionContext& ctx) {
                 long long index = args["index"];
                 auto& b = browser(ctx);
                 std::string id = element(ctx, index);
                 size_t tabs = b.window_handles().size();
                 try {
                   b.click(id);
                 } catch (const CommandError& e) {
                   if (e.code() != "element click intercepted" && e.code() != "element not interactable") throw;
                   b.execute("arguments[0].click();", json::array({{{kElementKey, id}}}));
                 }
                 auto handles = b.window_handles();
                 if (handles.size() > tabs) {
                   b.switch_to_window(handles.back());
                   return ActionResult::text(fmt::format("Clicked element {}; it opened a new tab, which is now current", index));
                 }
                 return ActionResult::text(fmt::format("Clicked element {}", index));
               }});
  a.push_back({"input_text", "Type text into the input element with this index (its old content is cleared).",
               {{"index", T::kInteger, "The element's [index]"}, {"text", T::kString, "The text to type"}},
               [browser, element](const json& args, ActionContext& ctx) {
                 long long index = args["index"];
                 auto& b = browser(ctx);
                 std::string id = element(ctx, index);
                 try {
                   b.clear(id);
                 } catch (const CommandError&) {
                   // Not clearable (a content-editable element): type after what is there.
                 }
                 b.type_into(id, args["text"].get<std::string>());
                 return ActionResult::text(fmt::format("Typed into element {}", index));
               }});
  a.push_back({"send_keys", "Press keys in the page: a key name (Enter, Tab, Escape, ArrowDown, PageDown...) or a "
               "combination joined by + (Control+a).",
               {{"keys", T::kString, "For example Enter or Control+a"}},
               [browser](const json& args, ActionContext& ctx) {
                 std::string keys = args["keys"];
                 std::vector<std::string> chord;
                 size_t start = 0;
                 while (start <= keys.size()) {
                   size_t plus = keys.find('+', start + 1);  // a lone "+" is the key itself
                   std::string name = keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
                   std::string k = webdriver_key(text::trim(name));
                   if (k.empty()) return ActionResult::failure("Unknown key: " + name);
                   chord.push_back(k);
                   if (plus == std::string::npos) break;
                   start = plus + 1;
                 }
                 browser(ctx).press_keys(chord);
                 return ActionResult::text("Sent keys " + keys);
               }});
  a.push_back({"scroll", "Scroll the page up or down.",
               {{"direction", T::kString, "down or up"},
                {"amount", T::kInteger, "Pixels; a page height when left out", false}},
               [browser](const json& args, ActionContext& ctx) {
                 std::string dir = text::to_lower(args["direction"].get<std::string>());
                 if (dir != "down" && dir != "up") return ActionResult::failure("direction must be down or up");
                 json px = args.contains("amount") && !args["amount"].is_null() ? args["amount"] : json();
                 json moved = browser(ctx).execute(
                     "const d = arguments[0] === null ? window.innerHeight : arguments[0];"
                     "const before = window.scrollY; window.scrollBy(0, arguments[1] ? -d : d);"
                     "return Math.round(Math.abs(window.scrollY - before));",
                     json::array({px, dir == "up"}));
                 return ActionResult::text(fmt::format("Scrolled {} by {} pixels", dir, moved.is_number() ? moved.get<long long>() : 0));
               }});
  a.push_back({"go_back", "Go back to the previous page.", {}, [browser](const json&, ActionContext& ctx) {
                 browser(ctx).back();
                 return ActionResult::text("Went back");
               }});
  a.push_back({"switch_tab", "Make the tab with this index (0 is the first) the current one.",
               {{"tab_index", T::kInteger, "The tab's index"}}, [browser](const json& args, ActionContext& ctx) {
                 long long i = args["tab_index"];
                 auto handles = browser(ctx).window_handles();
                 if (i < 0 || i >= static_cast<long long>(handles.size()))
                   return ActionResult::failure(fmt::format("There is no tab {} ({} open)", i, handles.size()));
                 browser(ctx).switch_to_window(handles[static_cast<size_t>(i)]);
                 return ActionResult::text(fmt::format("Switched to tab {}", i));
               }});
  a.push_back({"open_tab", "Open a URL in a new tab, which becomes the current one.",
               {{"url", T::kString, "The http or https address"}}, [browser](const json& args, ActionContext& ctx) {
                 std::string url = args["url"];
                 if (!allowed_url(url)) return ActionResult::failure("Only http and https addresses can be opened: " + url);
                 auto& b = browser(ctx);
                 std::string handle = b.new_tab();
                 if (!handle.empty()) b.switch_to_window(handle);
                 b.navigate(url);
                 return ActionResult::text("Opened " + url + " in a new tab");
               }});
  const size_t max_text = settings_.max_page_text;
  a.push_back({"extract_content", "Read the text of the current page.", {},
               [browser, max_text](const json&, ActionContext& ctx) {
                 json t = browser(ctx).execute("return document.body ? document.body.innerText : '';", json::array());
                 std::string page = t.is_string() ? t.get<std::string>() : "";
                 if (text::char_count(page) > max_text) page = text::first_chars(page, max_text) + "...";
                 return ActionResult::text("Page text:\n" + page);
               }});
  auto clock = settings_.clock;
  a.push_back({"wait", "Wait a few seconds for the page to change.",
               {{"seconds", T::kInteger, "1 to 10; 3 when left out", false}}, [clock](const json& args, ActionContext&) {
                 long long s = args.contains("seconds") && !args["seconds"].is_null() ? args["seconds"].get<long long>() : 3;
                 s = std::clamp<long long>(s, 0, 10);
                 clock->sleep_for(std::chrono::seconds(s));
                 return ActionResult::text(fmt::format("Waited {} s", s));
               }});
  a.push_back({"done", "Finish the task and give its result.",
               {{"text", T::kString, "The result for the user"},
                {"success", T::kBoolean, "Whether the task was accomplished; true when left out", false}},
               [](const json& args, ActionContext&) {
                 ActionResult r = ActionResult::text(args["text"].get<std::string>());
                 r.is_done = true;
                 r.success = !args.contains("success") || args["success"].is_null() || args["success"].get<bool>();
                 return r;
               }});
  return a;
}

Agent::PageState Agent::collect_state() {
  // A dialog or a page in the middle of changing can fail one read; try once more.
  for (int attempt = 1;; ++attempt) {
    try {
      return read_state();
    } catch (const CommandError& e) {
      if (attempt >= 2) throw AgentError(std::string("The page could not be read: ") + e.what());
    }
  }
}

Agent::PageState Agent::read_state() {
  PageState s;
  auto& b = *browser_;
  std::vector<std::string> handles = b.window_handles();
  std::string current;
  try {
    current = b.window_handle();
  } catch (const CommandError& e) {
    // The current tab was closed: carry on in the last one left.
    if (e.code() != "no such window") throw;
    if (handles.empty()) throw BrowserError("The browser has no window left");
    b.switch_to_window(handles.back());
    current = handles.back();
  }
  s.tab_count = static_cast<int>(handles.size());
  for (size_t i = 0; i < handles.size(); ++i)
    if (handles[i] == current) s.tab_index = static_cast<int>(i);
  // A page that is still loading makes the driver time out; the model then
  // sees what could be read and may wait.
  auto loading = [&s](const CommandError& e) {
    if (e.code() != "timeout") return false;
    s.scroll_info = "the page is still loading";
    return true;
  };
  try {
    s.url = b.current_url();
    s.title = b.title();
  } catch (const CommandError& e) {
    if (!loading(e)) throw;
    return s;
  }
  try {
    json r = b.execute(kCollectScript, json::array({settings_.max_elements}));
    if (r.is_object()) {
      for (const auto& e : r.value("elements", json::array())) s.elements.push_back(describe_element(e));
      s.scroll_info = fmt::format("scrolled {} px of a {} px page, {} px visible", r.value("scroll_y", 0),
                                  r.value("page_height", 0), r.value("viewport_height", 0));
    }
  } catch (const CommandError& e) {
    if (e.code() == "javascript error")
      s.scroll_info = std::string("the page's elements could not be listed: ") + e.what();
    else if (!loading(e))
      throw;
    else
      return s;
  }
  try {
    if (settings_.use_vision) s.screenshot = b.screenshot_base64();
  } catch (const CommandError& e) {
    if (!loading(e)) throw;
  }
  return s;
}

std::vector<llm::Message> Agent::build_messages(const PageState& state, int step) const {
  std::string text = "Task: " + task_ + "\n\n";
  if (memory_.empty()) {
    text += "Nothing has been done yet.\n";
  } else {
    text += "What happened so far:\n";
    for (const auto& m : memory_) text += m + "\n";
  }
  text += fmt::format("\nCurrent page (tab {} of {}):\nURL: {}\nTitle: {}\nScroll: {}\n", state.tab_index,
                      state.tab_count, state.url, state.title, state.scroll_info.empty() ? "-" : state.scroll_info);
  text += "Interactive elements:\n";
  if (state.elements.empty()) text += "(none)\n";
  for (const auto& e : state.elements) text += e + "\n";
  text += fmt::format("\nThis is step {} of at most {}. Choose the next actions.", step, settings_.max_steps);
  std::vector<llm::Message> messages{llm::Message::system(system_prompt())};
  if (settings_.use_vision && !state.screenshot.empty())
    messages.push_back(llm::Message::user_with_image(std::move(text), "image/png", state.screenshot));
  else
    messages.push_back(llm::Message::user(std::move(text)));
  return messages;
}

AgentHistory Agent::run() {
  AgentHistory history;
  history.task = task_;
  if (!model_) throw AgentError("No chat model was given to the browser agent");
  auto log = logger();
  std::vector<Action> actions = builtin_actions();
  for (auto& custom : controller_->actions()) {
    bool taken = std::any_of(actions.begin(), actions.end(), [&](const Action& b) { return b.name == custom.name; });
    if (!taken) actions.push_back(std::move(custom));
  }
  std::vector<llm::ToolSpec> tools;
  for (const auto& action : actions) tools.push_back(Controller::tool_spec(action));

  log->info("🌐 Starting browser agent for task: {}", text::first_chars(task_, 100));
  browser_ = BrowserSession::start(profile_, settings_.launcher, settings_.http);
  struct Closer {
    std::unique_ptr<BrowserSession>& b;
    ~Closer() { b.reset(); }
  } closer{browser_};

  int failures = 0;
  std::string last_error;
  for (int step = 1; step <= settings_.max_steps; ++step) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto browser_t0 = browser_->protocol_time();
    StepRecord rec;
    rec.number = step;
    PageState state = collect_state();
    rec.url = state.url;
    log->info("📍 Step {}: {}", step, state.url);

    const auto m0 = std::chrono::steady_clock::now();
    llm::ChatResult reply = model_->invoke(build_messages(state, step), tools, settings_.chat_options);
    rec.model_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m0);
    std::string memory_line = fmt::format("Step {} (on {}):", step, state.url);
    if (!reply.ok) {
      rec.error = "The model call failed: " + reply.error;
    } else {
      rec.model_text = mask(text::trim(reply.message.text()));
      if (reply.message.tool_calls.empty()) rec.error = "The model answered without choosing an action";
    }
    ActionContext ctx{browser_.get()};
    const auto& calls = reply.ok ? reply.message.tool_calls : std::vector<llm::ToolCall>{};
    for (size_t i = 0; i < calls.size() && rec.error.empty(); ++i) {
      const auto& call = calls[i];
      const std::string url_before = i + 1 < calls.size() ? browser_->current_url() : "";
      ActionResult r = Controller::execute_in(actions, call.name, call.arguments, ctx);
      for (auto& s : r.secrets)
        if (!s.empty() && std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) secrets_.push_back(s);
      ActionRecord ar{call.name, mask(call.arguments), r.ok, r.ok ? mask(r.content) : "", r.ok ? "" : mask(r.error)};
      log->info("🛠️ Action {}: {} -> {}", call.name, dump(ar.args),
                r.ok ? text::first_chars(ar.result, 100) : "error: " + ar.error);
      // The model reads every result in full, secrets included; the record does not.
      memory_line += fmt::format("\n  {} {} -> {}", call.name, dump(call.arguments),
                                 r.ok ? text::first_chars(r.content, 4000) : "error: " + r.error);
      rec.actions.push_back(std::move(ar));
      if (!r.ok) {
        rec.error = rec.actions.back().error;
        break;
      }
      if (r.is_done) {
        history.is_done = true;
        history.success = r.success;
        history.final_result = mask(r.content);
        break;
      }
      if (i + 1 < calls.size() && browser_->current_url() != url_before) {
        memory_line += "\n  (the page changed; the remaining actions were skipped)";
        break;
      }
    }
    if (!rec.error.empty()) memory_line += "\n  Step failed: " + rec.error;
    memory_.push_back(std::move(memory_line));
    rec.browser_time = browser_->protocol_time() - browser_t0;
    rec.duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    log->debug("Step {} took {:.3f} s (model {:.3f} s, browser {:.3f} s)", step, seconds(rec.duration),
               seconds(rec.model_time), seconds(rec.browser_time));
    const bool failed = !rec.error.empty();
    if (failed) last_error = rec.error;
    history.steps.push_back(std::move(rec));
    if (history.is_done) break;
    failures = failed ? failures + 1 : 0;
    if (failed) log->warn("❌ Step {} failed: {}", step, last_error);
    if (failures >= settings_.max_failures)
      throw AgentError(fmt::format("Stopped after {} consecutive failed steps; last error: {}", failures, last_error));
  }
  if (history.is_done)
    log->info("✅ Browser agent finished after {} steps", history.steps.size());
  else
    log->warn("⚠️ Browser agent reached its step limit ({})", history.steps.size());
  return history;
}

std::string AgentHistory::text() const {
  std::string out;
  if (is_done) {
    out += "Result: " + final_result + "\n";
    out += fmt::format("Success: {}\n", success ? "true" : "false");
  } else {
    out += fmt::format("Result: none (the task was not completed within {} steps)\nSuccess: false\n", steps.size());
  }
  out += fmt::format("Steps: {}\n", steps.size());
  for (const auto& s : steps) {
    if (s.actions.empty()) out += fmt::format("{}. {}\n", s.number, s.error.empty() ? "no action" : "error: " + s.error);
    for (const auto& a : s.actions) {
      out += fmt::format("{}. {} {} -> {}\n", s.number, a.name, dump(a.args),
                         a.ok ? text::first_chars(a.result, 300) : "error: " + a.error);
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vt::browser
