#include "nodes/claude_code_node.h"
#include "platform/json.h"
#include "platform/json_parse.h"

#include <filesystem>

#include "platform/env.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace vt {
namespace {

// The run itself has no limit; the launcher wants one, so it gets ten years.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365 * 10);

// Looked up on the first call; the language guards that initialization against concurrent first
// calls from several threads.
std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("claude_code_node");
  return l;
}

// Logs a failure text and hands it back.
std::string failure(const std::string& text) {
  logger()->error(text);
  return text;
}

}  // namespace

std::map<std::string, std::string> claude_environment() {
  auto out = env::child_environment();
  for (const auto& [name, value] : env::snapshot()) {
    const bool own = name.rfind("ANTHROPIC_", 0) == 0 || name.rfind("CLAUDE_", 0) == 0 ||
                     name.rfind("DISABLE_", 0) == 0;
    const std::string low = text::to_lower(name);
    const bool network = low == "http_proxy" || low == "https_proxy" || low == "no_proxy" ||
                         name == "NODE_EXTRA_CA_CERTS" || name == "SSL_CERT_FILE";
    if (own || network) out[name] = value;
  }
  return out;
}

// Parsing without exceptions marks bad input as discarded, and the replace handler keeps dump from
// throwing on invalid UTF-8, so odd bytes from the tool do not end the run.
std::string format_claude_output_line(const std::string& trimmed_line) {
  auto value = vt::parse_json(trimmed_line, /*allow_exceptions=*/false);
  if (value.is_discarded()) return trimmed_line;
  return value.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

ClaudeCodeNode::ClaudeCodeNode() : ClaudeCodeNode(proc::default_launcher()) {}

ClaudeCodeNode::ClaudeCodeNode(std::shared_ptr<proc::Launcher> launcher) : launcher_(std::move(launcher)) {
  // Must come before the key is read, or a key given only in the .env file would be missed.
  env::merge_dotenv_once();
  logger()->info("Initializing Claude Code Node");
  api_key = env::get("ANTHROPIC_API_KEY");
  if (!api_key || api_key->empty()) logger()->warn("ANTHROPIC_API_KEY environment variable is not set");
}

std::string ClaudeCodeNode::run_claude_code_task(const std::string& prompt, const std::string& repo) {
  if (prompt.empty()) return failure("Error: Prompt is required for Claude Code analysis");
  if (repo.empty()) return failure("Error: Repository path is required for Claude Code analysis");
  try {
    return analyze_repository(prompt, repo);
  } catch (const std::exception& e) {
    return failure(std::string("Error running Claude Code task: ") + e.what());
  }
}

std::string ClaudeCodeNode::analyze_repository(const std::string& prompt, const std::string& repository) {
  try {
    if (prompt.empty()) return failure("Error: Prompt is required");
    if (repository.empty()) return failure("Error: Repository path is required");
    if (!api_key || api_key->empty()) return failure("Error: ANTHROPIC_API_KEY environment variable is not set");
    logger()->info("Processing repository: {}", repository);
    std::error_code ec;
    // With an error code the call does not throw: a path that cannot be examined yields false and
    // is reported as not existing.
    if (!std::filesystem::exists(repository, ec))
      return failure("Error: Repository path does not exist: " + repository);
  } catch (const std::exception& e) {
    return failure(std::string("Error in Claude Code analysis: ") + e.what());
  }
  // A separate block from the checks above, so that a failure during the run names the repository.
  try {
    return run_claude(prompt, repository);
  } catch (const std::exception& e) {
    return failure("Error processing repository " + repository + ": " + e.what());
  }
}

std::string ClaudeCodeNode::run_claude(const std::string& prompt, const std::string& repository) {
  proc::Spec spec;
  spec.program = "claude";
  // A prompt that begins with "-" would be read as an option: after "--"
  // claude takes it as the prompt, whatever it holds.
  if (prompt.front() == '-')
    spec.args = {"-p", "--verbose", "--output-format", "stream-json", "--", prompt};
  else
    spec.args = {"-p", prompt, "--verbose", "--output-format", "stream-json"};
  spec.cwd = repository;
  // The key and claude's own settings, not the node host's other secrets.
  spec.env = claude_environment();
  spec.stderr_mode = proc::StderrMode::kCapture;
  // Both pipes are drained together, so a child that floods standard error
  // before it finishes standard output cannot stall.
  proc::RunResult r = launcher_->run(spec, kNoLimit);
  if (!r.started) {
    if (proc::find_executable("claude").empty())
      return failure("Error: 'claude' command not found. Please ensure Claude CLI is installed and in your PATH.");
    // The start fails in the child's change of folder; say which path it was.
    std::error_code ec;
    if (!std::filesystem::is_directory(repository, ec))
      return failure("Error processing repository " + repository + ": Not a directory: '" + repository + "'");
    return failure("Error processing repository " + repository + ": " + r.start_error);
  }

  std::string result = "\n=== Processing " + repository + " ===";
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = text::trim(std::string_view(r.out).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    result += "\n" + format_claude_output_line(line);
  }
  std::string err = text::trim(r.err);
  if (!err.empty()) result += "\n⚠ Claude stderr: " + err;
  result += "\n✓ Processed " + repository;
  return result;
}

Json ClaudeCodeNode::get_status() {
  Json status_record;
  status_record["node_id"] = node_id;
  status_record["status"] = status;
  status_record["api_key_configured"] = api_key.has_value() && !api_key->empty();
  // Starts a child process, so a status query can block for up to the check limit.
  status_record["claude_cli_available"] = _check_claude_cli();
  return status_record;
}

bool ClaudeCodeNode::_check_claude_cli() {
  proc::Spec spec;
  spec.program = "claude";
  spec.args = {"--version"};
  spec.env = claude_environment();
  proc::RunResult r = launcher_->run(spec, cli_check_limit_);
  return r.started && !r.timed_out && r.exit_code == 0;
}

std::string run_claude_code_task(const std::string& prompt, const std::string& repo) {
  ClaudeCodeNode node;
  return node.run_claude_code_task(prompt, repo);
}

}  // namespace vt
