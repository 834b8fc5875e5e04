// bench-mcp: time of one MCP task (start the server, handshake, list tools,
// call read_text_file, shut the server down) with our client, against the
// official TypeScript client doing the same task in the same run, tasks
// interleaved. Prints median and p90 of each side, their ratio, and how many
// children of ours outlived a task (must be 0). Twice: first against a trivial
// server of our own in C (bench-mcp-trivial-server, beside this program),
// which answers at once and exits at the end of its input, so that what is
// left is each client's own cost (target: ours at most 0.5 of the SDK's);
// then against the npm filesystem server (target: at most 0.85).
//
// Then whole node tasks (MCPNode::run_mcp_task with an in-process scripted
// model choosing the filesystem server, read_text_file and its path): before,
// every task starting its server (the default); after, with warm servers on,
// reusing one. Target: the warm task's median at most 10% of the official
// client's cold task. The warm pool is then stopped and no child may be left.
//
// Usage: bench-mcp [TASKS]   (default 20; run from anywhere, needs node and
// the npm packages of the source tree)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nodes/mcp_node.h"
#include "platform/command_line.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/llm/chat_model.h"
#include "platform/log.h"
#include "platform/mcp/mcp_client.h"
#include "platform/mcp/warm_pool.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Children of this process (any thread), not counting `except`.
std::vector<int> children_except(int except) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int pid; in >> pid;)
      if (pid != except) out.push_back(pid);
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t idx = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// Where our time goes: start+handshake, listing, call, shutdown.
std::vector<double> phase_ms[4];

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One task with our client; milliseconds, or a negative value on failure.
double our_task(const vt::mcp::ServerParameters& params, const std::string& file) {
  const auto began = std::chrono::steady_clock::now();
  vt::mcp::Status s;
  auto session = vt::mcp::ClientSession::start(params, *vt::proc::default_launcher(), &s);
  if (!session) {
    std::fprintf(stderr, "start failed: %s\n", s.message.c_str());
    return -1;
  }
  std::vector<vt::mcp::Tool> tools;
  vt::Json result;
  auto mark = std::chrono::steady_clock::now();
  auto next_phase = [&](int i) {
    phase_ms[i].push_back(since(i == 0 ? began : mark));
    mark = std::chrono::steady_clock::now();
    return true;
  };
  if (!(s = session->initialize(vt::mcp::deadline_in(30s))).ok() || !next_phase(0) ||
      !(s = session->list_tools(&tools, vt::mcp::deadline_in(30s))).ok() || !next_phase(1) ||
      !(s = session->call_tool("read_text_file", {{"path", file}}, &result, vt::mcp::deadline_in(30s))).ok() ||
      !next_phase(2)) {
    std::fprintf(stderr, "task failed: %s\n", s.message.c_str());
    return -1;
  }
  session->close();
  next_phase(3);
  if (result.value("isError", false)) {
    std::fprintf(stderr, "tool failed: %s\n", result.dump().c_str());
    return -1;
  }
  return since(began);
}

struct SideBySide {
  std::vector<double> ours, sdk;
  std::vector<double> phases[4];  // ours: start+handshake, list, call, shutdown
  int leftovers = 0, failures = 0;
};

// `tasks` tasks of each client against one server, interleaved; which side
// goes first alternates, so that neither always runs on a warmer machine. A
// first pair is not counted: it pays for first touches of code and memory
// (and the SDK for its compiler) that later tasks do not.
SideBySide side_by_side(const vt::mcp::ServerParameters& server, const std::string& file, int tasks) {
  SideBySide r;
  vt::proc::Spec driver_spec;
  driver_spec.program = "node";
  driver_spec.args = {(fs::path(VELTRANE_SOURCE_DIR) / "bench/mcp_sdk_task.mjs").string(), file, server.command};
  for (const auto& a : server.args) driver_spec.args.push_back(a);
  driver_spec.stderr_mode = vt::proc::StderrMode::kInherit;
  auto started = vt::proc::default_launcher()->spawn(driver_spec);
  if (!started) {
    std::fprintf(stderr, "cannot start the SDK client: %s\n", started.error().c_str());
    r.failures = 1;
    return r;
  }
  auto driver = std::move(started).value();
  for (auto& p : phase_ms) p.clear();
  for (int i = -1; i < tasks; ++i) {
    if (i == 0)
      for (auto& p : phase_ms) p.clear();
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (i % 2 == 0)) {
        double ms = our_task(server, file);
        if (ms < 0) ++r.failures;
        else if (i >= 0) r.ours.push_back(ms);
        r.leftovers += static_cast<int>(children_except(driver->pid()).size());
      } else {
        driver->write("go\n", 10s);
        auto line = driver->read_line(60s);
        if (!line || line->rfind("error", 0) == 0) {
          std::fprintf(stderr, "SDK task failed: %s\n", line ? line->c_str() : "(no answer)");
          ++r.failures;
        } else if (i >= 0) {
          r.sdk.push_back(std::stod(*line));
        }
      }
    }
  }
  for (int i = 0; i < 4; ++i) r.phases[i] = std::move(phase_ms[i]);
  driver->shutdown(2000ms);
  return r;
}

// Prints one side-by-side comparison against its target.
void report(const char* what, const SideBySide& r, double target) {
  const double ours = percentile(r.ours, 0.5), sdk = percentile(r.sdk, 0.5);
  std::printf("%s\n", what);
  std::printf("  our client:  median %.2f ms, p90 %.2f ms\n", ours, percentile(r.ours, 0.9));
  std::printf("  SDK client:  median %.2f ms, p90 %.2f ms\n", sdk, percentile(r.sdk, 0.9));
  std::printf("  our phases (medians): start+handshake %.2f, list %.2f, call %.2f, shutdown %.2f ms\n",
              percentile(r.phases[0], 0.5), percentile(r.phases[1], 0.5), percentile(r.phases[2], 0.5),
              percentile(r.phases[3], 0.5));
  const double ratio = sdk > 0 ? ours / sdk : 0;
  std::printf("  ratio of medians: %.2f (target <= %.2f): %s\n", ratio, target, ratio <= target ? "met" : "NOT met");
  std::printf("  children left after our tasks: %d\n", r.leftovers);
}

// The model of the node tasks: answers at once, as a model that always
// chooses well would.
class ScriptedModel : public vt::llm::ChatModel {
 public:
  explicit ScriptedModel(std::string file) : file_(std::move(file)) {}
  vt::llm::ChatResult invoke(const std::vector<vt::llm::Message>& messages, const std::vector<vt::llm::ToolSpec>&,
                             const vt::llm::ChatOptions&) override {
    const std::string prompt = messages.empty() ? "" : messages.front().text();
    vt::llm::ChatResult r;
    r.ok = true;
    if (prompt.find("which MCP server") != std::string::npos) r.message = vt::llm::Message::assistant("filesystem");
    else if (prompt.find("which tool") != std::string::npos) r.message = vt::llm::Message::assistant("read_text_file");
    else r.message = vt::llm::Message::assistant(vt::Json{{"path", file_}}.dump());
    return r;
  }
  std::string provider() const override { return "openai"; }
  std::string model_name() const override { return "scripted"; }

 private:
  std::string file_;
};

// One node task; milliseconds, or a negative value on failure.
double node_task(const std::string& config, const std::string& file, vt::mcp::WarmPool* pool) {
  const auto began = std::chrono::steady_clock::now();
  vt::MCPNodeOptions options;
  options.model_factory = [&](const vt::llm::ProviderConfig&) { return std::make_unique<ScriptedModel>(file); };
  options.config_path = config;
  options.warm_idle = pool ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(0);
  options.pool = pool;
  vt::MCPNode node(options);
  const std::string text = vt::mcp_result_text(node.run_mcp_task("What do my notes say?"));
  if (text != "hello from the benchmark\n") {
    std::fprintf(stderr, "node task failed: %s\n", text.c_str());
    return -1;
  }
  return since(began);
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = 20;
  vt::cli::Options options("bench-mcp",
                           "Time of one MCP task with our client against the official TypeScript client in\n"
                           "the same run, then whole MCP node tasks with and without warm servers.\n"
                           "Needs node and the npm packages of the source tree.");
  options.integer_argument("TASKS", "tasks measured on each side (default 20)", &tasks, 1, 100000);
  if (auto status = options.parse(argc, argv)) return *status;
  const fs::path source = VELTRANE_SOURCE_DIR;
  const std::string server_js =
      (source / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js").string();
  char folder_template[] = "/tmp/bench-mcp-XXXXXX";
  if (!::mkdtemp(folder_template)) return 1;
  const std::string folder = folder_template;
  const std::string file = folder + "/notes.txt";
  std::ofstream(file) << "hello from the benchmark\n";

  vt::mcp::ServerParameters trivial;
  trivial.command = (fs::read_symlink("/proc/self/exe").parent_path() / "bench-mcp-trivial-server").string();
  const SideBySide client_only = side_by_side(trivial, file, tasks);
  vt::mcp::ServerParameters filesystem;
  filesystem.command = "node";
  filesystem.args = {server_js, folder};
  const SideBySide whole = side_by_side(filesystem, file, tasks);
  int failures = client_only.failures + whole.failures;
  const int leftovers = client_only.leftovers + whole.leftovers;

  // Whole node tasks, before (every task starts its server) and after (warm).
  ::setenv("OPENAI_API_KEY", "bench-scripted-model", 1);  // the node asks its model only when a key is set
  vt::log::get("mcp_node")->set_level(spdlog::level::warn);
  vt::log::get("mcp")->set_level(spdlog::level::warn);
  const std::string config = folder + "/servers_config.json";
  std::ofstream(config) << vt::Json{
      {"mcpServers", {{"filesystem", {{"command", "node"}, {"args", {server_js, folder}}}}}}}.dump();
  vt::mcp::WarmPool pool;
  std::vector<double> cold_node, warm_node;
  if (node_task(config, file, &pool) < 0) ++failures;  // starts the warm server
  for (int i = 0; i < tasks; ++i) {
    double cold = node_task(config, file, nullptr);
    double warm = node_task(config, file, &pool);
    if (cold < 0 || warm < 0) ++failures;
    if (cold >= 0) cold_node.push_back(cold);
    if (warm >= 0) warm_node.push_back(warm);
  }
  pool.stop();
  const int left_after_pool = static_cast<int>(children_except(-1).size());
  fs::remove_all(folder);

  std::printf("tasks: %d each, failures: %d\n", tasks, failures);
  report("client only (a trivial server of our own):", client_only, 0.5);
  report("whole task (npm server-filesystem):", whole, 0.85);
  const double sdk_median = percentile(whole.sdk, 0.5);
  const double cold_node_median = percentile(cold_node, 0.5), warm_node_median = percentile(warm_node, 0.5);
  std::printf("node task, before (server started per task): median %.1f ms, p90 %.1f ms\n", cold_node_median,
              percentile(cold_node, 0.9));
  std::printf("node task, after (warm server):              median %.1f ms, p90 %.1f ms\n", warm_node_median,
              percentile(warm_node, 0.9));
  const double warm_ratio = sdk_median > 0 ? warm_node_median / sdk_median : 0;
  std::printf("warm node task / SDK cold task (medians): %.3f (target <= 0.10): %s\n", warm_ratio,
              warm_ratio <= 0.10 ? "met" : "NOT met");
  std::printf("children left after the warm pool stopped: %d\n", left_after_pool);
  return failures == 0 && leftovers == 0 && left_after_pool == 0 ? 0 : 1;
}
