#pragma once
// The Claude Code node: runs one prompt against a local repository with the
// `claude` command-line tool and hands back everything it printed, as one text.
// No operation throws; failures come back as texts that begin with "Error".
// A node is cheap and holds no shared state: build one per task; several may
// run in different threads, each with its own child process.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.h"

namespace vt::proc { class Launcher; }

namespace vt {

class ClaudeCodeNode {
 public:
  static constexpr const char* NODE_ID = "a1754023-9da8-4d69-a5af-a8ad805c790d";

  // Merges the .env file once per process, then reads ANTHROPIC_API_KEY.
  ClaudeCodeNode();
  explicit ClaudeCodeNode(std::shared_ptr<proc::Launcher> launcher);

  // Entry point of the node dispatch and the primary node's tool.
  std::string run_claude_code_task(const std::string& prompt, const std::string& repo);
  // The run itself: blocks until `claude` has exited (no time limit).
  std::string analyze_repository(const std::string& prompt, const std::string& repository);
  // node_id, status, api_key_configured, claude_cli_available, in that order.
  Json get_status();
  // `claude --version` exits with status 0 within the limit (5 s).
  bool _check_claude_cli();

  void set_cli_check_limit_for_testing(std::chrono::milliseconds limit) { cli_check_limit_ = limit; }

  std::optional<std::string> api_key;
  std::string node_id = NODE_ID;
  std::string status = "operational";

 private:
  std::string run_claude(const std::string& prompt, const std::string& repository);

  std::shared_ptr<proc::Launcher> launcher_;
  std::chrono::milliseconds cli_check_limit_{5000};
};

// One task on a fresh node: what the node dispatch calls with repo ".".
std::string run_claude_code_task(const std::string& prompt, const std::string& repo);

// What `claude` (and its --version check) gets of our environment: the few
// variables every child gets (HOME, PATH, ...), the key and claude's own
// settings (ANTHROPIC_*, CLAUDE_*, DISABLE_*), and the proxy and certificate
// settings it needs to reach its service; never the node host's other keys.
std::map<std::string, std::string> claude_environment();

// The text form of one line of the tool's standard output: JSON re-indented by
// two spaces with non-ASCII characters escaped, anything else as it stands.
std::string format_claude_output_line(const std::string& trimmed_line);

}  // namespace vt
