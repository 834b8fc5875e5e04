/*
 * Asks the health and metrics routes over real HTTP on a loopback port and checks status, headers
 * and body. The fixture holds the inputs of those answers, namely health flags, a fake clock, a
 * tiny background pool and a pretend state store, and registers the routes before the server
 * starts. The tests then change the inputs and ask again. The metrics text is also piped to a
 * Python parser, whose JSON output is compared with the figures set here.
 */
#include "health_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "app_context.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/process.h"
#include "services/node_service/background_pool.h"
#include "tests/test_support.h"

namespace vt {
namespace {
using namespace std::chrono_literals;

class HealthRoutesTest : public ::testing::Test {
 protected:
  // The token, the health object and the pool are in place before the routes are registered, and
  // the routes before the runner starts, so that no request meets a half-filled context.
  void SetUp() override {
    env_.set("NODE_HOST_METRICS_TOKEN", "metrics-token");
    context_.health = std::make_shared<NodeHostHealth>();
    context_.health->settings_loaded = true;
    context_.node_tasks = pool_;
    // The second node is the hard case: its ID holds a quote, a backslash and a newline, which the
    // label must escape, and its null times stand for a node without figures.
    context_.health->dashboard_snapshot = [](const BackgroundPool* p) {
      return Json{{"uptime_seconds", 12},
                  {"requests", 5},
                  {"succeeded", 4},
                  {"running", 1},
                  {"background", {{"running", p->running()}, {"queued", p->queued()},
                                  {"workers", p->workers()}, {"queue_capacity", p->queue_capacity()}}},
                  {"nodes", {{{"node_id", "default"}, {"requests", 3}, {"succeeded", 3}, {"median_ms", 1.5},
                              {"p95_ms", 9.25}},
                             {{"node_id", "odd \"id\"\\\n"}, {"requests", 2}, {"succeeded", 1},
                              {"median_ms", nullptr}, {"p95_ms", nullptr}}}}};
    };
    // The counter goes up once per real question to the store, so a kept answer can be told from a
    // fresh one.
    probe_ = std::make_shared<StoreProbe>([this] { ++store_checks_; return store_up_.load(); }, clock_, 10s);
    register_health_routes(server_, context_, probe_);
    port_ = runner_.start();
    ASSERT_GT(port_, 0);
  }
  // The flag goes first, because a task of the readiness test loops until it is set and would hold
  // the only worker. The pool is declared before the flag and outlives it, so the shutdown belongs
  // here, while the flag still exists.
  void TearDown() override {
    release_ = true;
    pool_->shutdown();
  }

  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    return client.Get(path, headers);
  }

  env::ScopedEnv env_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // One worker and one waiting place: one running task and one queued task fill it.
  std::shared_ptr<BackgroundPool> pool_ = std::make_shared<BackgroundPool>(1, 1, "health-test");
  std::atomic<bool> release_{false};
  std::atomic<bool> store_up_{true};
  std::atomic<int> store_checks_{0};
  std::shared_ptr<StoreProbe> probe_;
  AppContext context_;
  httplib::Server server_;
  server::BackgroundServer runner_{server_};
  int port_ = 0;
};

TEST_F(HealthRoutesTest, ReadinessNamesEachFailingCheck) {
  EXPECT_EQ(get("/healthz")->status, 200);
  auto ready = get("/readyz");
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready\n");

  // Each check on its own, then all at once.
  store_up_ = false;
  clock_->advance(10s);  // the store's answer is kept for 10 s
  context_.health->draining = true;
  context_.health->settings_loaded = false;
  ASSERT_TRUE(pool_->submit([this] {
    while (!release_) std::this_thread::sleep_for(1ms);
  }));
  // Until the worker has taken the first task, that task may still hold the only waiting place,
  // and the next submit could be refused.
  ASSERT_TRUE(testing::eventually([&] { return pool_->running() == 1; }, 5s));
  ASSERT_TRUE(pool_->submit([] {}));  // the one place of the queue
  auto busy = get("/readyz");
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "5");
  EXPECT_EQ(busy->body,
            "not ready: settings not loaded, draining, background queue full, state store unreachable\n");
  EXPECT_EQ(get("/healthz")->status, 200);  // alive all the same

  // Polling does not ask the store each time.
  const int asked = store_checks_;
  // The fake clock stands still here, so all five polls fall within the 10 s of one kept answer.
  for (int i = 0; i < 5; ++i) (void)get("/readyz");
  EXPECT_EQ(store_checks_, asked);
}

// The test client connects over loopback, so an X-Forwarded-For header is what makes a case count
// as a remote caller. An Origin with the same host but port 1 is still another origin, and there
// the right token does not help.
TEST_F(HealthRoutesTest, MetricsOnlyToThisMachineOrTheTokenNeverToAnotherOrigin) {
  const struct {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"loopback", {}, 200},
      {"forwarded, no token", {{"X-Forwarded-For", "203.0.113.9"}}, 403},
      {"forwarded, wrong token", {{"X-Forwarded-For", "203.0.113.9"}, {"Authorization", "Bearer nope"}}, 403},
      {"forwarded, token", {{"X-Forwarded-For", "203.0.113.9"}, {"Authorization", "Bearer metrics-token"}}, 200},
      {"another origin", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"another origin, token", {{"Origin", "https://evil.example"}, {"Authorization", "Bearer metrics-token"}}, 403},
  };
  for (const auto& c : cases) {
    auto r = get("/metrics", c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
  // The server's own origin contains the port picked at start, so it is built at run time.
  auto own = get("/metrics", {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
  EXPECT_EQ(own->status, 200);
}

// The text is read back by the format's reference parser.
TEST_F(HealthRoutesTest, MetricsTextParsesWithTheReferenceParser) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no /usr/bin/python3";
  auto r = get("/metrics");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const char* script = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        out[s.name + json.dumps(s.labels, sort_keys=True)] = [family.type, s.value]
print(json.dumps(out, sort_keys=True))
)";
  // The metrics text is the script's standard input. A Python without the prometheus_client module
  // exits with an error and fails the test; only a missing interpreter skips it.
  auto run = proc::default_launcher()->run({python, {"-c", script}}, 30s, r->body);
  ASSERT_TRUE(run.started) << run.start_error;
  ASSERT_EQ(run.exit_code, 0) << run.err << "\n" << r->body;
  Json parsed = Json::parse(run.out);
  const std::string p = "veltrane_node_host_";
  const std::pair<std::string, Json> expected[] = {
      {p + "up{}", {"gauge", 1.0}},
      {p + "ready{}", {"gauge", 1.0}},
      {p + "requests_total{}", {"counter", 5.0}},
      {p + "background_queue_limit{}", {"gauge", 1.0}},
      {p + "notes_failed_total{}", {"counter", 0.0}},
      {p + R"(node_requests_total{"node": "default"})", {"counter", 3.0}},
      {p + R"(node_request_p95_milliseconds{"node": "default"})", {"gauge", 9.25}},
      {p + R"(node_requests_total{"node": "odd \"id\"\\\n"})", {"counter", 2.0}},
  };
  // A missing sample reads as null, which differs from each expected pair, so it fails with its
  // key named.
  for (const auto& [key, value] : expected) EXPECT_EQ(parsed.value(key, Json()), value) << key << "\n" << run.out;
  // A node without a figure yet has no sample, rather than a made-up 0.
  EXPECT_FALSE(parsed.contains(p + R"(node_request_median_milliseconds{"node": "odd \"id\"\\\n"})"));
}

}  // namespace
}  // namespace vt
