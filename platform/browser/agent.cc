/*
 * Drives a web browser with a chat model until the model reports a result or a limit is hit. Each
 * turn of run reads the page into a PageState, turns it into a prompt with the memory of earlier
 * steps, asks the model for tool calls and executes them in order. Reading a page also refills the
 * index, frame and tab tables that the actions use to find elements, so an index is good only for
 * the step that listed it. Dialogs cut across this: alerts and confirms are accepted on the way,
 * while a prompt is kept open for the model to answer.
 */
#include "platform/browser/agent.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/browser/page_scripts.h"

namespace vt::browser {
using namespace std::chrono_literals;

namespace {

// The WebDriver standard wraps an element reference in an object with this one fixed key; the
// value under it is the id that the click and typing commands take.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::shared_ptr<spdlog::logger> logger() { return log::get("platform.browser.agent"); }

// Builds the one line the model sees for an element. With index 3, tag a, href "/x" and text
// "More" it gives: [3] <a href="/x">More</a>, followed by the notes on frame, visibility, cover
// and nearby text that apply. Empty attributes are left out to keep the list short. The textual
// fields must be JSON strings, because value() throws when a key holds another type.
std::string describe_element(const Json& e) {
  std::string attrs;
  auto add = [&](const char* key) {
    std::string v = e.value(key, "");
    if (!v.empty()) attrs += fmt::format(" {}=\"{}\"", key, v);
  };
  for (const char* k : {"type", "role", "name", "id", "label", "aria_label", "placeholder", "href", "value",
                        "selected", "options", "expanded"})
    add(k);
  // Three outcomes: true prints "checked", false prints "unchecked", and an element without a
  // boolean here prints nothing, so the model can tell an empty checkbox from something that is
  // not one.
  if (e.contains("checked") && e["checked"].is_boolean()) attrs += e["checked"].get<bool>() ? " checked" : " unchecked";
  if (e.value("disabled", false)) attrs += " disabled";
  std::string tag = e.value("tag", "?");
  std::string line = fmt::format("[{}] <{}{}>{}</{}>", e.value("index", -1), tag, attrs, e.value("text", ""), tag);
  const Json frame = e.value("frame", Json::array());
  if (frame.is_array() && !frame.empty()) line += " (in a frame)";
  // Hidden wins over out of view, so at most one of the two notes appears. A missing in_view
  // counts as visible.
  if (e.value("hidden", false))
    line += " (hidden)";
  else if (!e.value("in_view", true))
    line += " (below or above the visible area)";
  if (std::string c = e.value("covered", ""); !c.empty()) line += fmt::format(" (covered by \"{}\")", c);
  if (std::string n = e.value("near", ""); !n.empty()) line += fmt::format(" near: \"{}\"", n);
  return line;
}

double seconds(std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1e6; }

// Compact JSON for logs and memory. Page text and model arguments may hold broken UTF-8, on which
// the default dump throws; the replace handler puts a substitute character there instead.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool allowed_url(const std::string& url) {
  std::string lower = text::to_lower(url);
  return text::starts_with(lower, "http://") || text::starts_with(lower, "https://") || lower == "about:blank";
}

}  // namespace

// What one step knows about the page. When prompt is set, collect_state has filled only it and
// tab_count; the address, title and elements keep their defaults because an open dialog blocks
// reading them.
struct Agent::PageState {
  std::string url;
  std::string title;
  int tab_index = 0;
  int tab_count = 1;
  std::vector<std::string> elements;
  std::string scroll_info;
  std::string screenshot;  // Base64
  std::string media_type = "image/png";
  std::optional<std::string> prompt;  // an open prompt dialog's question
};

// A missing controller becomes an empty one and a missing clock the real one, so later code uses
// both without checking. A missing model is accepted here and refused at the start of run.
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

// The promises in this text are kept elsewhere and must change together with that code: the
// [index] form comes from describe_element, skipping the remaining actions after a page change
// happens in run, and the names extract_content and done come from builtin_actions.
const char* Agent::system_prompt() {
  return "You are a browser automation agent. You control a real web browser to carry out the user's task.\n"
         "At every step you are given the task, what happened in the previous steps, the current page's URL "
         "and title, the open tabs, a numbered list of the page's interactive elements and, when available, a "
         "screenshot of the page.\n"
         "Answer by calling one or more of the tools (actions); they run in the order given. Refer to elements "
         "only by their [index] in the list of the current step. If an action changes the page, the actions "
         "after it are skipped and you see the new page in the next step.\n"
         "Each element is listed with its attributes and a few words of the text around it; the same numbers "
         "are drawn on the screenshot. Elements inside frames and components are listed too.\n"
         "Use extract_content to read the page's text. When the task is finished, or cannot be finished, call "
         "done with the answer the user asked for (success false when it could not be done).\n"
         "Before the tool calls, say in a sentence or two what you see and what you do next and why; you are "
         "shown these words again in the next steps.\n"
         "Always call a tool; never answer with text alone.";
}

// Replaces each occurrence of each known secret. Only secrets already collected in secrets_ are
// covered, which is why run adds those of a result before it masks that result.
std::string Agent::mask(std::string text) const {
  for (const auto& s : secrets_) {
    // An empty string is found at every position, so without this check the loop below would keep
    // inserting the mask and never end.
    if (s.empty()) continue;
    // The search goes on behind the inserted mask, not inside it; otherwise a secret that is
    // itself part of the mask text would be found again for ever.
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + std::strlen(kMasked)))
      text.replace(pos, s.size(), kMasked);
  }
  return text;
}

// Walks arrays and objects recursively and masks the strings in them. Numbers, booleans and nulls
// come back unchanged, and so do object keys, since the loop visits values only.
Json Agent::mask(Json value) const {
  if (value.is_string()) return mask(value.get<std::string>());
  if (value.is_structured())
    for (auto& v : value) v = mask(v);
  return value;
}

// Deals with the dialog that is open now. An alert or confirm is accepted, noted for the model's
// memory, and true tells the caller to try again. A prompt needs an answer only the model can
// give, so it stays open, its question is kept in open_prompt_ and the result is false. If the
// dialog has vanished meanwhile the browser call throws, and the callers treat that as settled.
bool Agent::settle_dialog() {
  auto& b = *browser_;
  std::string text = b.dialog_text();
  if (b.dialog_is_prompt()) {
    open_prompt_ = text;
    return false;
  }
  b.answer_dialog(true);
  dialog_notes_.push_back(fmt::format("A dialog said \"{}\"; it was accepted (OK).", text));
  return true;
}

// Runs fn with the driver switched into the frame that holds the element, then returns to the top
// document. A path of {1, 0} means frame 1 of the page, then frame 0 inside it. An unknown index
// or an empty path runs fn where the driver already is; find_element then rejects the unknown one.
template <class F>
auto Agent::in_frame_of(long long index, F&& fn) {
  auto it = element_frames_.find(index);
  if (it == element_frames_.end() || it->second.empty()) return fn();
  auto& b = *browser_;
  // Returns to the top on every way out, including an exception from fn. The destructor must
  // swallow errors, because an exception leaving a destructor ends the program.
  struct Back {
    BrowserSession& b;
    ~Back() {
      try {
        b.switch_to_top();
      } catch (const std::exception&) {
        // The next command reports what is wrong.
      }
    }
  } back{b};
  // The guard already exists here, so a failure halfway down the path still brings the driver back
  // to the top.
  for (int n : it->second) b.switch_to_frame(n);
  return fn();
}

// Looks the element up through the kFind script in whichever frame the driver is in, so callers
// for framed elements go through in_frame_of. The mode picks what the script does besides finding;
// the callers use "point", "element", "focus", "clear" and "select" and read different fields of
// the answer.
Json Agent::find_element(long long index, const std::string& mode, const Json& arg) {
  // Checked before asking the browser: an index that the latest read did not list is refused
  // without a round trip. Both failures carry the same code and message, so callers need not tell
  // them apart.
  if (!element_frames_.count(index))
    throw CommandError("no such element",
                       fmt::format("Element index {} does not exist on the page (the page may have changed)", index));
  Json r = browser_->execute(scripts::kFind, Json::array({index, mode, arg}));
  if (!r.is_object() || !r.value("found", false))
    throw CommandError("no such element",
                       fmt::format("Element index {} does not exist on the page (the page may have changed)", index));
  return r;
}

// Fetches the tab handles anew and makes sure current_tab_ is one of them, switching the driver if
// needed. A current tab that still exists is kept. The stale flag is cleared only at the end, so a
// throw on the way leaves it as it was.
void Agent::refresh_tabs() {
  auto& b = *browser_;
  tabs_ = b.window_handles();
  if (tabs_.empty()) throw BrowserError("The browser has no window left");
  if (std::find(tabs_.begin(), tabs_.end(), current_tab_) == tabs_.end()) {
    // First look, or the current tab was closed: carry on in the last one.
    std::string handle;
    try {
      handle = b.window_handle();
    } catch (const CommandError& e) {
      // This code means the driver still points at a closed window. It leaves handle empty, which
      // leads to the fallback on the last tab below; other errors go on to the caller.
      if (e.code() != "no such window") throw;
    }
    if (handle.empty() || std::find(tabs_.begin(), tabs_.end(), handle) == tabs_.end()) {
      handle = tabs_.back();
      b.switch_to_window(handle);
    }
    current_tab_ = handle;
  }
  tabs_stale_ = false;
}

// Builds the actions that run offers to the model as tools. Several of them capture this and work
// on the tab and frame tables, so the list must not outlive the agent. The small helper lambdas
// are captured by value because they are locals of this function. Expected problems come back as
// failures whose text the model reads and can act on.
std::vector<Action> Agent::builtin_actions() {
  using T = ActionParam::Type;
  std::vector<Action> a;
  auto browser = [](ActionContext& ctx) -> BrowserSession& {
    if (!ctx.browser) throw BrowserError("No browser is open");
    return *ctx.browser;
  };
  const auto not_found = [](long long index) {
    return ActionResult::failure(
        fmt::format("Element index {} does not exist on the page (the page may have changed)", index));
  };
  a.push_back({"open_url", "Open a URL in the current tab.", {{"url", T::kString, "The http or https address"}},
               [browser](const Json& args, ActionContext& ctx) {
                 std::string url = args["url"];
                 if (!allowed_url(url)) return ActionResult::failure("Only http and https addresses can be opened: " + url);
                 try {
                   browser(ctx).navigate(url);
                 } catch (const CommandError& e) {
                   // A slow page is an ordinary outcome the model can react to, for example by
                   // waiting, so it becomes a failure with a clear text instead of an exception.
                   if (e.code() == "timeout") return ActionResult::failure("The page did not finish loading: " + url);
                   throw;
                 }
                 return ActionResult::text("Opened " + url);
               }});
  a.push_back({"click_element", "Click the interactive element with this index.",
               {{"index", T::kInteger, "The element's [index]"}},
               [this, browser, not_found](const Json& args, ActionContext& ctx) {
                 long long index = args["index"];
                 auto& b = browser(ctx);
                 // The number of tabs before the click; comparing with it afterwards is how a
                 // newly opened tab is noticed.
                 const size_t tabs = tabs_.size();
                 // The count test must come first: operator[] on its own would add an entry for an
                 // unknown index, and find_element would then take that index as listed.
                 bool foreign = element_frames_.count(index) && !element_frames_[index].empty();
                 bool new_tab = false;
                 if (!foreign) {
                   Json at;
                   try {
                     at = find_element(index, "point");
                   } catch (const CommandError& e) {
                     if (e.code() != "no such element") throw;
                     return not_found(index);
                   }
                   // A click at these coordinates would land on whatever lies on top, so it is
                   // refused and the covering element is named for the model to deal with first.
                   if (std::string by = at.value("covered", ""); !by.empty())
                     return ActionResult::failure(fmt::format(
                         "Element {} is covered by another element (\"{}\"); close or answer that first", index, by));
                   new_tab = at.value("new_tab", false);
                   std::string id = at.value("element", Json::object()).value(kElementKey, "");
                   if (at.value("navigates", false) && !id.empty()) {
                     // WebDriver's click waits for the page it loads.
                     b.click(id);
                   } else {
                     // A real click where the element is, over DevTools: WebDriver's
                     // own click costs ten times as much.
                     b.mouse_click(at.value("x", 0.0), at.value("y", 0.0));
                   }
                 } else {
                   // An element reference is valid only in the frame it was found in, so the
                   // lookup and the click share one visit to that frame. The new_tab hint stays
                   // false on this path, so a tab is noticed only if it is there at the first
                   // refresh.
                   in_frame_of(index, [&] {
                     Json found = find_element(index, "element");
                     std::string id = found["element"].value(kElementKey, "");
                     b.click(id);
                     return 0;
                   });
                 }
                 try {
                   refresh_tabs();
                   // A link to a new tab opens it a moment after the click.
                   for (int i = 0; new_tab && tabs_.size() <= tabs && i < 40; ++i) {
                     settings_.clock->sleep_for(std::chrono::milliseconds(50));
                     refresh_tabs();
                   }
                 } catch (const CommandError& e) {
                   // The click itself worked and opened a dialog that now blocks reading the tabs.
                   // Reporting success is right here, as collect_state settles the dialog at the
                   // next step.
                   if (e.code() != "unexpected alert open") throw;
                   return ActionResult::text(fmt::format("Clicked element {}", index));  // the dialog is seen next
                 }
                 // With 2 tabs before and 3 now, the last handle is taken as the new tab. The
                 // driver does not follow a new tab by itself, so it has to be switched.
                 if (tabs_.size() > tabs) {
                   current_tab_ = tabs_.back();
                   b.switch_to_window(current_tab_);
                   return ActionResult::text(fmt::format("Clicked element {}; it opened a new tab, which is now current", index));
                 }
                 return ActionResult::text(fmt::format("Clicked element {}", index));
               }});
  a.push_back({"input_text", "Type text into the input element with this index (its old content is replaced).",
               {{"index", T::kInteger, "The element's [index]"}, {"text", T::kString, "The text to type"}},
               [this, browser](const Json& args, ActionContext& ctx) {
                 long long index = args["index"];
                 const std::string text = args["text"];
                 auto& b = browser(ctx);
                 return in_frame_of(index, [&] {
                   // Empty text asks the script to clear the field, and nothing is typed
                   // afterwards. Otherwise the field is focused first, because insert_text is
                   // given no element to type into.
                   Json r = find_element(index, text.empty() ? "clear" : "focus");
                   const std::string tag = r.value("tag", ""), type = r.value("type", "");
                   if (tag == "select") return ActionResult::failure("Element is a select box: use select_option");
                   if (type == "file") return ActionResult::failure("Element is a file field: use upload_file");
                   if (r.value("disabled", false))
                     return ActionResult::failure(fmt::format("Element {} is disabled", index));
                   if (!text.empty()) b.insert_text(text);
                   return ActionResult::text(fmt::format("Typed into element {}", index));
                 });
               }});
  a.push_back({"select_option", "Choose an option of the select box with this index, by the option's text.",
               {{"index", T::kInteger, "The select element's [index]"}, {"option", T::kString, "The option's text"}},
               [this](const Json& args, ActionContext&) {
                 long long index = args["index"];
                 const std::string option = args["option"];
                 return in_frame_of(index, [&] {
                   Json r = find_element(index, "select", option);
                   // Two different failures: "error" means the element is no select box, while a
                   // missing "chosen" means no option matched. In the second case the options are
                   // listed so that the model can pick a real one next time.
                   if (r.contains("error"))
                     return ActionResult::failure(fmt::format(
                         "Element {} is not a select box; open a custom list by clicking it, then click the option", index));
                   if (!r.contains("chosen")) {
                     std::string all;
                     for (const auto& o : r.value("options", Json::array())) all += (all.empty() ? "" : ", ") + o.get<std::string>();
                     return ActionResult::failure(fmt::format("No option \"{}\" in element {}; its options: {}", option, index, all));
                   }
                   return ActionResult::text(fmt::format("Selected \"{}\" in element {}", r.value("chosen", ""), index));
                 });
               }});
  // Copied into the action, so the permitted files are fixed when the list is built.
  const auto files = settings_.available_file_paths;
  a.push_back({"upload_file", "Put a file into the file field with this index. Only the files you were given can be used.",
               {{"index", T::kInteger, "The file field's [index]"}, {"path", T::kString, "The file's path"}},
               [this, browser, files](const Json& args, ActionContext& ctx) {
                 long long index = args["index"];
                 const std::string path = args["path"];
                 // The path must equal a listed one character for character; "./a.txt" does not
                 // match "a.txt". The check comes before the browser is touched.
                 if (std::find(files.begin(), files.end(), path) == files.end())
                   return ActionResult::failure(files.empty() ? "No files are available for upload"
                                                              : "That file is not one of the files available for upload");
                 return in_frame_of(index, [&] {
                   Json r = find_element(index, "element");
                   // Checked before typing, since in any other field the path would end up as
                   // ordinary text. Typing a path into a file input is WebDriver's way of choosing
                   // a file.
                   if (r.value("tag", "") != "input" || r.value("type", "") != "file")
                     return ActionResult::failure(fmt::format("Element {} is not a file field", index));
                   std::string id = r["element"].value(kElementKey, "");
                   browser(ctx).type_into(id, path);
                   return ActionResult::text(fmt::format("Put the file {} into element {}", path, index));
                 });
               }});
  a.push_back({"send_keys", "Press keys in the page: a key name (Enter, Tab, Escape, ArrowDown, PageDown...) or a "
               "combination joined by + (Control+a).",
               {{"keys", T::kString, "For example Enter or Control+a"}},
               [this, browser](const Json& args, ActionContext& ctx) {
                 std::string keys = args["keys"];
                 std::vector<std::string> chord;
                 size_t start = 0;
                 // Splits at each plus, but searches from start + 1 so that a plus at the start of
                 // a part is taken as a key. "Control+a" gives Control and a; "Control++" gives
                 // Control and +. The bound includes size() because a trailing plus leaves start
                 // exactly there, where substr still returns an empty string.
                 while (start <= keys.size()) {
                   size_t plus = keys.find('+', start + 1);  // a lone "+" is the key itself
                   std::string name = keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
                   std::string k = webdriver_key(text::trim(name));
                   // Names are resolved one by one before anything is sent, so an unknown key in
                   // the middle never leaves half a combination pressed.
                   if (k.empty()) return ActionResult::failure("Unknown key: " + name);
                   chord.push_back(k);
                   if (plus == std::string::npos) break;
                   start = plus + 1;
                 }
                 browser(ctx).press_keys(chord);
                 tabs_stale_ = true;  // Enter on a link may open a tab
                 return ActionResult::text("Sent keys " + keys);
               }});
  a.push_back({"scroll", "Scroll the page up or down.",
               {{"direction", T::kString, "down or up"},
                {"amount", T::kInteger, "Pixels; a page height when left out", false}},
               [browser](const Json& args, ActionContext& ctx) {
                 std::string dir = text::to_lower(args["direction"].get<std::string>());
                 if (dir != "down" && dir != "up") return ActionResult::failure("direction must be down or up");
                 // A null tells the script to use the window's height, which only the page knows.
                 Json px = args.contains("amount") && !args["amount"].is_null() ? args["amount"] : Json();
                 Json moved = browser(ctx).execute(
                     "const d = arguments[0] === null ? window.innerHeight : arguments[0];"
                     "const before = window.scrollY; window.scrollBy(0, arguments[1] ? -d : d);"
                     "return Math.round(Math.abs(window.scrollY - before));",
                     Json::array({px, dir == "up"}));
                 // Reports the distance really moved, not the one asked for. With 500 asked and
                 // 120 left to the end it says 120, and 0 tells the model that there is nothing
                 // further that way.
                 return ActionResult::text(fmt::format("Scrolled {} by {} pixels", dir, moved.is_number() ? moved.get<long long>() : 0));
               }});
  a.push_back({"scroll_to_text", "Scroll to the first place on the page that shows this text.",
               {{"text", T::kString, "The text to find"}}, [browser](const Json& args, ActionContext& ctx) {
                 const std::string t = args["text"];
                 Json found = browser(ctx).execute(scripts::kScrollToText, Json::array({t}));
                 if (!found.is_boolean() || !found.get<bool>())
                   return ActionResult::failure(fmt::format(
                       "The text \"{}\" is not on the page (yet: a page that loads more when scrolled may show it later)", t));
                 return ActionResult::text(fmt::format("Scrolled to \"{}\"", t));
               }});
  a.push_back({"go_back", "Go back to the previous page.", {}, [browser](const Json&, ActionContext& ctx) {
                 browser(ctx).back();
                 return ActionResult::text("Went back");
               }});
  a.push_back({"switch_tab", "Make the tab with this index (0 is the first) the current one.",
               {{"tab_index", T::kInteger, "The tab's index"}}, [this, browser](const Json& args, ActionContext& ctx) {
                 long long i = args["tab_index"];
                 // The list is refreshed first so that the range check and the index apply to the
                 // tabs open now.
                 refresh_tabs();
                 if (i < 0 || i >= static_cast<long long>(tabs_.size()))
                   return ActionResult::failure(fmt::format("There is no tab {} ({} open)", i, tabs_.size()));
                 current_tab_ = tabs_[static_cast<size_t>(i)];
                 browser(ctx).switch_to_window(current_tab_);
                 return ActionResult::text(fmt::format("Switched to tab {}", i));
               }});
  a.push_back({"open_tab", "Open a URL in a new tab, which becomes the current one.",
               {{"url", T::kString, "The http or https address"}}, [this, browser](const Json& args, ActionContext& ctx) {
                 std::string url = args["url"];
                 if (!allowed_url(url)) return ActionResult::failure("Only http and https addresses can be opened: " + url);
                 auto& b = browser(ctx);
                 std::string handle = b.new_tab();
                 if (!handle.empty()) {
                   b.switch_to_window(handle);
                   current_tab_ = handle;
                 }
                 // Set before navigating, so that the new tab is listed at the next read even when
                 // loading the address throws.
                 tabs_stale_ = true;
                 b.navigate(url);
                 return ActionResult::text("Opened " + url + " in a new tab");
               }});
  a.push_back({"close_tab", "Close the tab with this index (the current one when left out); the last tab left becomes current.",
               {{"tab_index", T::kInteger, "The tab's index", false}}, [this, browser](const Json& args, ActionContext& ctx) {
                 auto& b = browser(ctx);
                 refresh_tabs();
                 // The default is the current tab's position, which refresh_tabs has just made
                 // sure exists. An index given in the call replaces it and then passes the same
                 // range check.
                 long long i = std::find(tabs_.begin(), tabs_.end(), current_tab_) - tabs_.begin();
                 if (args.contains("tab_index") && !args["tab_index"].is_null()) i = args["tab_index"];
                 if (i < 0 || i >= static_cast<long long>(tabs_.size()))
                   return ActionResult::failure(fmt::format("There is no tab {} ({} open)", i, tabs_.size()));
                 // Without any window the session is of no more use: refresh_tabs would throw at
                 // the next read.
                 if (tabs_.size() == 1) return ActionResult::failure("The last tab cannot be closed");
                 b.switch_to_window(tabs_[static_cast<size_t>(i)]);
                 // After closing, the driver still points at the closed window, so it must be
                 // switched before any other command. Closing tab 0 of 3 leaves 2, and the message
                 // names tab 1 as current.
                 tabs_ = b.close_window();
                 current_tab_ = tabs_.back();
                 b.switch_to_window(current_tab_);
                 return ActionResult::text(fmt::format("Closed tab {}; tab {} is now current", i, tabs_.size() - 1));
               }});
  const size_t max_text = settings_.max_page_text;
  a.push_back({"extract_content", "Read the text of the current page.", {},
               [this, browser, max_text](const Json&, ActionContext& ctx) {
                 auto& b = browser(ctx);
                 Json t = b.execute(scripts::kText, Json::array());
                 std::string page = t.is_string() ? t.get<std::string>() : "";
                 // Adds the text of the frames that the latest read got into. Paths start at the
                 // top document, so the driver goes back there after each frame, also when one
                 // failed partway.
                 for (const auto& path : foreign_frames_) {
                   try {
                     for (int n : path) b.switch_to_frame(n);
                     Json ft = b.execute(scripts::kText, Json::array());
                     if (ft.is_string()) page += "\n[frame] " + ft.get<std::string>();
                   } catch (const CommandError&) {
                     // A frame that went away has no text to add.
                   }
                   b.switch_to_top();
                 }
                 // Counts characters rather than bytes, so a cut never splits a multibyte
                 // character. The dots come on top of the limit.
                 if (text::char_count(page) > max_text) page = text::first_chars(page, max_text) + "...";
                 return ActionResult::text("Page text:\n" + page);
               }});
  a.push_back({"answer_dialog", "Answer the open dialog of the page: accept (OK) or not (Cancel), with the text a prompt asks for.",
               {{"accept", T::kBoolean, "OK (true) or Cancel (false); true when left out", false},
                {"text", T::kString, "The answer typed into a prompt", false}},
               [this, browser](const Json& args, ActionContext& ctx) {
                 const bool accept = !args.contains("accept") || args["accept"].is_null() || args["accept"].get<bool>();
                 std::optional<std::string> answer;
                 if (args.contains("text") && args["text"].is_string()) answer = args["text"].get<std::string>();
                 try {
                   // The text is passed on only when accepting; on Cancel it is dropped.
                   browser(ctx).answer_dialog(accept, accept ? answer : std::nullopt);
                 } catch (const CommandError& e) {
                   if (e.code() == "no such alert") return ActionResult::failure("No dialog is open");
                   throw;
                 }
                 // Lifts the block on other actions in run and lets collect_state read the page
                 // again.
                 open_prompt_.reset();
                 return ActionResult::text(accept ? "Answered the dialog" + (answer ? " with \"" + *answer + "\"" : std::string())
                                                  : "Cancelled the dialog");
               }});
  auto clock = settings_.clock;
  a.push_back({"wait", "Wait a few seconds for the page to change.",
               {{"seconds", T::kInteger, "1 to 10; 3 when left out", false}}, [clock](const Json& args, ActionContext&) {
                 long long s = args.contains("seconds") && !args["seconds"].is_null() ? args["seconds"].get<long long>() : 3;
                 s = std::clamp<long long>(s, 0, 10);
                 clock->sleep_for(std::chrono::seconds(s));
                 return ActionResult::text(fmt::format("Waited {} s", s));
               }});
  a.push_back({"done", "Finish the task and give its result.",
               {{"text", T::kString, "The result for the user"},
                {"success", T::kBoolean, "Whether the task was accomplished; true when left out", false}},
               [](const Json& args, ActionContext&) {
                 // Nothing happens in the browser here. The is_done mark is what makes run stop,
                 // and for that reason run lets this action through even while a prompt is open.
                 ActionResult r = ActionResult::text(args["text"].get<std::string>());
                 r.is_done = true;
                 r.success = !args.contains("success") || args["success"].is_null() || args["success"].get<bool>();
                 return r;
               }});
  return a;
}

// Reads the page with retries. Dialogs and closed tabs may be dealt with on the first five
// attempts, since each can follow another; any other command error gets one more try and then
// becomes an AgentError, which ends the run.
Agent::PageState Agent::collect_state() {
  // A dialog or a page in the middle of changing can fail a read; alerts and
  // confirms are answered and the read tried again.
  for (int attempt = 1;; ++attempt) {
    try {
      // Tested on each pass, because settle_dialog may have found a prompt on the one before. The
      // page cannot be read behind it, so the question alone is the state.
      if (open_prompt_) {
        PageState s;
        s.prompt = open_prompt_;
        s.tab_count = static_cast<int>(tabs_.size());
        return s;
      }
      return read_state();
    } catch (const CommandError& e) {
      if (e.code() == "unexpected alert open" && attempt <= 5) {
        try {
          settle_dialog();
        } catch (const CommandError&) {
          // Gone by itself: read again.
        }
        continue;
      }
      if (e.code() == "no such window" && attempt <= 5) {
        tabs_stale_ = true;  // the page closed its own tab
        // An empty handle is in no tab list, which forces refresh_tabs to choose a tab that still
        // exists.
        current_tab_.clear();
        continue;
      }
      if (attempt >= 2) throw AgentError(std::string("The page could not be read: ") + e.what());
    }
  }
}

// Reads one frame that the top page's script could not look into and adds its elements to the same
// list. Numbering continues from next_index_, so an index stays unique over the whole page. Errors
// drop just this frame, except an open dialog, which goes up to collect_state to be answered.
void Agent::collect_frame(const std::vector<int>& path, PageState& s) {
  auto& b = *browser_;
  const size_t listed = element_frames_.size();
  // The element limit covers the page and its frames together. With a limit of 200 and 150 listed,
  // this frame may add 50; at 200 it is not entered at all, and its inner frames are not looked
  // for.
  if (listed >= settings_.max_elements) return;
  try {
    for (int n : path) b.switch_to_frame(n);
    // The script takes how many elements it may list, the first index, the path of this frame and
    // whether to draw the numbers. The path is handed over because the inner frames it returns are
    // entered from the top again.
    Json r = b.execute(scripts::kCollect, Json::array({settings_.max_elements - listed,
                                                       next_index_, path, settings_.use_vision}));
    for (const auto& e : r.value("elements", Json::array())) {
      long long index = e.value("index", -1LL);
      element_frames_[index] = path;
      next_index_ = std::max(next_index_, index + 1);
      s.elements.push_back(describe_element(e));
    }
    foreign_frames_.push_back(path);
    for (const auto& inner : r.value("frames", Json::array()))
      if (foreign_frames_.size() + pending_frames_.size() < settings_.max_frames)
        pending_frames_.push_back(inner.get<std::vector<int>>());
  } catch (const CommandError& e) {
    if (e.code() == "unexpected alert open") throw;
    // A frame that is gone or still loading is left out this step.
  }
  b.switch_to_top();
}

// Makes one full reading: tabs, the top document, the frames of other origins, then the picture.
// It rebuilds the element and frame tables from nothing, so indexes from an earlier step must not
// be used after it.
Agent::PageState Agent::read_state() {
  PageState s;
  auto& b = *browser_;
  // Asking for the tabs costs round trips, so it is done only after something that may have
  // changed them.
  if (tabs_stale_) refresh_tabs();
  s.tab_count = static_cast<int>(tabs_.size());
  for (size_t i = 0; i < tabs_.size(); ++i)
    if (tabs_[i] == current_tab_) s.tab_index = static_cast<int>(i);
  // A page that is still loading makes the driver time out; the model then
  // sees what could be read and may wait.
  auto loading = [&s](const CommandError& e) {
    if (e.code() != "timeout") return false;
    s.scroll_info = "the page is still loading";
    return true;
  };
  element_frames_.clear();
  foreign_frames_.clear();
  pending_frames_.clear();
  next_index_ = 0;
  bool piped = false;
  BrowserSession::PageRead read;
  try {
    // One round trip: the address, the title, the elements and the scroll
    // state; over the browser's own DevTools pipe the capture is taken at the
    // same time (after the script has drawn the numbers).
    const Json collect_args = Json::array({settings_.max_elements, 0, Json::array(), settings_.use_vision});
    // False means the combined read was not possible; the same script then runs as a plain command
    // and the screenshot is taken separately below.
    piped = b.read_page(scripts::kCollect, collect_args, settings_.use_vision, &read);
    Json r = piped ? std::move(read.value) : b.execute(scripts::kCollect, collect_args);
    if (r.is_object()) {
      s.url = r.value("url", "");
      s.title = r.value("title", "");
      for (const auto& e : r.value("elements", Json::array())) {
        long long index = e.value("index", -1LL);
        // An empty path marks an element of the top document. The entry is needed all the same,
        // because find_element accepts only indexes that have one.
        element_frames_[index] = {};
        next_index_ = std::max(next_index_, index + 1);
        s.elements.push_back(describe_element(e));
      }
      for (const auto& f : r.value("frames", Json::array()))
        if (pending_frames_.size() < settings_.max_frames) pending_frames_.push_back(f.get<std::vector<int>>());
      s.scroll_info = fmt::format("scrolled {} px of a {} px page, {} px visible", r.value("scroll_y", 0),
                                  r.value("page_height", 0), r.value("viewport_height", 0));
    }
    // Frames of other origins, each read from inside.
    while (!pending_frames_.empty()) {
      // Taken from the front, so the page's own frames are read before those nested in them. The
      // path is copied out because collect_frame appends to this same vector, which could
      // invalidate a reference into it.
      std::vector<int> path = pending_frames_.front();
      pending_frames_.erase(pending_frames_.begin());
      collect_frame(path, s);
    }
  } catch (const CommandError& e) {
    // A script error still lets the screenshot be taken, so the model can work from the picture. A
    // timeout returns what is there, without trying a picture. Anything else goes to
    // collect_state.
    if (e.code() == "javascript error")
      s.scroll_info = std::string("the page's elements could not be listed: ") + e.what();
    else if (!loading(e))
      throw;
    else
      return s;
  }
  // Numbers drawn inside frames of other origins came after that capture.
  if (piped && !read.jpeg.empty() && foreign_frames_.empty()) {
    s.screenshot = std::move(read.jpeg);
    s.media_type = "image/jpeg";
    return s;
  }
  try {
    if (settings_.use_vision) s.screenshot = b.screenshot_fast(&s.media_type);
  } catch (const CommandError& e) {
    if (!loading(e)) throw;
  }
  return s;
}

// Composes the whole request anew for each step: one system message and one user message. The
// model sees earlier steps only through the lines of memory_, not as a running conversation.
std::vector<llm::Message> Agent::build_messages(const PageState& state, int step) const {
  std::string text = "Task: " + task_ + "\n\n";
  if (!settings_.available_file_paths.empty()) {
    text += "Files you may upload:\n";
    for (const auto& f : settings_.available_file_paths) text += "- " + f + "\n";
    text += "\n";
  }
  if (memory_.empty()) {
    text += "Nothing has been done yet.\n";
  } else {
    text += "What happened so far:\n";
    for (const auto& m : memory_) text += m + "\n";
  }
  text += fmt::format("\nCurrent page (tab {} of {}):\nURL: {}\nTitle: {}\nScroll: {}\n", state.tab_index,
                      state.tab_count, state.url, state.title, state.scroll_info.empty() ? "-" : state.scroll_info);
  // While a prompt is open the elements are replaced by the question, which matches the check in
  // run that refuses other actions.
  if (state.prompt) {
    text += fmt::format(
        "A prompt dialog is open and asks: \"{}\"\nNothing else on the page can be used until it is answered: call "
        "answer_dialog with the text to enter (accept false to cancel it).\n",
        *state.prompt);
  } else {
    text += "Interactive elements (the numbers are also drawn on the screenshot):\n";
    if (state.elements.empty()) text += "(none)\n";
    for (const auto& e : state.elements) text += e + "\n";
  }
  text += fmt::format("\nThis is step {} of at most {}. Choose the next actions.", step, settings_.max_steps);
  std::vector<llm::Message> messages{llm::Message::system(system_prompt())};
  if (settings_.use_vision && !state.screenshot.empty())
    messages.push_back(llm::Message::user_with_image(std::move(text), state.media_type, state.screenshot));
  else
    messages.push_back(llm::Message::user(std::move(text)));
  return messages;
}

// Runs the task to its end. Reaching the step limit returns a history with is_done false; a
// missing model, an unreadable page or too many failed steps in a row throws instead, and the
// steps so far are then not returned.
AgentHistory Agent::run() {
  AgentHistory history;
  history.task = task_;
  if (!model_) throw AgentError("No chat model was given to the browser agent");
  auto log = logger();
  std::vector<Action> actions = builtin_actions();
  for (auto& custom : controller_->actions()) {
    // The first action of a name wins, so a custom action cannot replace a built-in one, and of
    // two custom ones with the same name the second is dropped.
    bool taken = std::any_of(actions.begin(), actions.end(), [&](const Action& b) { return b.name == custom.name; });
    if (!taken) actions.push_back(std::move(custom));
  }
  std::vector<llm::ToolSpec> tools;
  for (const auto& action : actions) tools.push_back(Controller::tool_spec(action));

  log->info("🌐 Starting browser agent for task: {}", text::first_chars(task_, 100));
  browser_ = BrowserSession::start(profile_, settings_.launcher, settings_.http);
  // Drops the session on every way out, including the exceptions thrown below. It is declared
  // after the start, so a failed start leaves it nothing to do.
  struct Closer {
    std::unique_ptr<BrowserSession>& b;
    ~Closer() { b.reset(); }
  } closer{browser_};

  int failures = 0;
  std::string last_error;
  for (int step = 1; step <= settings_.max_steps; ++step) {
    const auto t0 = std::chrono::steady_clock::now();
    // The session's time and round trips are running totals, so their values now are subtracted at
    // the end of the step.
    const auto browser_t0 = browser_->protocol_time();
    StepRecord rec;
    rec.number = step;
    const int trips0 = browser_->round_trips();
    PageState state = collect_state();
    rec.url = state.url;
    // Covers dialogs accepted during this read as well as those met by the actions of the step
    // before. They enter memory ahead of this step's prompt, so the model learns of them at once.
    if (!dialog_notes_.empty()) {
      std::string notes = fmt::format("Before step {}:", step);
      for (auto& n : dialog_notes_) notes += "\n  " + n;
      memory_.push_back(mask(notes));
      dialog_notes_.clear();
    }
    log->info("📍 Step {}: {}", step, state.url);

    const auto m0 = std::chrono::steady_clock::now();
    llm::ChatResult reply = model_->invoke(build_messages(state, step), tools, settings_.chat_options);
    rec.model_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m0);
    std::string memory_line = fmt::format("Step {} (on {}):", step, state.url);
    // Both a failed call and an answer without a tool call make the step a failed one. The loop
    // over the calls then does nothing, and the error reaches the model through memory.
    if (!reply.ok) {
      rec.error = "The model call failed: " + reply.error;
    } else {
      rec.model_text = mask(text::trim(reply.message.text()));
      if (reply.message.tool_calls.empty()) rec.error = "The model answered without choosing an action";
      // The model's own reasoning goes on with it to the next steps.
      if (!rec.model_text.empty()) memory_line += "\n  You thought: " + text::first_chars(rec.model_text, 1000);
    }
    ActionContext ctx{browser_.get()};
    // The address between actions; empty while a dialog blocks the page.
    auto url_now = [this]() -> std::string {
      try {
        return browser_->current_url();
      } catch (const CommandError&) {
        return "";
      }
    };
    const auto& calls = reply.ok ? reply.message.tool_calls : std::vector<llm::ToolCall>{};
    for (size_t i = 0; i < calls.size() && rec.error.empty(); ++i) {
      const auto& call = calls[i];
      // The address costs a round trip, so it is asked only when another action follows: with
      // three calls it is read before the first two, not the third.
      const std::string url_before = i + 1 < calls.size() && !open_prompt_ ? url_now() : "";
      ActionResult r = open_prompt_ && call.name != "answer_dialog" && call.name != "done"
                           ? ActionResult::failure("A prompt dialog is open: answer it first with answer_dialog")
                           : Controller::execute_in(actions, call.name, call.arguments, ctx);
      // Dialogs are recognised by the error text, as the result carries no code. The action is
      // repeated once; if that fails too, its error stands.
      if (!r.ok && r.error.find("unexpected alert open") != std::string::npos) {
        // The action met a dialog (one that opened while the page loaded, say):
        // answer it and try again.
        bool answered = false;
        try {
          answered = settle_dialog();
        } catch (const CommandError&) {
          answered = true;  // gone by itself
        }
        if (answered) r = Controller::execute_in(actions, call.name, call.arguments, ctx);
        else r = ActionResult::failure("A prompt dialog opened: answer it with answer_dialog");
      }
      // Must come before the masking below, or a secret that first appears in this very result
      // would reach the log and the record unmasked.
      for (auto& s : r.secrets)
        if (!s.empty() && std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) secrets_.push_back(s);
      ActionRecord ar{call.name, mask(call.arguments), r.ok, r.ok ? mask(r.content) : "", r.ok ? "" : mask(r.error)};
      log->info("🛠️ Action {}: {} -> {}", call.name, dump(ar.args),
                r.ok ? text::first_chars(ar.result, 100) : "error: " + ar.error);
      // The model reads every result in full, secrets included; the record does not.
      memory_line += fmt::format("\n  {} {} -> {}", call.name, dump(call.arguments),
                                 r.ok ? text::first_chars(r.content, 4000) : "error: " + r.error);
      rec.actions.push_back(std::move(ar));
      // Later calls were planned on the success of this one, so the first failure ends the step.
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
      // A changed address means the indexes of the remaining calls may belong to another page. A
      // dialog makes url_now return an empty string, which differs from the address before and
      // stops here too. After a prompt is answered the address before was empty, so calls that
      // follow it are also skipped and the page is read first.
      if (i + 1 < calls.size() && (open_prompt_ || url_now() != url_before)) {
        memory_line += "\n  (the page changed; the remaining actions were skipped)";
        break;
      }
    }
    if (!rec.error.empty()) memory_line += "\n  Step failed: " + rec.error;
    memory_.push_back(std::move(memory_line));
    rec.browser_time = browser_->protocol_time() - browser_t0;
    rec.round_trips = browser_->round_trips() - trips0;
    rec.duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    log->debug("Step {} took {:.3f} s (model {:.3f} s, browser {:.3f} s)", step, seconds(rec.duration),
               seconds(rec.model_time), seconds(rec.browser_time));
    const bool failed = !rec.error.empty();
    if (failed) last_error = rec.error;
    history.steps.push_back(std::move(rec));
    // Comes before the failure count, so a finished task is never turned into an error.
    if (history.is_done) break;
    // Counts failures in a row only. Two failed steps, a good one and another failed one leave 1,
    // so a run that recovers goes on.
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

// Renders the history as plain text. Each action gets a line under its step's number, so step 3
// with two actions gives two lines starting "3."; a step without actions gets a single line with
// its error. The contents were masked when recorded, so nothing is masked here.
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
  // Each line above ends in a newline; the last one is removed so that the caller decides what
  // follows the text.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vt::browser
