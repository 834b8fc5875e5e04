/*
 * Takes a task text through server choice, connection, tool choice, argument building and a single
 * call, with use_mcp running the steps and run_mcp_task adding the cleanup. The choosing steps ask
 * the model when there is one and fall back to word matching or a plain default. Sessions are
 * owned by exit_stacks, while active_servers holds bare pointers into them, so cleanup_server has
 * to drop both together. Expected failures travel as error texts; malformed configuration travels
 * as exceptions, which use_mcp turns into text. The configuration must be loaded before a
 * connection is tried.
 */
#include "nodes/mcp_node.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_parse.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/env.h"
#include "platform/llm/chat_model.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/shutdown.h"
#include "platform/text.h"
#include "platform/value_text.h"

namespace vt {
namespace {
// Created on first use, so it does not depend on the order in which static objects of different
// source files are initialised.
std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("mcp_node");
  return l;
}

// These texts are more than display strings: they go into the model's prompt, and their words are
// what the heuristics match against the task. Rewording one can change which server a task gets.
const std::map<std::string, std::string>& builtin_descriptions() {
  static const std::map<std::string, std::string> d = {
      {"filesystem",
       "Provides access to the filesystem for operations like reading, writing, and listing files and directories."},
      {"puppeteer", "Controls a web browser for web scraping, automation, screenshots, and web interactions."},
      {"mcp-installer", "Provides functionality to install and manage MCP packages and components."},
      {"slack", "Interfaces with Slack for sending messages, reading channels, and other Slack operations."},
  };
  return d;
}

// Names as the log lines and error texts show lists: ['a', 'b'].
std::string name_list(const std::vector<std::string>& names) {
  // An empty list gives "[]". Quotes inside a name are not escaped, so the result is for people to
  // read, not for parsing.
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// Splits on whitespace alone, so punctuation stays attached: "reading, writing" gives "reading,"
// and "writing". Runs of spaces produce no empty words, which matters because contains() finds an
// empty needle in any text.
std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// 30000 ms -> "30"; 1500 ms -> "1.5".
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  std::ostringstream out;
  out << static_cast<double>(limit.count()) / 1000.0;
  return out.str();
}

Json query_arguments(const std::string& task) { return Json{{"query", task}}; }

// A time setting in seconds from the environment; `fallback` when unset, and
// (with a warning) when it is not a number of seconds from 0 to a year.
std::chrono::milliseconds seconds_setting(const char* name, std::chrono::milliseconds fallback) {
  // stod stops at the first character it cannot use, so `used` is compared with the whole length:
  // "30s" uses 2 of 3 characters and falls back, while "1.5" gives 1500 ms. NaN fails the
  // comparisons and infinity exceeds the upper bound, which also keeps the cast within range.
  const std::string raw = text::trim(env::get_or(name));
  if (raw.empty()) return fallback;
  try {
    size_t used = 0;
    const double seconds = std::stod(raw, &used);
    if (used == raw.size() && seconds >= 0 && seconds <= 366.0 * 24 * 3600)
      return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  } catch (const std::exception&) {
  }
  logger()->warn("Ignoring {}={}: not a number of seconds", name, raw);
  return fallback;
}

// Text between the first opening fence and the next run of three backquotes
// (or the end), trimmed; the text as it stands when it has no fence.
std::string unwrap_fence(const std::string& answer) {
  std::string t = text::trim(answer);
  size_t open_len = 0;
  // The longer marker is tested first; otherwise the plain one would match it too and leave "json"
  // at the head of the body. Only a fence at the very start counts, so an answer that opens with
  // prose is returned whole.
  if (text::starts_with(t, "```json")) open_len = 7;
  else if (text::starts_with(t, "```")) open_len = 3;
  else return t;
  std::string rest = t.substr(open_len);
  auto close = rest.find("```");
  return text::trim(close == std::string::npos ? rest : rest.substr(0, close));
}

}  // namespace

MCPNode::MCPNode(MCPNodeOptions options) : options_(std::move(options)) {
  if (!options_.launcher) options_.launcher = proc::default_launcher();
  // Must come before the settings and keys are read below, so that values from the .env file take
  // part.
  env::merge_dotenv_once();
  if (!options_.request_limit)
    options_.request_limit = seconds_setting("MCP_REQUEST_TIMEOUT", std::chrono::milliseconds(300000));
  // The empty fallback is 0 ms, meaning no warm servers. From here on both optional limits hold a
  // value, which is why warm() and the request code dereference them without a check.
  if (!options_.warm_idle) options_.warm_idle = seconds_setting("MCP_WARM_SERVER_SECONDS", {});

  const std::string anthropic_key = env::get_or("ANTHROPIC_API_KEY");
  const std::string openai_key = env::get_or("OPENAI_API_KEY");
  llm::ProviderConfig config;
  config.temperature = 0.2;
  // With both keys set, Anthropic wins. Without a model factory llm stays null whatever the keys
  // are, and the selection methods then use their heuristics.
  if (!anthropic_key.empty()) {
    config.provider = "anthropic";
    config.model = "claude-3-7-sonnet-20250219";
    config.api_key = anthropic_key;
    if (options_.model_factory) llm = options_.model_factory(config);
    logger()->info("Using Anthropic Claude for intelligent MCP tool selection");
  } else if (!openai_key.empty()) {
    config.provider = "openai";
    config.model = "gpt-4o";
    config.api_key = openai_key;
    if (options_.model_factory) llm = options_.model_factory(config);
    logger()->info("Using OpenAI GPT for intelligent MCP tool selection");
  } else {
    logger()->warn("No LLM API keys found. MCP node will use basic heuristics for tool selection.");
  }
  // This can throw, and a constructor that throws gets no destructor call. A server started
  // earlier in this body would therefore miss cleanup_all_servers.
  load_server_config(options_.config_path);
}

// Finds nothing to do after run_mcp_task; it matters to callers that use connect_to_server
// directly.
MCPNode::~MCPNode() { cleanup_all_servers(); }

// Parses and checks into a local value first, so an unreadable or invalid file leaves
// server_config and the descriptions as they were.
void MCPNode::load_server_config(const std::string& config_path) {
  auto text = read_file(config_path);
  if (!text) {
    logger()->error("Error loading server config from {}: [Errno 2] No such file or directory: '{}'", config_path,
                    config_path);
    return;
  }
  const std::string& content = *text;
  Json parsed;
  try {
    parsed = vt::parse_json(content);
  } catch (const Json::exception& e) {
    // Text that is not JSON, or JSON the reader cannot hold (a number past
    // the range of a double, such as 1e400): the node has no configuration.
    logger()->error("Error loading server config from {}: {}", config_path, e.what());
    return;
  }
  // A file that is JSON but not definitions is not a state the node can run
  // in: construction fails and the caller reports it.
  if (!parsed.is_object() || !parsed.contains("mcpServers") || !parsed["mcpServers"].is_object())
    throw std::runtime_error("Invalid server config in " + config_path + ": 'mcpServers' must be an object");
  // Assigned before the lines below because server_names() reads this member.
  server_config = std::move(parsed);
  logger()->info("Loaded server configurations: {}", name_list(server_names()));
  server_descriptions.clear();
  // Follows the configuration's order, which decides ties in the heuristics. A name without a
  // built-in text, such as "git", becomes "MCP server for git operations."
  for (const auto& name : server_names()) {
    auto builtin = builtin_descriptions().find(name);
    server_descriptions.emplace_back(name, builtin != builtin_descriptions().end()
                                               ? builtin->second
                                               : "MCP server for " + name + " operations.");
  }
}

// Gives an empty list when nothing is loaded. The contains test is required: [] on a const Json
// with a missing key is undefined behaviour.
std::vector<std::string> MCPNode::server_names() const {
  std::vector<std::string> names;
  if (server_config.is_object() && server_config.contains("mcpServers"))
    for (const auto& [name, entry] : server_config["mcpServers"].items()) names.push_back(name);
  return names;
}

// Reuses a connected server, else a warm one, else starts a child. Whichever way it connects, the
// session ends up in exit_stacks with a pointer to it in active_servers. A failure after the start
// goes through cleanup_server before the error is returned.
MCPConnectResult MCPNode::connect_to_server(const std::string& server_name) {
  MCPConnectResult out;
  // Checked before the indexing below, because [] on a non-const null Json would quietly turn it
  // into an object.
  if (server_config.is_null()) {
    out.error = "Server configuration not loaded";
    return out;
  }
  const Json& servers = server_config["mcpServers"];
  if (!servers.contains(server_name)) {
    out.error = "Server '" + server_name + "' not found. Available servers: " + name_list(server_names());
    return out;
  }
  if (active_servers.count(server_name)) {
    out.server_name = server_name;
    out.tools = list_tools(server_name);
    out.already_connected = true;
    return out;
  }

  // A malformed entry is not a connection failure: it escapes to use_mcp.
  const Json& entry = servers[server_name];
  if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string())
    throw std::runtime_error("Server '" + server_name + "' has no 'command' text");
  if (!entry.contains("args") || !entry["args"].is_array())
    throw std::runtime_error("Server '" + server_name + "' has no 'args' list");
  mcp::ServerParameters params;
  params.command = entry["command"].get<std::string>();
  // An element that is not text makes get throw, and that exception leaves by the same route as
  // the two throws above.
  params.args = entry["args"].get<std::vector<std::string>>();
  if (entry.contains("env") && !entry["env"].is_null())
    params.env = entry["env"].get<std::map<std::string, std::string>>();

  // One deadline covers start, handshake and first listing together. With the default 30 s, a
  // handshake that ends after 20 s leaves 10 s for the listing.
  auto deadline = mcp::deadline_in(options_.connect_limit);
  const std::string warm_key = warm() ? mcp::WarmPool::key(server_name, params) : "";
  // Shared ending of the warm and the fresh path. The names are copied out for the log before the
  // tools are moved into the result.
  auto connected = [&](mcp::ClientSession* s, std::vector<MCPTool> tools) {
    active_servers[server_name] = ActiveServer{s, entry};
    // The key is recorded only on success. A server that fails its handshake or first listing has
    // none, so cleanup_server closes it instead of giving it to the pool.
    if (warm()) warm_keys_[server_name] = warm_key;
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t.name);
    logger()->info("Connected to server '{}' with tools: {}", server_name, name_list(names));
    out.server_name = server_name;
    out.tools = std::move(tools);
    out.already_connected = false;
    return out;
  };

  mcp::Status status;
  if (warm()) {
    // A warm server has done its handshake; listing its tools again both
    // checks that it still answers and catches a changed list.
    if (auto session = pool().take(warm_key)) {
      std::vector<MCPTool> tools;
      status = session->list_tools(&tools, deadline);
      if (status.ok()) {
        logger()->info("Reusing warm server '{}' (pid {})", server_name, session->pid());
        // The bare pointer is taken before the move, which empties `session` but leaves the object
        // at the same address.
        auto* s = session.get();
        exit_stacks[server_name] = std::move(session);
        return connected(s, std::move(tools));
      }
      logger()->warn("Warm server '{}' (pid {}) failed: {}; starting it afresh", server_name, session->pid(),
                     status.message);
      // This session never reached exit_stacks, so cleanup_server would not find it and it has to
      // be closed here.
      session->close();
      deadline = mcp::deadline_in(options_.connect_limit);  // the fresh server gets the whole limit
    }
  }

  auto session = warm() ? pool().start(params, *options_.launcher, &status)
                        : mcp::ClientSession::start(params, *options_.launcher, &status);
  if (session) {
    auto* s = session.get();
    // Ownership is handed over before the handshake so that each failure below can be undone by
    // cleanup_server.
    exit_stacks[server_name] = std::move(session);
    status = s->initialize(deadline);
    if (status.ok()) {
      active_servers[server_name] = ActiveServer{s, entry};
      std::vector<MCPTool> tools;
      status = s->list_tools(&tools, deadline);
      if (status.ok()) return connected(s, std::move(tools));
    }
  }
  // Also reached with a null session when the start itself failed; status then holds the reason.
  // In that case exit_stacks has no entry and cleanup_server returns at once. A time-out gets its
  // own text with the limit, for example "timed out after 30 seconds".
  if (status.kind == mcp::ErrorKind::kTimeout) {
    logger()->error("Connection to server '{}' timed out", server_name);
    cleanup_server(server_name);
    out.error = "Connection to server '" + server_name + "' timed out after " +
                seconds_text(options_.connect_limit) + " seconds";
    return out;
  }
  logger()->error("Failed to connect to server '{}': {}", server_name, status.message);
  cleanup_server(server_name);
  out.error = "Failed to connect to server '" + server_name + "': " + status.message;
  return out;
}

std::vector<MCPTool> MCPNode::list_tools(const std::string& server_name) {
  return tools_of_(server_name).value_or({});
}

// Separates two cases that list_tools merges: an unconnected server is a success with no tools,
// while a failed request is a failure with its message.
Result<std::vector<MCPTool>> MCPNode::tools_of_(const std::string& server_name) {
  auto it = active_servers.find(server_name);
  if (it == active_servers.end()) return std::vector<MCPTool>{};
  std::vector<MCPTool> tools;
  mcp::Status status = it->second.session->list_tools(&tools, mcp::deadline_in(*options_.request_limit));
  if (!status.ok()) {
    // On a time-out this call erases the entry that `it` points to, so `it` must not be used
    // afterwards.
    std::string text = request_failure(server_name, status);
    logger()->error("Error listing tools on server {}: {}", server_name, text);
    return Status::failure(text);
  }
  return tools;
}

// Reports failure through `error` and does not retry, so a tool with side effects is not asked to
// run twice for one call.
MCPCallResult MCPNode::call_tool(const std::string& server_name, const std::string& tool_name,
                                 const Json& tool_args) {
  MCPCallResult out;
  auto it = active_servers.find(server_name);
  if (it == active_servers.end()) {
    out.error = "Server '" + server_name + "' is not connected";
    return out;
  }
  Json result;
  mcp::Status status =
      it->second.session->call_tool(tool_name, tool_args, &result, mcp::deadline_in(*options_.request_limit));
  if (!status.ok()) {
    // The wording matters: use_mcp searches this whole text for "permission" and "access". Putting
    // either word into the fixed part would turn each filesystem failure into the message about
    // available paths. `it` may be invalid once request_failure has run.
    std::string text =
        "Error executing tool " + tool_name + " on server " + server_name + ": " + request_failure(server_name, status);
    logger()->error(text);
    out.error = text;
    return out;
  }
  // The error flag is not looked at: tool errors travel as content.
  out.result = result.contains("content") ? result["content"] : Json::array();
  return out;
}

mcp::WarmPool& MCPNode::pool() const { return options_.pool ? *options_.pool : mcp::warm_pool(); }

// Failures other than a time-out keep the server connected and pass the message through. With a
// limit of 1500 ms, a time-out's message ends in "after 1.5 seconds".
std::string MCPNode::request_failure(const std::string& server_name, const mcp::Status& status) {
  if (status.kind != mcp::ErrorKind::kTimeout) return status.message;
  // The client has cancelled the request; the server may still be busy with
  // it, so it is stopped rather than trusted with another.
  cleanup_server(server_name);
  return status.message + " after " + seconds_text(*options_.request_limit) + " seconds";
}

void MCPNode::cleanup_server(const std::string& server_name) {
  // Ownership decides whether there is work, so a second call for the same name does nothing.
  auto it = exit_stacks.find(server_name);
  if (it == exit_stacks.end()) return;
  // The bare pointer goes first, so that no entry refers to a session that is about to be closed
  // or moved away.
  active_servers.erase(server_name);
  auto warm_key = warm_keys_.find(server_name);
  try {
    // A key alone is not enough: warm() must hold as well. give_back takes the session out of the
    // map, leaving a null pointer there until the erase below.
    if (warm_key != warm_keys_.end() && warm()) {
      // Kept for the next task when it is still sound, else stopped.
      pool().give_back(warm_key->second, std::move(it->second), *options_.warm_idle);
    } else {
      // Ends the session and stops the child: input closed, a grace period,
      // then SIGTERM and SIGKILL to its process group.
      it->second->close();
    }
  } catch (const std::exception& e) {
    logger()->error("Error closing exit stack for server {}: {}", server_name, e.what());
  }
  // Must follow give_back, which reads the key through this iterator. Both erases sit after the
  // catch, so the entries go even when closing threw.
  if (warm_key != warm_keys_.end()) warm_keys_.erase(warm_key);
  exit_stacks.erase(server_name);
}

void MCPNode::cleanup_all_servers() {
  // The names are copied because cleanup_server erases from the map being walked, and it still
  // uses its name argument after its first erase.
  std::vector<std::string> names;
  for (const auto& [name, scope] : exit_stacks) names.push_back(name);
  for (const auto& name : names) {
    try {
      cleanup_server(name);
    } catch (const std::exception& e) {
      logger()->error("Error cleaning up server {}: {}", name, e.what());
    }
  }
  exit_stacks.clear();
  active_servers.clear();
  warm_keys_.clear();
}

// Needs a non-null llm; the callers test that first. A failed request comes back as a Status,
// which lets them choose their own fallback.
Result<std::string> MCPNode::ask_model(const std::string& prompt) {
  llm::ChatResult r = llm->invoke({llm::Message::user(prompt)}, {}, llm::ChatOptions{});
  if (!r.ok) return Status::failure(r.error);
  return r.message.text();
}

std::optional<std::string> MCPNode::select_server_with_llm(const std::string& task) {
  if (!llm) return _select_server_with_heuristics(task);
  std::string prompt =
      "Based on the user's request, determine which MCP server would be most appropriate to use.\n"
      "Available servers:\n";
  for (const auto& [name, description] : server_descriptions) prompt += "- " + name + ": " + description + "\n";
  prompt += "\nUser request: " + task +
            "\n\nSelect the most appropriate server for this task. Return ONLY the server name, nothing else.";
  auto answer = ask_model(prompt);
  if (!answer) {
    logger()->error("Error using LLM for server selection: {}", answer.error());
    return _select_server_with_heuristics(task);
  }
  // Trimming and lower-casing absorb small deviations: "Filesystem\n" selects "filesystem".
  const std::string selected = text::to_lower(text::trim(*answer));
  const auto names = server_names();
  for (const auto& name : names)
    if (name == selected) return name;
  // Guards the names.front() below, which is undefined on an empty list. The heuristics then
  // report that no server exists.
  if (names.empty()) {
    logger()->error("Error using LLM for server selection: no servers are configured");
    return _select_server_with_heuristics(task);
  }
  // An answer that names no configured server leads to the first one, not to word matching;
  // select_tool_with_llm treats the same situation differently.
  logger()->warn("Invalid server selection: {}. Using {} instead.", selected, names.front());
  return names.front();
}

// The first server with a matching word wins, so the order in the configuration matters. Without a
// match the first configured server is taken; nullopt therefore means that there are none.
std::optional<std::string> MCPNode::_select_server_with_heuristics(const std::string& task) const {
  const std::string lower_task = text::to_lower(task);
  for (const auto& [name, description] : server_descriptions)
    for (const auto& keyword : split_words(text::to_lower(description)))
      if (contains(lower_task, keyword)) return name;
  auto names = server_names();
  if (names.empty()) return std::nullopt;
  return names.front();
}

std::optional<MCPTool> MCPNode::select_tool_with_llm(const std::string& server_name,
                                                     const std::vector<MCPTool>& tools, const std::string& task) {
  if (!llm || tools.empty()) return _select_tool_with_heuristics(tools, task);
  std::string prompt =
      "Based on the user's request, determine which tool on the MCP server would be most appropriate to use.\n"
      "Available tools on the " + server_name + " server:\n";
  for (const auto& t : tools) prompt += "- " + t.name + ": " + t.description.value_or("") + "\n";
  prompt += "\nUser request: " + task +
            "\n\nSelect the most appropriate tool for this task. Return ONLY the tool name, nothing else.";
  auto answer = ask_model(prompt);
  if (!answer) {
    logger()->error("Error using LLM for tool selection: {}", answer.error());
    return _select_tool_with_heuristics(tools, task);
  }
  const std::string selected = text::to_lower(text::trim(*answer));
  // Both sides are lower-cased for the comparison, but the tool returned keeps the server's own
  // spelling, which the call needs: the answer "ReadFile" finds "readFile".
  for (const auto& t : tools)
    if (text::to_lower(t.name) == selected) return t;
  logger()->warn("Invalid tool selection: {}. Using heuristics instead.", selected);
  return _select_tool_with_heuristics(tools, task);
}

// Goes tool by tool, name before description, so a description match on an earlier tool beats a
// name match on a later one.
std::optional<MCPTool> MCPNode::_select_tool_with_heuristics(const std::vector<MCPTool>& tools,
                                                             const std::string& task) const {
  if (tools.empty()) return std::nullopt;
  const std::string lower_task = text::to_lower(task);
  for (const auto& t : tools) {
    if (contains(lower_task, text::to_lower(t.name))) return t;
    for (const auto& word : split_words(text::to_lower(t.description.value_or(""))))
      if (contains(lower_task, word)) return t;
  }
  // The list is not empty here, so the caller gets a tool even when nothing matched.
  return tools.front();
}

// Falls back to a single "query" argument when there is no model, no schema, a failed request or
// an unparsable answer: the task "list files" becomes {"query": "list files"}.
Json MCPNode::prepare_tool_arguments_with_llm(const MCPTool& tool, const std::string& task) {
  if (!llm || json_is_empty(tool.input_schema)) return query_arguments(task);
  std::string prompt =
      "Based on the user's request, determine the appropriate arguments for the MCP tool call.\n\n"
      "Tool name: " + tool.name + "\n"
      "Tool description: " + tool.description.value_or("") + "\n"
      "Input schema: " + tool.input_schema.dump(2, ' ', true, Json::error_handler_t::replace) + "\n\n"
      "User request: " + task + "\n\n"
      "Extract the appropriate arguments from the user request and format them as a valid JSON object that "
      "matches the input schema.\n"
      "Return ONLY the JSON object, nothing else.";
  auto answer = ask_model(prompt);
  if (!answer) {
    logger()->error("Error using LLM for argument preparation: {}", answer.error());
    return query_arguments(task);
  }
  const std::string body = unwrap_fence(*answer);
  // Parses without exceptions; bad input yields a discarded value, which has to be tested before
  // the result is used.
  Json args = vt::parse_json(body, /*allow_exceptions=*/false);
  if (args.is_discarded()) {
    logger()->warn("Invalid JSON in LLM response for tool arguments: {}", body);
    return query_arguments(task);
  }
  return args;
}

// Each step depends on the one before it, and the first failure ends the run with a text. Servers
// are left connected on return; releasing them is the job of run_mcp_task or the destructor.
Json MCPNode::use_mcp(const std::string& task) {
  try {
    if (server_config.is_null()) return "Error: MCP server configuration not loaded";
    auto server = select_server_with_llm(task);
    if (!server || server->empty()) return "Error: No suitable MCP server found for this task";
    auto connection = connect_to_server(*server);
    if (connection.error) return "Error connecting to server: " + *connection.error;
    // Lists again instead of using connection.tools. This request runs under the request limit,
    // and its failure text is kept and thrown to the catch below.
    auto listed = tools_of_(*server);
    if (!listed) throw std::runtime_error(listed.error());
    const std::vector<MCPTool> tools = std::move(listed).value();
    if (tools.empty()) return "Error: No tools available on server " + *server;
    auto tool = select_tool_with_llm(*server, tools, task);
    if (!tool) return "Error: Could not select an appropriate tool for this task";
    Json args = prepare_tool_arguments_with_llm(*tool, task);
    auto call = call_tool(*server, tool->name, args);
    if (call.error) {
      const std::string lower = text::to_lower(*call.error);
      if (*server == "filesystem" && (contains(lower, "permission") || contains(lower, "access"))) {
        std::vector<std::string> dirs;
        // Safe to index this far only because connect_to_server has already insisted on an args
        // list of texts for this server.
        const Json& fs_args = server_config["mcpServers"]["filesystem"]["args"];
        // The first two arguments are skipped: ["-y", "pkg", "/data", "/tmp"] yields "/data,
        // /tmp". With two or fewer the list in the message is empty.
        for (size_t i = 2; i < fs_args.size(); ++i) dirs.push_back(fs_args[i].get<std::string>());
        std::string joined;
        for (size_t i = 0; i < dirs.size(); ++i) joined += (i ? ", " : "") + dirs[i];
        return "Error executing task: Permission denied when accessing the filesystem. The available paths for "
               "the filesystem server are: " + joined + ". Please specify one of these paths in your request.";
      }
      return "Error executing task: " + *call.error;
    }
    return call.result;
  } catch (const std::exception& e) {
    logger()->error("Unexpected error in use_mcp: {}", e.what());
    return std::string("An unexpected error occurred: ") + e.what();
  }
}

Json MCPNode::run_mcp_task(const std::string& task) {
  try {
    Json result;
    try {
      result = use_mcp(task);
    } catch (const std::exception& e) {
      logger()->error("Error executing MCP task: {}", e.what());
      result = std::string("Error: ") + e.what();
    }
    // Runs after both success and failure, and before the interruption check, so that early return
    // does not leave servers behind. A cleanup error is logged and does not replace the result.
    try {
      cleanup_all_servers();
    } catch (const std::exception& e) {
      logger()->error("Error during final cleanup: {}", e.what());
    }
    // SIGINT or SIGTERM ended the server under the task: that is the result.
    if (shutdown::interrupted()) {
      // Overrides whatever use_mcp returned, since a server that died from the signal would
      // otherwise show up as an ordinary tool error.
      logger()->info("Task interrupted by user");
      return "Task interrupted by user";
    }
    return result;
  } catch (const std::exception& e) {
    logger()->error("Unexpected error running MCP task: {}", e.what());
    return std::string("Unexpected error: ") + e.what();
  }
}

std::string mcp_result_text(const Json& result) {
  if (result.is_string()) return result.get<std::string>();
  if (!result.is_array()) return result.dump();
  std::string out;
  // Newlines go between items, not after the last, and an empty list gives an empty text. A text
  // item "a" followed by {"type":"image"} gives "a", then that object as compact JSON on its own
  // line.
  for (size_t i = 0; i < result.size(); ++i) {
    const Json& item = result[i];
    if (i) out += "\n";
    if (item.is_object() && item.value("type", "") == "text" && item.contains("text") && item["text"].is_string())
      out += item["text"].get<std::string>();
    else
      out += item.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out;
}

}  // namespace vt
