#pragma once
// A client of the Model Context Protocol over stdio: the server is a child
// process; JSON-RPC 2.0 messages travel one per line on its standard input and
// output. It covers what a tool caller needs: the `initialize` handshake,
// `tools/list` and `tools/call`. Server requests are answered (`ping`, and
// "method not found" for anything else, since we declare no capabilities);
// notifications are skipped.
//
// Environment of the server: a few harmless variables of ours (see
// default_environment()) with the entry's own `env` added on top. The rest of
// our environment (the platform token, model keys) does not reach third-party
// servers unless the definitions file passes it explicitly.
// Standard error of the server is drained on a thread (so a chatty server never
// blocks), kept up to 1 MiB, logged at debug level when the session closes and
// quoted (its last line) when the server dies before answering.
//
// Protocol versions: we offer the latest we speak and accept any version we
// speak that the server answers instead (see is_supported_protocol_version).
// What we send (initialize, notifications/initialized, tools/list with a
// cursor, tools/call, notifications/cancelled, answers to ping) means the same
// in every one of them; a batch (a JSON array of messages, which servers of
// 2025-03-26 may send) is taken apart and handled message by message.
//
// Blocking calls; a deadline bounds each wait (nullopt: no limit). A request
// whose deadline passes is cancelled with `notifications/cancelled` (except
// `initialize`, which may not be) and leaves the session unusable: the late
// answer may still come, so the caller is expected to stop the server. One
// session is used by one thread at a time. Errors are values (Status), never
// exceptions.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace vt::proc {
class Launcher;
class Child;
}  // namespace vt::proc

namespace vt::mcp {

// The version we ask for; servers answer with it when they speak it.
inline constexpr const char* kProtocolVersion = "2025-11-25";
// Every version we speak, newest first: 2025-11-25, 2025-06-18, 2025-03-26,
// 2024-11-05.
const std::vector<std::string>& supported_protocol_versions();
bool is_supported_protocol_version(std::string_view version);
// Bound on the pages of one tools/list; a server whose cursor never ends
// keeps the tools of these pages.
inline constexpr int kMaxToolPages = 100;
// Bound on one message line from a server (tool results may carry images).
inline constexpr size_t kMaxLineBytes = 64u << 20;
// How long a message with no deadline of its own may wait for a server to
// take it in.
inline constexpr std::chrono::milliseconds kNotifyWriteLimit{5000};

struct ClientInfo {
  std::string name = "veltrane-desktop";
  std::string version = "1.0.0";
};

struct ServerParameters {
  std::string command;            // looked up on PATH when it has no "/"
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to default_environment()
  std::string cwd;                // empty: ours
};

// HOME, LOGNAME, PATH, SHELL, TERM, USER, LANG, TMPDIR and the display's
// variables (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR) of our
// process, those that are set.
std::map<std::string, std::string> default_environment();

struct Tool {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;  // as the server sent it in `inputSchema`; null when absent
};

enum class ErrorKind {
  kNone,
  kStart,     // the child could not be started
  kTimeout,   // the deadline passed
  kClosed,    // the server closed its output (exited)
  kProtocol,  // an answer we cannot use (unsupported version, malformed result)
  kRemote,    // a JSON-RPC error answer
};

struct [[nodiscard]] Status {
  ErrorKind kind = ErrorKind::kNone;
  std::string message;
  bool ok() const { return kind == ErrorKind::kNone; }
  static Status error(ErrorKind kind, std::string message) { return {kind, std::move(message)}; }
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
// A deadline `limit` from now.
Deadline deadline_in(std::chrono::milliseconds limit);

class ClientSession {
 public:
  // Starts the server. nullptr with `status` set (kStart) when it cannot start.
  static std::unique_ptr<ClientSession> start(const ServerParameters& params, proc::Launcher& launcher,
                                              Status* status, ClientInfo info = {});
  explicit ClientSession(std::unique_ptr<proc::Child> child, ClientInfo info = {});
  ~ClientSession();  // close()
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // `initialize` request, version check, then `notifications/initialized`.
  Status initialize(Deadline deadline);
  // `tools/list`, following `nextCursor` page by page (at most kMaxToolPages,
  // all within `deadline`) until a page comes without one.
  Status list_tools(std::vector<Tool>* tools, Deadline deadline);
  // `tools/call`; `result` gets the whole result object (content, isError, ...).
  Status call_tool(const std::string& name, const Json& arguments, Json* result,
                   Deadline deadline);
  // Any request; `result` gets the `result` member of the answer.
  Status request(const std::string& method, const Json& params, Json* result,
                 Deadline deadline);
  // A notification; with no deadline, one of kNotifyWriteLimit for a server
  // that does not read its input.
  bool notify(const std::string& method, const Json& params = Json::object(), Deadline deadline = std::nullopt);

  // Orderly end: close the server's input, wait, SIGTERM its group, wait,
  // SIGKILL. Idempotent; the child is reaped when it returns.
  void close(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // False once the server has exited, closed its output, sent something we
  // cannot use, or let a deadline pass: such a session is only fit to close.
  bool usable();

  const std::string& protocol_version() const { return protocol_version_; }
  const Json& server_info() const { return server_info_; }
  int pid() const;
  std::string stderr_text() const;

 private:
  // Writes one message by `deadline` (kNotifyWriteLimit from now when none);
  // a server that does not take it in time breaks the session.
  bool send(const Json& message, Deadline deadline);
  void answer_server_request(const Json& message);
  Status closed_status() const;
  // One message (an object) from the server: answers a server request, skips
  // notifications and answers to other ids. True when it was the answer to
  // `id`, with `status`/`result` set.
  bool handle_incoming(const Json& message, long long id, Status* status,
                       Json* result, const std::string& line);

  std::unique_ptr<proc::Child> child_;
  ClientInfo info_;
  long long next_id_ = 0;
  bool closed_ = false;
  bool broken_ = false;
  Deadline request_deadline_;  // of the request waiting for its answer, for answers to the server
  std::string protocol_version_;
  Json server_info_;
};

}  // namespace vt::mcp
