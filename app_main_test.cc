// The node-host program itself: what it prints while it starts.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"
#include "sim/platform_sim.h"
#include "sim/sim_supabase.h"
#include "tests/test_support.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Starts node-host on a port that is taken, so that it ends right after its
// start-up lines, and returns what it wrote.
proc::RunResult start_on_a_taken_port(const std::string& host, testing::TempDir& dir) {
  httplib::Server blocker;
  int port = blocker.bind_to_any_port("0.0.0.0");
  proc::Spec spec;
  spec.program = (testing::bin_dir() / "node-host").string();
  spec.args = {"--host", host, "--port", std::to_string(port)};
  spec.cwd = dir.str();
  spec.env = std::map<std::string, std::string>{
      {"PATH", "/usr/bin:/bin"}, {"HOME", dir.str()}, {"NODE_HOST_APP_DIR", testing::source_dir().string()}};
  return proc::default_launcher()->run(spec, 60s);
}

TEST(NodeHostProgram, start_up_lines_come_in_their_order) {
  testing::TempDir dir;
  dir.write("app_config.json", R"({"SECRET_KEY": "program-test"})");
  auto run = start_on_a_taken_port("127.0.0.1", dir);
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  const char* lines[] = {"✅ Loaded configuration from: ", "🔧 Initializing configuration system...\n",
                         "✅ Configuration loaded successfully\n", "🔧 [BrowserUseNode] Loading configuration...\n",
                         "✅ [BrowserUseNode] Brevane service initialized\n", "❌ Cannot listen on 127.0.0.1:"};
  size_t last = 0;
  for (const char* line : lines) {
    size_t at = run.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << run.out;
    EXPECT_GE(at, last) << line << " out of order in\n" << run.out;
    last = at;
  }
  EXPECT_EQ(run.err.find("NODE_HOST_ALLOWED_HOSTS empty"), std::string::npos) << run.err;
  // Not bound, it touched no file: another node host's sessions are safe.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".local" / "share" / "veltrane")) << "a data folder was made";
}

// Bound to every address, the node host warns when no host name is allowed:
// the cloud's node oracle would be refused.
TEST(NodeHostProgram, warns_when_listening_beyond_loopback_without_allowed_hosts) {
  testing::TempDir dir;
  dir.write("app_config.json", R"({"SECRET_KEY": "program-test"})");
  auto run = start_on_a_taken_port("0.0.0.0", dir);
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_NE(run.err.find("WARNING:app:Listening on 0.0.0.0 with NODE_HOST_ALLOWED_HOSTS empty"), std::string::npos)
      << run.err;
  dir.write("app_config.json", R"({"SECRET_KEY": "program-test", "NODE_HOST_ALLOWED_HOSTS": "node.example"})");
  run = start_on_a_taken_port("0.0.0.0", dir);
  EXPECT_EQ(run.err.find("NODE_HOST_ALLOWED_HOSTS empty"), std::string::npos) << run.err;
}

// Both programs hold keys and tokens: neither may dump core unless the
// ALLOW_CORE_DUMPS setting asks (the node host also takes it from
// app_config.json, which it copies into its environment).
TEST(Programs, dump_no_core_unless_a_setting_asks) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4096) GTEST_SKIP() << "core dumps are off for us too";
  // Children inherit our soft limit; give them one to keep or drop.
  rlimit some{4096, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &some), 0);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string config;  // app_config.json
    std::map<std::string, std::string> env;
    std::string limit;   // the soft limit it should run with
  };
  const std::string config = R"({"SECRET_KEY": "program-test"})";
  const std::vector<Case> cases = {
      {"node-host", {"--port", "0"}, config, {}, "0"},
      {"node-host", {"--port", "0"}, R"({"SECRET_KEY": "program-test", "ALLOW_CORE_DUMPS": "true"})", {}, "4096"},
      {"autopilot", {}, "", {}, "0"},
      {"autopilot", {}, "", {{"ALLOW_CORE_DUMPS", "yes"}}, "4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.config + (c.env.empty() ? "" : " ALLOW_CORE_DUMPS in its environment"));
    testing::TempDir dir;
    if (!c.config.empty()) dir.write("app_config.json", c.config);
    proc::Spec spec;
    spec.program = (testing::bin_dir() / c.program).string();
    spec.args = c.args;
    spec.cwd = dir.str();
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"HOME", dir.str()},
                                              {"NODE_HOST_APP_DIR", testing::source_dir().string()}};
    env.insert(c.env.begin(), c.env.end());
    spec.env = env;
    auto child = proc::default_launcher()->spawn(spec);
    ASSERT_TRUE(child.ok());
    // The program waits: the node host serving, the autopilot asking for a person ID.
    std::string limit;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      limit = testing::read_file("/proc/" + std::to_string((*child)->pid()) + "/limits");
      auto at = limit.find("Max core file size");
      at = at == std::string::npos ? at : limit.find_first_not_of(' ', at + 18);
      limit = at == std::string::npos ? "" : limit.substr(at, limit.find(' ', at) - at);
      if (limit == c.limit) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(limit, c.limit);
    (*child)->shutdown(200ms);
  }
  ::setrlimit(RLIMIT_CORE, &saved);
}

// The final notes of each event: results and failures, not "in progress".
std::map<long long, int> final_notes(sim::PlatformSim& sim) {
  std::map<long long, int> count;
  for (const auto& row : sim::table_rows(sim, "node_note"))
    if (row["event_id"].is_number_integer() && row["note"].get<std::string>().rfind("Task ", 0) != 0)
      ++count[row["event_id"].get<long long>()];
  return count;
}

// A node host killed outright, or stopped, while background requests run
// and wait: after it starts again, every request it answered 202 has exactly
// one final note, and none is run again.
TEST(NodeHostProgram, every_accepted_request_ends_with_one_final_note_across_sigkill_and_sigterm) {
  Json replies = Json::array();
  for (int i = 0; i < 40; ++i) replies.push_back({{"text", "answer"}, {"delay_ms", 2000}});
  sim::PlatformSim sim(Json{{"models", {{"openai", replies}}}});
  ASSERT_TRUE(sim.start());
  testing::TempDir dir;
  const Json settings = {{"SECRET_KEY", "program-test"},
                         {"SUPABASE_URL", sim.url(sim::kSupabasePrefix)},
                         {"SUPABASE_ANON_KEY", sim::kSupabaseSimApiKey},
                         {"OPENAI_BASE_URL", sim.url(sim::kOpenAIPrefix) + "/v1"},
                         {"OPENAI_API_KEY", "sk-test"},
                         {"NODE_API_BACKGROUND_WORKERS", "2"},
                         {"NODE_HOST_STOP_GRACE_SECONDS", "1"},
                         {"NODE_HOST_DATA_DIR", (dir.path() / "data").string()}};
  dir.write("app_config.json", settings.dump());
  std::unique_ptr<proc::Child> host;
  // Restarted on its own port: the journal belongs to the bound address, so
  // that hosts on other ports of the same data folder never take its work.
  const int port = testing::free_port();
  auto start = [&] {
    proc::Spec spec;
    spec.program = (testing::bin_dir() / "node-host").string();
    spec.args = {"--port", std::to_string(port)};
    spec.cwd = dir.str();
    spec.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                  {"HOME", dir.str()},
                                                  {"TMPDIR", dir.str()},
                                                  {"NODE_HOST_APP_DIR", testing::source_dir().string()}};
    host = std::move(proc::default_launcher()->spawn(spec)).value();
    httplib::Client client("127.0.0.1", port);
    ASSERT_TRUE(testing::eventually([&] { return client.Get("/api/status") != nullptr; }, 30s)) << host->stderr_text();
  };
  long long event = 0;
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    ASSERT_NO_FATAL_FAILURE(start());
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    std::vector<long long> accepted;
    for (int i = 0; i < 5; ++i) {  // two run, three wait
      Json body = {{"node_referenced_id", "any-node"}, {"prompt", "q"}, {"task_id", 7}, {"event_id", ++event}};
      auto r = client.Post("/api/node/use_node/extended", body.dump(), "application/json");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 202) << r->body;
      accepted.push_back(event);
    }
    std::this_thread::sleep_for(500ms);  // the first two are with the model
    ASSERT_EQ(::kill(host->pid(), sig), 0);
    ASSERT_TRUE(host->wait_for(20s).has_value());
    const std::string stopped_log = host->stderr_text();
    if (sig == SIGTERM) {
      EXPECT_NE(stopped_log.find("Stopping: dropped "), std::string::npos)
          << stopped_log;
    }
    ASSERT_NO_FATAL_FAILURE(start());  // writes the failure notes a killed run left
    ASSERT_TRUE(testing::eventually(
        [&] {
          auto notes = final_notes(sim);
          for (long long e : accepted)
            if (!notes.count(e)) return false;
          return true;
        },
        30s))
        << host->stderr_text();
    std::this_thread::sleep_for(500ms);  // nothing more comes
    auto notes = final_notes(sim);
    for (long long e : accepted) EXPECT_EQ(notes[e], 1) << "event " << e;
    if (sig == SIGKILL) {
      EXPECT_NE(host->stderr_text().find("5 background request(s) accepted by an earlier run never finished"),
                std::string::npos)
          << host->stderr_text();
    }
    ::kill(host->pid(), SIGTERM);
    ASSERT_TRUE(host->wait_for(20s).has_value());
  }
  // Not run again: the model saw each of the 10 requests at most once.
  EXPECT_LE(sim.requests_to(std::string(sim::kOpenAIPrefix)).size(), 10u);
}

}  // namespace
}  // namespace vt
