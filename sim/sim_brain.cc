/*
 * Turns a model request into a scripted answer by fixed rules. read_conversation first reduces the
 * body of either wire to one Conversation; sandbox_model_reply then picks a rule set by the system
 * prompt, the tools offered and the wording of the prompt. The chosen rules return a text, a list
 * of tool calls, or null when nothing fits. No progress is kept between requests: how far a job
 * has come is read back from the request itself, from the browser agent's step history or from a
 * tool result in the last turn.
 */
#include "sim/sim_brain.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/json_parse.h"
#include "platform/text.h"

namespace vt::sim {
namespace {

// A request reduced to what the rules read, the same for both wires.
struct Conversation {
  std::string system;
  // Holds text blocks and plain string contents. What sits inside a tool_result block is left out,
  // because blocks_text takes blocks of type "text" alone.
  std::string all_text;           // every text of every message, for looking things up
  std::string last_user_text;     // the last text block of the last user turn
  // Empty when another turn follows the result, so having a value means that the model is now
  // expected to answer the tool's output.
  std::optional<std::string> tool_result;  // the last turn is a tool's result
  std::vector<std::string> tools;
};

// Accepts both shapes of message content: a plain string is returned whole, a list gives its text
// blocks joined by line breaks. Blocks "a" and "b" give "a\nb", or just "b" with last_only. Other
// content gives an empty string.
std::string blocks_text(const Json& content, bool last_only = false) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& b : content)
    if (b.is_object() && b.value("type", "") == "text" && b.contains("text") && b["text"].is_string()) {
      if (last_only) out.clear();
      if (!out.empty()) out += '\n';  // in two steps: GCC 12 warns falsely on a literal + temporary
      out += b["text"].get<std::string>();
    }
  return out;
}

Conversation read_conversation(const Json& body, bool anthropic_wire) {
  Conversation c;
  if (body.contains("system")) c.system = blocks_text(body["system"]);
  if (body.contains("tools") && body["tools"].is_array())
    for (const auto& t : body["tools"]) {
      if (!t.is_object()) continue;
      // OpenAI bodies wrap the tool's name in a "function" object, while Anthropic bodies have it
      // on the tool itself.
      const Json& named = t.contains("function") ? t["function"] : t;
      if (named.is_object() && named.contains("name") && named["name"].is_string()) c.tools.push_back(named["name"]);
    }
  if (!body.contains("messages") || !body["messages"].is_array()) return c;
  for (const auto& m : body["messages"]) {
    if (!m.is_object()) continue;
    const std::string role = m.value("role", "");
    const Json content = m.contains("content") ? m["content"] : Json();
    c.all_text += blocks_text(content) + "\n";
    // Cleared for every message, so a result from an earlier turn does not count as the latest
    // one.
    c.tool_result.reset();
    // On the Anthropic wire the system prompt is the body's own "system" member, read above; a
    // message with this role then adds to all_text and not to system.
    if (role == "system" && !anthropic_wire) {
      if (!c.system.empty()) c.system += '\n';
      c.system += blocks_text(content);
    } else if (role == "tool") {
      c.tool_result = blocks_text(content);
    } else if (role == "user") {
      // Anthropic sends tool results as blocks of a user message. Such a message sets tool_result
      // and leaves last_user_text alone, so the user's real question survives the tool's turns.
      bool result = false;
      std::string result_text;
      if (content.is_array())
        for (const auto& b : content)
          if (b.is_object() && b.value("type", "") == "tool_result") {
            result = true;
            result_text += b.contains("content") ? blocks_text(b["content"]) : "";
          }
      if (result)
        c.tool_result = result_text;
      else
        c.last_user_text = blocks_text(content, /*last_only=*/true);
    }
  }
  return c;
}

bool has_tool(const Conversation& c, const std::string& name) {
  return std::find(c.tools.begin(), c.tools.end(), name) != c.tools.end();
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string lower(const std::string& s) { return text::to_lower(s); }

// The text after `label` up to the end of its line.
std::string line_after(const std::string& text, const std::string& label) {
  // The first occurrence of the label counts, and a missing label gives an empty string. On a last
  // line without a line break the count becomes huge and substr stops at the end of the text.
  auto at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return text::trim(text.substr(at, text.find('\n', at) - at));
}

// The text the task gives in quotes after `name` ("name \"Ada\"", "name: 'Ada'").
std::optional<std::string> quoted_after(const std::string& task, const std::string& name) {
  if (name.empty()) return std::nullopt;
  // Positions found in the lowered copy are used on the original, which relies on lowering keeping
  // the length. The value thus keeps its own upper and lower case.
  const std::string low = lower(task);
  // A mention of the name with no quoted text after it is passed over and the next one tried: in
  // 'give a name, name: "Ada"' the second mention yields Ada.
  for (size_t at = low.find(lower(name)); at != std::string::npos; at = low.find(lower(name), at + 1)) {
    size_t i = at + name.size();
    while (i < task.size() && (task[i] == ' ' || task[i] == ':' || task[i] == '=')) ++i;
    if (low.compare(i, 3, "is ") == 0) i += 3;
    if (i < task.size() && (task[i] == '"' || task[i] == '\'')) {
      // The value ends at the same kind of quote that opened it, so a double-quoted text may hold
      // an apostrophe.
      auto end = task.find(task[i], i + 1);
      if (end != std::string::npos) return task.substr(i + 1, end - i - 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> quoted_texts(const std::string& task) {
  std::vector<std::string> out;
  for (size_t i = task.find('"'); i != std::string::npos; i = task.find('"', i + 1)) {
    auto end = task.find('"', i + 1);
    if (end == std::string::npos) break;
    out.push_back(task.substr(i + 1, end - i - 1));
    // Continuing from the closing quote keeps it from opening another text: 'put "a" in "b"' gives
    // a and b, not the words between them.
    i = end;
  }
  return out;
}

std::optional<std::string> first_url(const std::string& text) {
  static const std::regex url(R"(https?://[^\s"'<>,;)]+)");
  std::smatch m;
  if (!std::regex_search(text, m, url)) return std::nullopt;
  // A full stop or exclamation mark at the end is taken as the sentence's, not the address's.
  std::string u = m.str();
  while (!u.empty() && (u.back() == '.' || u.back() == '!')) u.pop_back();
  return u;
}

Json call(const std::string& name, Json arguments) {
  return {{"name", name}, {"arguments", std::move(arguments)}};
}

Json calls(Json list, const std::string& thought) {
  return {{"text", thought}, {"tool_calls", std::move(list)}};
}

// ---- the browser agent -----------------------------------------------------

struct Element {
  long long index = -1;
  std::string tag;
  std::string attrs;
  std::string attr(const std::string& key) const {
    // The space before the key keeps "name" from matching inside "data-name". The 3 added below
    // covers that space, the equals sign and the opening quote.
    auto at = attrs.find(" " + key + "=\"");
    if (at == std::string::npos) return "";
    at += key.size() + 3;
    return attrs.substr(at, attrs.find('"', at) - at);
  }
};

std::vector<Element> page_elements(const std::string& step_text) {
  // A line such as '[3] <input name="email">' gives index 3, tag input and the attributes with
  // their leading space, which attr needs. The bracket must open the line; other lines are
  // skipped.
  static const std::regex line(R"(^\[(\d+)\] <([a-z0-9-]+)([^>]*)>)");
  std::vector<Element> out;
  size_t start = 0;
  while (start < step_text.size()) {
    size_t end = step_text.find('\n', start);
    if (end == std::string::npos) end = step_text.size();
    std::string l = step_text.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(l, m, line)) out.push_back({std::stoll(m[1].str()), m[2].str(), m[3].str()});
    start = end + 1;
  }
  return out;
}

// The longest line of a page's text: on a confirmation page, its message.
std::string main_line(const std::string& page_text) {
  std::string best;
  size_t start = 0;
  while (start < page_text.size()) {
    size_t end = page_text.find('\n', start);
    if (end == std::string::npos) end = page_text.size();
    std::string l = text::trim(page_text.substr(start, end - start));
    // A strict comparison keeps the earlier of two lines of equal length.
    if (l.size() > best.size()) best = l;
    start = end + 1;
  }
  return best;
}

std::string default_value(const std::string& field) {
  const std::string f = lower(field);
  // Tested before "name", so a field called "email_name" gets the mail address.
  if (contains(f, "mail")) return "sandbox@example.com";
  if (contains(f, "name")) return "Sandbox User";
  return "Hello from the sandbox";
}

// One step per request, in the order open, fill and submit, read, report. The step's own history
// tells which actions are behind it, so the strings searched for in memory must match how the
// agent writes its past actions.
Json browser_step(const Conversation& c, const std::string& site_url) {
  const std::string& step = c.last_user_text;
  const std::string task = line_after(step, "Task: ");
  const std::string url = line_after(step, "\nURL: ");
  const auto happened_at = step.find("What happened so far:");
  // Cut before the current page, so words shown on that page cannot pass for actions already done.
  const std::string memory = happened_at == std::string::npos ? "" : step.substr(happened_at, step.find("\nCurrent page") - happened_at);

  // A page read before: report what it says.
  if (auto read = memory.rfind("extract_content {} -> Page text:"); read != std::string::npos) {
    // The latest read wins, and its text runs up to the next "Step" line of the history, or to the
    // end when none follows.
    std::string page = memory.substr(read + std::string("extract_content {} -> Page text:").size());
    page = page.substr(0, page.find("\nStep "));
    return calls(Json::array({call("done", {{"text", main_line(page)}, {"success", true}})}),
                 "The page shows the result; the task is done.");
  }
  const bool on_web_page = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  std::optional<std::string> target = first_url(task);
  if (!target && contains(lower(task), "form")) target = site_url + "/form";
  if (!target && !on_web_page)
    return calls(Json::array({call("done", {{"text", "The task names no address to open."}, {"success", false}})}),
                 "There is no page to open.");
  // target is set whenever this is entered: off a web page, the check above has already returned
  // without one. Once open_url is in the history, a page reached by submitting a form is not
  // swapped for the first address again.
  if (!on_web_page || (target && !contains(memory, "open_url"))) {
    return calls(Json::array({call("open_url", {{"url", *target}})}), "I open the page the task names.");
  }
  // A form not filled yet: fill every field, then submit.
  Json actions = Json::array();
  long long submit = -1;
  for (const auto& e : page_elements(step)) {
    const std::string type = e.attr("type");
    // The first submit control is kept and later ones are ignored. A button without a type counts
    // as one, as it does in HTML; a reset button would empty the form and is passed over.
    if ((e.tag == "button" && type != "reset") || (e.tag == "input" && type == "submit")) {
      if (submit < 0) submit = e.index;
      continue;
    }
    if ((e.tag != "input" && e.tag != "textarea") || type == "hidden" || type == "checkbox" || type == "radio")
      continue;
    // The name is preferred, then the id, then the label; whichever is found is also the word
    // looked up in the task.
    std::string field = !e.attr("name").empty() ? e.attr("name") : !e.attr("id").empty() ? e.attr("id") : e.attr("label");
    std::string value = quoted_after(task, field).value_or(default_value(field));
    actions.push_back(call("input_text", {{"index", e.index}, {"text", value}}));
  }
  // An input_text in the history means the form was already filled. Without this test a page that
  // still shows its fields would be filled and sent over and over.
  if (!actions.empty() && !contains(memory, "input_text")) {
    // The click goes last so that the fields hold their values when the form is sent.
    if (submit >= 0) actions.push_back(call("click_element", {{"index", submit}}));
    return calls(actions, "I fill in the form with the values of the task and send it.");
  }
  // The empty argument object matters: the next step recognises this read by the text
  // "extract_content {} ->".
  return calls(Json::array({call("extract_content", Json::object())}), "I read the page to report what it says.");
}

// ---- the MCP node's questions ------------------------------------------------

struct Listed {
  std::string name;
  std::string description;
};

// The "- name: description" lines under `heading`.
std::vector<Listed> listed_after(const std::string& prompt, const std::string& heading) {
  std::vector<Listed> out;
  auto at = prompt.find(heading);
  if (at == std::string::npos) return out;
  size_t start = prompt.find('\n', at);
  while (start != std::string::npos && start + 1 < prompt.size()) {
    size_t end = prompt.find('\n', start + 1);
    std::string l = prompt.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    // The list ends at the first line that is not an entry, so entries must start right below the
    // heading.
    if (l.rfind("- ", 0) != 0) break;
    auto colon = l.find(": ");
    // For "- files: Reads files" the colon is at 7, so five characters from position 2 give
    // "files" and the description starts at 9. Without a colon the whole line is the name.
    out.push_back({l.substr(2, colon == std::string::npos ? std::string::npos : colon - 2),
                   colon == std::string::npos ? "" : l.substr(colon + 2)});
    start = end;
  }
  return out;
}

std::vector<std::string> words_of(const std::string& s, const std::string& separators) {
  std::vector<std::string> out;
  std::string w;
  // The added separator closes the last word, which would otherwise be lost; separators must
  // therefore not be empty. Words under three letters are dropped.
  for (char ch : s + separators.substr(0, 1)) {
    if (separators.find(ch) != std::string::npos) {
      if (w.size() >= 3) out.push_back(lower(w));
      w.clear();
    } else {
      w += ch;
    }
  }
  return out;
}

// Names are tried on all servers before any description, so a server named in the request beats an
// earlier one that merely fits. Description words need four letters and lose a final "s", so
// "files" matches a request that says "file".
std::string choose_server(const std::string& prompt) {
  const std::string request = lower(line_after(prompt, "User request: "));
  auto servers = listed_after(prompt, "Available servers:");
  if (servers.empty()) return "";
  for (const auto& s : servers)
    if (contains(request, lower(s.name))) return s.name;
  for (const auto& s : servers)
    for (const auto& w : words_of(s.description, " ,.()"))
      if (w.size() >= 4 && contains(request, w.substr(0, w.size() - (w.back() == 's' ? 1 : 0)))) return s.name;
  return servers.front().name;
}

std::string choose_tool(const std::string& prompt) {
  const std::string request = lower(line_after(prompt, "User request: "));
  auto tools = listed_after(prompt, "Available tools on the ");
  if (tools.empty()) return "";
  const Listed* best = nullptr;
  // Starting below zero makes the first tool the best so far even with a score of 0, so best is
  // set before the tie test reads it.
  int best_score = -1;
  for (const auto& t : tools) {
    if (contains(request, lower(t.name))) return t.name;
    auto parts = words_of(t.name, "_-");
    int score = 0;
    for (size_t i = 0; i < parts.size(); ++i)
      if (contains(request, parts[i])) score += i == 0 ? 2 : 1;
    // On a tie the shorter name wins. For "read the file notes.txt", read_file and read_text_file
    // both score 2 + 1 = 3, and read_file is chosen.
    if (score > best_score || (score == best_score && t.name.size() < best->name.size())) {
      best = &t;
      best_score = score;
    }
  }
  return best->name;
}

// The file the request names: a word with a dot or a slash in it.
std::optional<std::string> named_file(const std::string& request) {
  // Takes a name with an extension of up to eight characters, or a path that starts with a slash.
  // A full stop ending the sentence stays outside: "read notes.txt." gives notes.txt.
  static const std::regex file(R"((?:^|\s|["'])([\w./-]*[\w-]\.[A-Za-z0-9]{1,8}|/[\w./-]+)(?=$|[\s"',;:!?]|\.(?:\s|$)))");
  std::smatch m;
  if (std::regex_search(request, m, file)) return m[1].str();
  return std::nullopt;
}

std::string path_in(const std::string& dir, const std::string& name) {
  // An absolute name is kept as it is, without the folder in front.
  if (!name.empty() && name.front() == '/') return name;
  if (dir.empty()) return name.empty() ? "." : name;
  return name.empty() ? dir : dir + (dir.back() == '/' ? "" : "/") + name;
}

Json tool_arguments(const std::string& prompt, const Json& settings) {
  const std::string request = line_after(prompt, "User request: ");
  const std::string dir = settings.is_object() ? settings.value("files_dir", "") : "";
  auto schema_at = prompt.find("Input schema: ");
  auto request_at = prompt.find("\n\nUser request: ");
  // 14 is the length of "Input schema: ". The schema runs up to the blank line before the request;
  // if it does not parse, the whole request is passed as "query" below.
  Json schema = schema_at == std::string::npos || request_at == std::string::npos
                    ? Json()
                    : vt::parse_json(prompt.substr(schema_at + 14, request_at - schema_at - 14), false);
  Json args = Json::object();
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object())
    return {{"query", request}};
  std::vector<std::string> wanted;
  if (schema.contains("required") && schema["required"].is_array())
    for (const auto& r : schema["required"])
      if (r.is_string()) wanted.push_back(r);
  // Optional arguments are filled in only when the schema requires none; then every property gets
  // a value.
  if (wanted.empty())
    for (const auto& [k, v] : schema["properties"].items()) wanted.push_back(k);
  const auto file = named_file(request);
  const auto quoted = quoted_texts(request);
  for (const auto& name : wanted) {
    const Json prop = schema["properties"].contains(name) ? schema["properties"][name] : Json::object();
    const std::string type = prop.is_object() ? prop.value("type", "string") : "string";
    const std::string n = lower(name);
    // The name is tested before the type, so a path argument of type array gets a list of one
    // path. When the request names no file, the path is the folder itself.
    if (contains(n, "path") || n == "source" || n == "destination" || n == "file" || n == "directory") {
      std::string p = path_in(dir, file.value_or(""));
      if (type == "array") args[name] = Json::array({p});
      else args[name] = p;
    } else if (type == "string") {
      if (n == "pattern") {
        // "*.ext" of the named file; a name without a dot matches everything.
        std::string pattern = "*";
        // For report.txt this appends ".txt" to the star and gives "*.txt".
        if (file && file->rfind('.') != std::string::npos) pattern.append(*file, file->rfind('.'));
        // A pattern takes the first quoted text, while other strings below take the last one or,
        // with nothing quoted, the whole request.
        args[name] = quoted.empty() ? pattern : quoted[0];
      }
      else if (!quoted.empty()) args[name] = quoted.back();
      else args[name] = request;
    } else if (type == "integer" || type == "number") {
      // Numbers, booleans, lists and objects get fixed values, whatever the request says. A type
      // not handled here leaves the argument out.
      args[name] = 1;
    } else if (type == "boolean") {
      args[name] = false;
    } else if (type == "array") {
      args[name] = Json::array();
    } else if (type == "object") {
      args[name] = Json::object();
    }
  }
  return args;
}

// ---- the primary node's agent --------------------------------------------------

Json primary_step(const Conversation& c) {
  // A tool result ends the job: it is quoted, cut by first_chars with a limit of 4000, and no
  // second tool is called.
  if (c.tool_result)
    return {{"text", "The tool answered:\n" + text::first_chars(*c.tool_result, 4000)}};
  // The user's own question, not the agent's template around it.
  std::string task = c.last_user_text;
  // The system prompt's question is used when the last user text is empty.
  if (auto q = c.system.rfind("Question: "); task.empty() && q != std::string::npos) task = line_after(c.system, "Question: ");
  const std::string t = lower(task);
  auto mentions = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return contains(t, w); });
  };
  // The order decides when several groups match: "read the web site" goes to the browser although
  // "read" is also a file word. A group whose tool is not offered is passed over. Words match
  // inside longer ones, so "director" covers both directory and directories.
  if (mentions({"browser", "web", "site", "form", "http"}) && has_tool(c, "browser_use"))
    return calls(Json::array({call("browser_use", {{"task", task}})}), "");
  if (mentions({"claude", "repository", "code"}) && has_tool(c, "claude_code"))
    return calls(Json::array({call("claude_code", {{"prompt", task}, {"repo", "."}})}), "");
  if (mentions({"file", "folder", "director", "list", "read", "mcp"}) && has_tool(c, "mcp_use"))
    return calls(Json::array({call("mcp_use", {{"task", task}})}), "");
  return nullptr;
}

// ---- claude's turns --------------------------------------------------------------

// Drops the "     1\t" line numbers claude's Read puts before each line.
std::string without_line_numbers(const std::string& listing) {
  // The captured line break is put back, so lines stay apart while the number and its tab or arrow
  // go.
  static const std::regex numbered(R"((^|\n) *\d+(\t|→))");
  return std::regex_replace(listing, numbered, "$1");
}

Json claude_step(const Conversation& c) {
  if (c.tool_result) {
    std::string content = text::trim(without_line_numbers(*c.tool_result));
    std::string first;
    // Copies at most the first three lines; a shorter file ends the loop early.
    for (size_t start = 0, lines = 0; start < content.size() && lines < 3; ++lines) {
      size_t end = content.find('\n', start);
      if (!first.empty()) first += '\n';
      first += content.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? content.size() : end + 1;
    }
    return {{"text", "I read the file. It begins:\n" + first}};
  }
  auto file = named_file(c.last_user_text);
  // The system prompt is searched ahead of the messages, and the "Primary" label is preferred over
  // the plain one.
  std::string cwd = line_after(c.system + "\n" + c.all_text, "Primary working directory: ");
  if (cwd.empty()) cwd = line_after(c.system + "\n" + c.all_text, "Working directory: ");
  // Without both a file and a folder no path can be built, so the rules give no answer.
  if (!file || cwd.empty()) return nullptr;
  return calls(Json::array({call("Read", {{"file_path", path_in(cwd, *file)}})}), "I read " + *file + " first.");
}

}  // namespace

Json sandbox_model_reply(const Json& body, bool anthropic_wire, const Json& settings, const std::string& site_url) {
  if (!body.is_object()) return nullptr;
  const Conversation c = read_conversation(body, anthropic_wire);
  // The order of these tests matters, as a request is handled by the first rule set that fits and
  // a null from it is final.
  if (contains(c.system, "You are a browser automation agent") && has_tool(c, "done")) return browser_step(c, site_url);
  // Offering Read is not enough: the request must also use the Anthropic wire and bring at least
  // four tools.
  if (has_tool(c, "Read") && anthropic_wire && c.tools.size() > 3) return claude_step(c);
  if (has_tool(c, "mcp_use") || has_tool(c, "browser_use") || has_tool(c, "claude_code")) return primary_step(c);
  // The questions below are answered for requests without tools; other tool users get null here.
  if (!c.tools.empty()) return nullptr;
  const std::string& prompt = c.last_user_text;
  if (contains(prompt, "determine which MCP server would be most appropriate"))
    return {{"text", choose_server(prompt)}};
  if (contains(prompt, "determine which tool on the MCP server would be most appropriate"))
    return {{"text", choose_tool(prompt)}};
  if (contains(prompt, "determine the appropriate arguments for the MCP tool call"))
    return {{"text", tool_arguments(prompt, settings).dump()}};
  return nullptr;
}

}  // namespace vt::sim
