// Sign-in time against the number of stored sessions.
//
// Runs the node host's app on its own server with the outside services
// simulated, and times POST /login (the two service calls, the session write,
// the redirect) with 10 sessions stored, then with many (100,000 by default)
// stored: half of this node host's key, half of another node host's sharing
// the file. The figure with 10 is the floor the other is read against.
//
// Usage: bench-sessions [--stored N] [--sign-ins K] [--smoke]
//   --smoke   a tiny run (1,000 stored, 20 sign-ins) that checks the benchmark works
// Target: p50 with N stored within 1.5x of p50 with 10, and no sign-in over 50 ms.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>

#include "app.h"
#include "platform/command_line.h"
#include "platform/env.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "session_store.h"
#include "sim/platform_sim.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Adds `count` rows as other sign-ins would have left them: recent, every
// other one of another node host's key.
bool fill(const fs::path& file, long count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO sessions (id_hash, key_id, user_id, username, secrets, notices, "
                                "created_at, last_seen) VALUES (printf('%064d', ?1), "
                                "CASE WHEN ?1 % 2 THEN 'another-host' ELSE (SELECT key_id FROM sessions LIMIT 1) END, "
                                "1, 'bench', 'x', '[]', ?2, ?2)",
                                -1, &st, nullptr) == SQLITE_OK;
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  for (long i = 0; ok && i < count; ++i) {
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, now - i % 3600);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

struct Figures {
  double p50_ms = 0, max_ms = 0, first_ms = 0;
};

// Signs in `times` times in a row on a fresh app over `data_dir`.
Figures sign_ins(const std::string& data_dir, int times, std::string& error) {
  Figures f;
  vt::env::set("NODE_HOST_DATA_DIR", data_dir);
  vt::AppOptions options;
  options.app_dir = VELTRANE_SOURCE_DIR;
  options.max_sessions = 1000000;
  vt::App app(options);
  app.sessions();  // opened before serving, as the node host does once bound
  vt::server::BackgroundServer runner(app.server());
  const int port = runner.start();
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<double> ms;
  for (int i = 0; i < times; ++i) {
    auto start = Clock::now();
    auto r = client.Post("/login", httplib::Params{{"username", "bench"}, {"access_code", "code"}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r || r->status != 302) {
      error = "sign-in " + std::to_string(i) + " answered " + (r ? std::to_string(r->status) : "nothing");
      return f;
    }
  }
  f.first_ms = ms.front();
  std::sort(ms.begin(), ms.end());
  f.p50_ms = ms[ms.size() / 2];
  f.max_ms = ms.back();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int stored = 100000;
  int times = 200;
  bool smoke = false;
  vt::cli::Options options("bench-sessions",
                           "Sign-in time against the number of stored sessions: POST /login timed with 10\n"
                           "sessions stored, then with many (half of another node host's key).");
  options.integer("--stored", "N", "sessions stored (default 100,000)", &stored, 10, 100000000)
      .integer("--sign-ins", "K", "sign-ins timed (default 200)", &times, 1, 1000000)
      .flag("--smoke", "a tiny run (1,000 stored, 20 sign-ins) that checks the benchmark works", &smoke);
  if (auto status = options.parse(argc, argv)) return *status;
  if (smoke) {
    stored = 1000;
    times = 20;
  }
  vt::log::setup(vt::log::Format::kNodeHost, spdlog::level::warn);

  vt::sim::PlatformSim sim(vt::Json{
      {"auth_users",
       {{{"username", "bench"},
         {"access_code", "code"},
         {"token", "ent"},
         {"brevane_token", "brv"},
         {"person", {{"person_id", "p-bench"}, {"person_token", "pt"}}}}}}});
  if (!sim.start()) {
    std::fprintf(stderr, "cannot start the simulator\n");
    return 1;
  }
  vt::env::set("ENTERPRISE_AUTH_BASE_URL", sim.url(vt::sim::kAuthPrefix));
  vt::env::set("BREVANE_CREDENTIALS_BASE_URL", sim.url(vt::sim::kCredentialsPrefix));
  vt::env::set("SECRET_KEY", "bench secret");
  vt::env::set("USERNAME", "bench");

  char folder[] = "/tmp/bench-sessions-XXXXXX";
  if (!mkdtemp(folder)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = folder;
  int status = 0;
  std::string error;
  Figures few, many;
  {
    // Ten sessions of this key; the many: the same ten and `stored - 10` more.
    for (const char* name : {"few", "many"}) {
      vt::env::set("NODE_HOST_DATA_DIR", (root / name).string());
      vt::AppOptions o;
      o.app_dir = VELTRANE_SOURCE_DIR;
      vt::App seeding(o);
      for (int i = 0; i < 10; ++i) seeding.sessions().create(vt::SessionData{1, "bench"});
    }
    if (!fill(root / "many" / "sessions.sqlite3", stored - 10)) {
      std::fprintf(stderr, "cannot fill the session store\n");
      status = 1;
    }
  }
  if (status == 0) few = sign_ins((root / "few").string(), times, error);
  if (status == 0 && error.empty()) many = sign_ins((root / "many").string(), times, error);
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (status) return status;

  const double ratio = many.p50_ms / std::max(few.p50_ms, 1e-6);
  const double worst = std::max(few.max_ms, many.max_ms);
  std::printf("POST /login, %d sign-ins each\n", times);
  std::printf("  10 stored:       p50 %.3f ms  max %.3f ms  first %.3f ms\n", few.p50_ms, few.max_ms, few.first_ms);
  std::printf("  %d stored:  p50 %.3f ms  max %.3f ms  first %.3f ms\n", stored, many.p50_ms, many.max_ms,
              many.first_ms);
  std::printf("  p50 ratio %.2fx (target at most 1.5x)  %s\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
  std::printf("  slowest sign-in %.3f ms (target under 50 ms)  %s\n", worst, worst < 50 ? "met" : "MISSED");
  return 0;
}
