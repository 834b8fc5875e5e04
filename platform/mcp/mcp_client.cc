/*
 * Speaks JSON-RPC with an MCP server run as a child process, one message per line over its
 * standard input and output. start only launches the process; initialize has to follow before
 * list_tools or call_tool, and all three go through request. That method writes the message, then
 * reads lines and passes them to handle_incoming until the answer with its id arrives. Answers to
 * other ids are dropped, so requests on one session must not overlap. broken_ marks a stream that
 * can no longer be relied on and is not cleared here; usable reports it.
 */
#include "platform/mcp/mcp_client.h"

#include <atomic>
#include "platform/json.h"
#include "platform/json_parse.h"

#include <time.h>


#include "platform/env.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace vt::mcp {
namespace {
using SteadyClock = std::chrono::steady_clock;

// JSON-RPC "method not found".
constexpr int kMethodNotFound = -32601;

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("mcp");
  return l;
}

std::string last_line(const std::string& text) {
  // Trimmed first, because a final newline would otherwise leave an empty last line.
  std::string t = text::trim(text);
  auto nl = t.rfind('\n');
  std::string line = nl == std::string::npos ? t : t.substr(nl + 1);
  return text::first_chars(text::trim(line), 300);
}

// The id has to come back as an integer: a server that answers "7" for 7 is not matched.
bool same_id(const Json& a, long long id) { return a.is_number_integer() && a.get<long long>() == id; }

}  // namespace

const std::vector<std::string>& supported_protocol_versions() {
  // kProtocolVersion is the version offered in initialize; the others are accepted when the server
  // answers with one of them.
  static const std::vector<std::string> versions = {kProtocolVersion, "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

bool is_supported_protocol_version(std::string_view version) {
  for (const auto& v : supported_protocol_versions())
    if (v == version) return true;
  return false;
}

// The display too: a server may drive a visible browser or other window.
std::map<std::string, std::string> default_environment() {
  return env::child_environment({"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"});
}

// Uses the steady clock, so a change of the system time neither shortens nor extends a wait.
Deadline deadline_in(std::chrono::milliseconds limit) { return SteadyClock::now() + limit; }

// Launches the server without any handshake. On failure it returns null and, if status is given, a
// kStart error with the launcher's reason.
std::unique_ptr<ClientSession> ClientSession::start(const ServerParameters& params, proc::Launcher& launcher,
                                                    Status* status, ClientInfo info) {
  proc::Spec spec;
  spec.program = params.command;
  spec.args = params.args;
  spec.max_line_bytes = kMaxLineBytes;
  auto environment = default_environment();
  // Applied after the defaults, so a caller's value wins over an inherited variable of the same
  // name.
  for (const auto& [k, v] : params.env) environment[k] = v;
  spec.env = std::move(environment);
  spec.cwd = params.cwd;
  // The captured text supplies the reason in closed_status and the debug line in close.
  spec.stderr_mode = proc::StderrMode::kCapture;
  spec.new_process_group = true;
  spec.die_with_parent = true;
  auto started = launcher.spawn(spec);
  if (!started) {
    if (status) *status = Status::error(ErrorKind::kStart, started.error());
    return nullptr;
  }
  std::unique_ptr<proc::Child> child = std::move(started).value();
  logger()->debug("Started MCP server '{}' (pid {})", params.command, child->pid());
  if (status) *status = Status{};
  return std::make_unique<ClientSession>(std::move(child), std::move(info));
}

ClientSession::ClientSession(std::unique_ptr<proc::Child> child, ClientInfo info)
    : child_(std::move(child)), info_(std::move(info)) {}

ClientSession::~ClientSession() { close(); }

int ClientSession::pid() const { return child_ ? child_->pid() : -1; }

std::string ClientSession::stderr_text() const { return child_ ? child_->stderr_text() : std::string(); }

void ClientSession::close(std::chrono::milliseconds grace) {
  if (closed_ || !child_) return;
  // Set before the shutdown, so a second call, such as the destructor's after an explicit close,
  // does nothing. child_ is kept, which lets pid and stderr_text work afterwards.
  closed_ = true;
  child_->shutdown(grace);
  // Read after the shutdown to include what the server printed while ending.
  std::string err = child_->stderr_text();
  if (!text::trim(err).empty())
    logger()->debug("Standard error of MCP server (pid {}): {}", child_->pid(), text::last_chars(err, 2000));
}

bool ClientSession::send(const Json& message, Deadline deadline) {
  if (closed_) return false;
  // A deadline already passed still lets a write that fits in the pipe go.
  const auto limit = deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now())
                              : kNotifyWriteLimit;
  // dump() without indentation escapes line breaks inside strings, so the added newline is the
  // only one and ends the message. A negative limit is raised to 0: a deadline that passed 40 ms
  // ago gives one immediate attempt.
  if (child_->write(message.dump() + "\n", std::max(limit, std::chrono::milliseconds(0)))) return true;
  broken_ = true;  // a message may be cut short: nothing after it can be framed
  return false;
}

Status ClientSession::closed_status() const {
  std::string message = "Connection closed";
  // The pipe can close slightly before the process ends, so a short wait gives the exit status a
  // chance to appear. The full text then reads like "Connection closed (exit status 1): " followed
  // by the last line of standard error.
  if (auto code = child_->wait_for(std::chrono::milliseconds(100)))
    message += " (exit status " + std::to_string(*code) + ")";
  std::string tail = last_line(child_->stderr_text());
  if (!tail.empty()) message += ": " + tail;
  return Status::error(ErrorKind::kClosed, message);
}

bool ClientSession::notify(const std::string& method, const Json& params, Deadline deadline) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return send(message, deadline);
}

// Called while request is waiting for its own answer, hence the use of request_deadline_. Only
// ping is served; other methods get an error reply, so that the server is not left waiting. The id
// is echoed as it came, whether number or string.
void ClientSession::answer_server_request(const Json& message) {
  const std::string method = message["method"].is_string() ? message["method"].get<std::string>() : "";
  Json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
  if (method == "ping") {
    reply["result"] = Json::object();
  } else {
    reply["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
  }
  send(reply, request_deadline_);
}

bool ClientSession::usable() {
  return !closed_ && !broken_ && child_ && !child_->exited();
}

// Returns true only when the message settles the request with this id, and then *status is set.
// Everything else is handled or skipped here and the caller reads on.
bool ClientSession::handle_incoming(const Json& incoming, long long id, Status* status, Json* result,
                                    const std::string& line) {
  if (!incoming.is_object()) {
    logger()->warn("Ignoring a message from the MCP server that is not a JSON-RPC object: {}",
                   text::first_chars(line, 100));
    return false;
  }
  const bool has_method = incoming.contains("method");
  const bool has_id = incoming.contains("id") && !incoming["id"].is_null();
  // Tested before the id, because the server numbers its own requests and may reuse our value: a
  // ping with id 3 that arrives while we wait for answer 3 must be replied to, not taken as the
  // result.
  if (has_method) {
    if (has_id) answer_server_request(incoming);
    else logger()->debug("Skipping notification {}", incoming["method"].dump());
    return false;
  }
  if (!has_id || !same_id(incoming["id"], id)) return false;  // an answer to something else
  // An error takes precedence if the answer also carries a result.
  if (incoming.contains("error")) {
    const Json& e = incoming["error"];
    // Servers do not always send the standard error object. The plain string "boom" as error
    // gives: MCP error ?: "boom", with the quotes kept by dump().
    std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                           ? e["message"].get<std::string>()
                           : e.dump();
    std::string code = e.is_object() && e.contains("code") ? e["code"].dump() : "?";
    *status = Status::error(ErrorKind::kRemote, "MCP error " + code + ": " + text);
    return true;
  }
  if (!incoming.contains("result")) {
    *status = Status::error(ErrorKind::kProtocol, "Answer without result or error: " + text::first_chars(line, 200));
    return true;
  }
  if (result) *result = incoming["result"];
  *status = Status{};
  return true;
}

Status ClientSession::request(const std::string& method, const Json& params, Json* result, Deadline deadline) {
  if (closed_) return Status::error(ErrorKind::kClosed, "Connection closed");
  const long long id = next_id_++;
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  // Stored before sending, since replies to server requests met in the loop below are written
  // under the same deadline.
  request_deadline_ = deadline;
  if (!send(message, deadline)) {
    // A full pipe and a dead server both fail the write; only the first is reported as a timeout.
    if (child_->last_write_timed_out()) return Status::error(ErrorKind::kTimeout, "Request timed out");
    return closed_status();
  }

  while (true) {
    // Without a deadline the read still wakes hourly, and the timed-out branch below simply starts
    // the next wait.
    std::chrono::milliseconds wait{3600 * 1000};
    if (deadline) {
      // Recomputed on each pass, so a server that keeps sending notifications cannot push the
      // deadline back. Less than a full millisecond left rounds to 0 and counts as expired.
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (wait.count() <= 0) {
        // The server may still be working on it; tell it to stop. The answer
        // may yet arrive, so this session is not reused.
        broken_ = true;
        // Only if the server takes it at once: the deadline has passed.
        if (method != "initialize")
          notify("notifications/cancelled", Json{{"requestId", id}, {"reason", "Request timed out"}}, deadline);
        return Status::error(ErrorKind::kTimeout, "Request timed out");
      }
    }
    auto line = child_->read_line(wait);
    if (!line) {
      if (child_->last_read_timed_out()) continue;  // the deadline check above decides
      broken_ = true;
      if (child_->last_read_too_long())
        return Status::error(ErrorKind::kProtocol, "The MCP server sent a line longer than the limit of " +
                                                       std::to_string(kMaxLineBytes >> 20) + " MiB");
      return closed_status();
    }
    if (text::trim(*line).empty()) continue;
    Json incoming = vt::parse_json(*line, /*allow_exceptions=*/false);
    // Catches valid JSON too when it cannot be a message, such as a line holding only 42.
    if (!incoming.is_object() && !incoming.is_array()) {
      // Some servers print banners on standard output; such lines are not ours.
      logger()->warn("Ignoring a line from the MCP server that is not a JSON-RPC message: {}",
                     text::first_chars(*line, 100));
      continue;
    }
    Status status;
    bool answered = false;
    if (incoming.is_array()) {
      // The loop does not stop at our answer, so that server requests later in the same batch are
      // still replied to.
      for (const auto& item : incoming)
        if (handle_incoming(item, id, &status, result, *line)) answered = true;
    } else {
      answered = handle_incoming(incoming, id, &status, result, *line);
    }
    if (!answered) continue;
    // An answer with neither result nor error ends the session's use. An error reported by the
    // server (kRemote) does not: the exchange itself worked and the next request may follow.
    if (status.kind == ErrorKind::kProtocol) broken_ = true;
    return status;
  }
}

Status ClientSession::initialize(Deadline deadline) {
  Json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", info_.name}, {"version", info_.version}}}};
  Json result;
  Status s = request("initialize", params, &result, deadline);
  if (!s.ok()) return s;
  // From here on a refused handshake sets broken_, so a session without an agreed version is not
  // taken as usable.
  if (!result.is_object() || !result.contains("protocolVersion") || !result["protocolVersion"].is_string()) {
    broken_ = true;
    return Status::error(ErrorKind::kProtocol, "Server sent an invalid initialize result");
  }
  std::string version = result["protocolVersion"].get<std::string>();
  if (!is_supported_protocol_version(version)) {
    broken_ = true;
    return Status::error(ErrorKind::kProtocol, "Server's protocol version is not supported: " + version);
  }
  protocol_version_ = version;
  server_info_ = result.value("serverInfo", Json::object());
  // The protocol expects this notification before ordinary requests, so failing to send it fails
  // the handshake even though the server's answer was good.
  if (!notify("notifications/initialized", nullptr, deadline)) {
    if (child_->last_write_timed_out()) return Status::error(ErrorKind::kTimeout, "Request timed out");
    return closed_status();
  }
  return Status{};
}

Status ClientSession::list_tools(std::vector<Tool>* tools, Deadline deadline) {
  // Collected locally and handed over only at the end, so *tools is untouched when a later page
  // fails.
  std::vector<Tool> out;
  std::optional<std::string> cursor;
  for (int page = 0;; ++page) {
    // Checked before the next request, so at most kMaxToolPages pages are fetched. Reaching the
    // limit is not an error: the tools gathered so far are returned.
    if (page == kMaxToolPages) {
      logger()->warn("MCP server's tool list did not end after {} pages; keeping the {} tools listed so far",
                     kMaxToolPages, out.size());
      break;
    }
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    Json result;
    Status s = request("tools/list", params, &result, deadline);
    if (!s.ok()) return s;
    if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) {
      broken_ = true;
      return Status::error(ErrorKind::kProtocol, "Server sent an invalid tools/list result");
    }
    for (const auto& t : result["tools"]) {
      // One nameless entry fails the whole list. A missing description or schema is tolerated; the
      // schema is then null.
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) {
        broken_ = true;
        return Status::error(ErrorKind::kProtocol, "Server sent a tool without a name");
      }
      Tool tool;
      tool.name = t["name"].get<std::string>();
      if (t.contains("description") && t["description"].is_string())
        tool.description = t["description"].get<std::string>();
      tool.input_schema = t.value("inputSchema", Json());
      out.push_back(std::move(tool));
    }
    // An absent, null or empty cursor ends the list; so does one that repeats
    // the cursor just sent (the same page again, forever).
    if (!result.contains("nextCursor") || !result["nextCursor"].is_string()) break;
    std::string next = result["nextCursor"].get<std::string>();
    // Compares with the previous cursor only. Cursors that alternate between two values get past
    // this test and end at the page limit.
    if (next.empty() || (cursor && *cursor == next)) break;
    cursor = std::move(next);
  }
  if (tools) *tools = std::move(out);
  return Status{};
}

Status ClientSession::call_tool(const std::string& name, const Json& arguments, Json* result, Deadline deadline) {
  // A progress token lets a long tool tell how far it is (its progress
  // notifications are read and skipped like any other).
  static std::atomic<long long> next_token{1};
  // The counter is static and atomic, so tokens stay distinct across all sessions in the process,
  // not just within one.
  Json params = {{"name", name}, {"arguments", arguments}, {"_meta", {{"progressToken", next_token++}}}};
  Json r;
  Status s = request("tools/call", params, &r, deadline);
  if (!s.ok()) return s;
  if (!r.is_object()) {
    broken_ = true;
    return Status::error(ErrorKind::kProtocol, "Server sent an invalid tools/call result");
  }
  // The content is passed on unread, so a tool failure that the server describes inside its result
  // still comes back with an ok status.
  if (result) *result = std::move(r);
  return Status{};
}

}  // namespace vt::mcp
