/*
 * Sends a prompt to one node and turns whatever happens into a JSON record. use_node wraps
 * use_node_, which compares the ID with the fixed ones, runs the matching runner or else the
 * primary node, appends to the ring and returns the answer; an exception thrown on the way becomes
 * an error record that is appended and returned too. The members stay unchanged after
 * construction, so concurrent calls meet in the ring, the runners and the primary node. The free
 * functions serve callers around the dispatch: a static node table behind name lookup and usage
 * text, and two checks that find failures inside result texts.
 */
#include "services/node_service/node_service.h"

#include <stdexcept>

#include <fmt/format.h>

#include "node_manager.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "platform/value_text.h"
#include "services/node_service/recent_requests.h"

namespace vt {

namespace {
std::shared_ptr<spdlog::logger> logger() { return log::get("node_service"); }

// Null becomes nullopt, so a runner can tell "no person" from an empty text. A value that is not
// text is passed as its JSON text: 42 arrives as "42".
std::optional<std::string> person_text(const Json& person_id) {
  if (person_id.is_null()) return std::nullopt;
  return person_id.is_string() ? person_id.get<std::string>() : person_id.dump();
}

}  // namespace

NodeService::NodeService(std::shared_ptr<RecentRequests> recent_requests, PrimaryNode* primary, NodeRunners runners)
    : recent_requests_(std::move(recent_requests)),
      primary_(primary ? primary : &get_primary_node()),
      runners_(std::move(runners)) {
  // Tests the member, since the parameter has been moved from by now. With this and the fallback
  // for `primary`, the methods can use both pointers without checks.
  if (!recent_requests_) recent_requests_ = std::make_shared<RecentRequests>();
}

Json NodeService::use_node(const Json& node_id, const Json& prompt, const Json& person_id) {
  // Declared outside the try, so its lifetime also spans the error path below.
  RecentRequests::Timer timer;  // the dashboard's time per node
  try {
    return use_node_(node_id, prompt, person_id);
  } catch (const std::exception& e) {
    logger()->error("💥 [NodeService] Error using node {}: {}", log_text(node_id), e.what());
    logger()->error("Full node service error traceback:\n{}", e.what());
    // The ID is echoed as the JSON value that came in, so a caller that sent a number gets that
    // number back.
    Json answer = {{"status", "error"}, {"node_id", node_id}, {"message", std::string("Error using node: ") + e.what()}};
    recent_requests_->append({{"timestamp", timeutil::iso_local_now()},
                              {"node_id", node_id},
                              {"status", "error"},
                              {"error", e.what()},
                              {"request_type", "Error"}},
                             answer);
    return answer;
  }
}

// Reports its own failures by throwing and leaves the error record to use_node. Each branch
// appends after its node has returned, so a runner that throws leaves just the error entry in the
// ring.
Json NodeService::use_node_(const Json& node_id, const Json& prompt, const Json& person_id) {
  auto log = logger();
  log->info("🚀 [NodeService] use_node called - node_id: {}, person_id: {}", log_text(node_id),
            person_id.is_null() ? std::string("None") : log_text(person_id));
  // Checked ahead of the branches, so no node sees a prompt that is not text. An empty text passes
  // here and is left to the node to judge.
  if (!prompt.is_string()) throw std::invalid_argument("the prompt must be text");
  const std::string text = prompt.get<std::string>();
  // Counts characters rather than bytes, so the cut does not split a multi-byte character: 150
  // characters are logged as 100 and "...", exactly 100 are logged whole.
  log->info("📝 [NodeService] Prompt: {}",
            text::char_count(text) > 100 ? text::first_chars(text, 100) + "..." : text);
  // An ID that is not text becomes "" here, and is_text_id keeps it out of the comparisons below,
  // so it ends at the primary node. Records and answers still use the original node_id.
  const std::string id = node_id.is_string() ? node_id.get<std::string>() : "";
  const bool is_text_id = node_id.is_string();

  if (is_text_id && id == BROWSER_NODE_ID) {
    log->info("🌐 [NodeService] Detected browser node ID: {}", BROWSER_NODE_ID);
    log->info("🔧 [NodeService] Creating BrowserUseNode instance...");
    auto run = runners_.browser;
    // An empty std::function would throw std::bad_function_call when called; testing first gives
    // the error record a message that names the node.
    if (!run) throw std::runtime_error("the browser node cannot be made");
    log->info("✅ [NodeService] BrowserUseNode created");
    log->info("🚀 [NodeService] Running browser task...");
    NodeResult result = run(person_text(person_id), text);
    log->info("✅ [NodeService] Browser task completed");
    std::string branch;
    std::string out = node_result_text(result, &branch);
    if (branch == "member")
      log->info("📄 [NodeService] Extracted content from result.content");
    else if (branch == "dict")
      log->info("📄 [NodeService] Extracted content from result dict");
    else if (branch == "string")
      log->info("📄 [NodeService] Result is already a string");
    else
      log->info("📄 [NodeService] Converted result to string");
    // Shortens the ring's copy alone: a result of 501 characters is recorded as 500 plus "...",
    // while the answer carries all of `out`.
    std::string recorded = text::char_count(out) > kRecordedResultChars
                               ? text::first_chars(out, kRecordedResultChars) + "..."
                               : out;
    // Unlike the other branches, this entry keeps the prompt and result and has no status or
    // request_type, so a reader of the ring must not expect those keys in each record.
    recent_requests_->append({{"timestamp", timeutil::iso_local_now()},
                              {"node_id", node_id},
                              {"prompt", text},
                              {"result", recorded}},
                             Json{{"status", "success"}, {"result", out}});
    log->info("📋 [NodeService] Request logged to recent_requests");
    log->info("✅ [NodeService] Browser node response created successfully");
    return {{"status", "success"}, {"result", out}, {"timestamp", timeutil::iso_local_now()}};
  }

  // These two nodes share one answer shape. The person ID is not handed to them; it appears in the
  // log line above and goes no further.
  if (is_text_id && (id == MCP_NODE_ID || id == CLAUDE_CODE_NODE_ID)) {
    const bool mcp = id == MCP_NODE_ID;
    NodeResult result;
    if (mcp) {
      log->info("🔧 [NodeService] Detected MCP node ID: {}", MCP_NODE_ID);
      if (!runners_.mcp) throw std::runtime_error("the MCP node cannot be made");
      log->info("🚀 [NodeService] Running MCP task...");
      result = runners_.mcp(text);
      log->info("✅ [NodeService] MCP task completed");
    } else {
      log->info("💻 [NodeService] Detected Claude Code node ID: {}", CLAUDE_CODE_NODE_ID);
      if (!runners_.claude_code) throw std::runtime_error("the Claude Code node cannot be made");
      log->info("🚀 [NodeService] Running Claude Code task...");
      // The repository is the node host's working directory.
      result = runners_.claude_code(text, ".");
      log->info("✅ [NodeService] Claude Code task completed");
    }
    std::string out = node_result_text(result);
    recent_requests_->append({{"timestamp", timeutil::iso_local_now()},
                              {"node_id", node_id},
                              {"status", "success"},
                              {"request_type", mcp ? "MCP Task" : "Claude Code Task"}},
                             Json{{"status", "success"}, {"result", out}});
    log->info(mcp ? "✅ [NodeService] MCP response created successfully"
                  : "✅ [NodeService] Claude Code response created successfully");
    return {{"status", "success"}, {"node_id", node_id}, {"result", out}};
  }

  // Reached by any ID that is not an exact match, including a fixed ID in other letter case. The
  // person ID is dropped here as well.
  log->warn("⚠️ [NodeService] Unknown node ID: {}", log_text(node_id));
  log->info("🔧 [NodeService] Using primary node as fallback...");
  log->info("🚀 [NodeService] Processing with primary node...");
  Json result = primary_->process_request(
      {{"node_id", node_id}, {"user_prompt", text}, {"system_prompt", "You are a helpful AI assistant."}});
  log->info("✅ [NodeService] Primary node processing completed");
  // The primary node can report an error in its record without throwing, so its own status is
  // copied, or "unknown" when it has none. The result is then returned as it is, which is why its
  // keys differ from the other branches.
  recent_requests_->append({{"timestamp", timeutil::iso_local_now()},
                            {"node_id", node_id},
                            {"status", result.contains("status") ? result["status"] : Json("unknown")},
                            {"request_type", "Primary Node"}},
                           result);
  log->info("✅ [NodeService] Primary node response created");
  return result;
}

// The table is built once, on first use, and lives until the program ends, so callers may keep the
// reference. Its order is the order in which node_list_text prints.
const std::vector<NodeEntry>& node_entries() {
  static const std::vector<NodeEntry> entries = {
      {"browser", NodeService::BROWSER_NODE_ID, "drives a visible Chromium window with a model that sees the page",
       "a display (or Xvfb), chromium and chromedriver, a model key"},
      {"mcp", NodeService::MCP_NODE_ID, "runs one tool of a local MCP server chosen for the task",
       "servers_config.json in the working folder, the server's program (e.g. node)"},
      {"claude-code", NodeService::CLAUDE_CODE_NODE_ID, "runs the claude command-line tool on the working folder",
       "claude on the PATH, ANTHROPIC_API_KEY"},
      {"primary", "default", "a tool-calling model that can use the three other nodes (any other ID)",
       "OPENAI_API_KEY (or a model registered under the ID)"},
  };
  return entries;
}

// Compares exact text: "mcp" gives MCP_NODE_ID, but "Browser" comes back unchanged and would be
// dispatched to the primary node.
std::string node_id_for(std::string_view name_or_id) {
  for (const auto& e : node_entries())
    if (name_or_id == e.short_name) return e.id;
  return std::string(name_or_id);
}

std::string node_list_text() {
  std::string out = "Nodes (the short name or the ID):\n";
  // The empty third argument is padded to 12 columns as well, which lines the description up under
  // the ID. "claude-code", with 11 characters, still fits; a name longer than 12 would push its ID
  // out of line.
  for (const auto& e : node_entries())
    out += fmt::format("  {:<12} {}\n  {:<12} {}; needs {}\n", e.short_name, e.id, "", e.what, e.needs);
  return out;
}

// Looks at the opening alone and minds letter case. "Error" stands without a colon so that "Error
// processing request: x" matches as well as "Error: x". substr shortens itself to the text's
// length, so short or empty texts simply compare unequal.
bool is_failure_text(std::string_view text) {
  for (std::string_view opening : {"Error", "Browser task failed: ", "An unexpected error occurred: ",
                                   "Unexpected error: ", "Task interrupted by user"})
    if (text.substr(0, opening.size()) == opening) return true;
  return false;
}

// Leans towards failure: a value that is not an object, or an object without a status, counts as
// failed.
bool result_failed(const Json& record) {
  if (!record.is_object()) return true;
  if (record.value("status", "") != "success") return true;
  // Status "success" is not enough, since nodes return failures as text. A value under these keys
  // that is not text is not searched.
  for (const char* key : {"result", "response"})
    if (record.contains(key) && record[key].is_string() && is_failure_text(record[key].get<std::string>()))
      return true;
  return false;
}

}  // namespace vt
