/*
 * Checks the dashboard's figures directly on DashboardStats and its stream through a running
 * server. The direct tests feed records to DashboardStats, mostly under a fake clock, and compare
 * the JSON of snapshot with totals worked out by hand. The stream tests register the routes,
 * append to the ring and watch what arrives over a local connection, so they cover the whole path
 * from the ring's observer to the bytes sent.
 */
#include "dashboard.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/node_service/background_pool.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"

namespace vt {
namespace {
using namespace std::chrono_literals;

TEST(Dashboard, percentiles_are_nearest_rank) {
  // Out of order, so the results depend on percentile sorting them. Rank ceil(5.0) = 5 gives 5 and
  // rank ceil(9.5) = 10 gives 10.
  const std::vector<double> ten = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
  EXPECT_EQ(percentile(ten, 50), 5);
  EXPECT_EQ(percentile(ten, 95), 10);
  EXPECT_EQ(percentile({42}, 95), 42);
  EXPECT_EQ(percentile({}, 50), std::nullopt);
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(percentile(hundred, 95), 95);
}

// Every record of the ring is counted per node, with its status and time;
// requests timed on their thread carry their duration.
TEST(Dashboard, figures_per_node_from_the_ring) {
  auto clock = std::make_shared<FakeClock>();
  auto ring = std::make_shared<RecentRequests>(3);  // the figures outlive the ring's capacity
  DashboardStats stats(clock, clock->steady_now());
  // Does the same conversion as the observer that register_dashboard_routes sets, which this test
  // does not call.
  ring->set_observer([&](const Json& r, const Json& outcome, std::optional<RecentRequests::Duration> took) {
    std::optional<std::chrono::nanoseconds> ns;
    if (took) ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*took);
    stats.record(r, outcome, ns);
  });
  const std::string mcp = NodeService::MCP_NODE_ID;
  // Passed straight to record with known times. Of the four, the median has rank ceil(2.0) = 2, so
  // 20, and the 95th percentile rank ceil(3.8) = 4, so 40.
  for (int ms : {10, 20, 30, 40}) stats.record({{"node_id", mcp}, {"status", "success"}}, nullptr, std::chrono::milliseconds(ms));
  ring->append({{"node_id", mcp}, {"status", "error"}});  // no timer on this thread: no duration
  {
    // The running count is 1 while the timer lives and back at 0 after the block, which the
    // snapshot below relies on.
    RecentRequests::Timer timer;
    EXPECT_EQ(RecentRequests::Timer::running().load(), 1);
    ring->append({{"node_id", NodeService::BROWSER_NODE_ID}, {"prompt", "p"}, {"result", "r"}});  // success
  }
  // A numeric ID gets the row "7", and a status other than "success" counts as a failure.
  ring->append({{"node_id", 7}, {"status", "unknown"}});
  clock->sleep_for(std::chrono::seconds(65));

  BackgroundPool pool(2, 5);
  Json s = stats.snapshot(&pool);
  EXPECT_EQ(s["uptime_seconds"], 65);
  // Four timed MCP records, one MCP error, one browser record and one for node 7 make 7. The error
  // and node 7 failed, which leaves 5, and 5 of 7 is 71.4 percent.
  EXPECT_EQ(s["requests"], 7);
  EXPECT_EQ(s["succeeded"], 5);
  EXPECT_EQ(s["success_rate"], 71.4);
  EXPECT_EQ(s["running"], 0);
  EXPECT_EQ(s["background"], (Json{{"running", 0}, {"queued", 0}, {"workers", 2}, {"queue_capacity", 5}}));
  ASSERT_EQ(s["nodes"].size(), 3u);
  std::map<std::string, Json> by_id;
  for (const auto& n : s["nodes"]) by_id[n["node_id"].get<std::string>()] = n;
  EXPECT_EQ(by_id[mcp]["name"], "MCP node");
  EXPECT_EQ(by_id[mcp]["requests"], 5);
  // Four of the five MCP requests succeeded. The fifth had no duration, so it lowers the rate but
  // leaves the percentiles alone.
  EXPECT_EQ(by_id[mcp]["success_rate"], 80.0);
  EXPECT_EQ(by_id[mcp]["median_ms"], 20.0);
  EXPECT_EQ(by_id[mcp]["p95_ms"], 40.0);
  EXPECT_EQ(by_id[NodeService::BROWSER_NODE_ID]["success_rate"], 100.0);
  // This duration was measured by the real timer, so only its presence can be checked.
  EXPECT_TRUE(by_id[NodeService::BROWSER_NODE_ID]["median_ms"].is_number());
  EXPECT_EQ(by_id["7"]["name"], "Primary node: 7");
  EXPECT_EQ(by_id["7"]["success_rate"], 0.0);
  EXPECT_TRUE(by_id["7"]["median_ms"].is_null());
  ASSERT_EQ(s["recent"].size(), 7u);
  // Events run from oldest to newest, so index 6 is the record of node 7.
  EXPECT_EQ(s["recent"][6]["ok"], false);
}

// The event stream sends a snapshot at once and another as soon as a request
// is recorded, without waiting for its one-second beat.
// Callers naming a new node ID on every request (anonymous ones can) fold into
// one "other" row past a few IDs: the figures and the snapshot stay small, the
// fixed nodes keep their rows, and every request is still counted.
TEST(Dashboard, many_distinct_node_ids_fold_into_one_row) {
  auto clock = std::make_shared<FakeClock>();
  DashboardStats stats(clock, clock->steady_now());
  // Makes an ID far longer than kMaxNamedIdBytes, so it cannot have a row of its own.
  const std::string padding(2048, 'x');
  const int flood = 20000;
  stats.record({{"node_id", NodeService::MCP_NODE_ID}, {"status", "success"}}, nullptr, std::chrono::milliseconds(5));
  // Even numbers are short IDs and odd ones carry the padding. The even numbers 0 to 22 fill the
  // 12 named places, and the rest go to the shared row.
  for (int i = 0; i < flood; ++i)
    stats.record({{"node_id", std::to_string(i) + (i % 2 ? padding : "")}, {"status", "error"}}, nullptr,
                 std::chrono::milliseconds(1));
  // Arrives when the named places are long used up, yet still gets a row because it is a fixed
  // node.
  stats.record({{"node_id", NodeService::BROWSER_NODE_ID}, {"status", "success"}}, nullptr,
               std::chrono::milliseconds(5));
  stats.record({{"node_id", "0"}, {"status", "success"}}, nullptr, std::nullopt);  // a named row stays its own

  Json s = stats.snapshot(nullptr);
  EXPECT_LT(s.dump().size(), 32u * 1024) << "the snapshot grows with the IDs named";
  EXPECT_EQ(s["requests"], flood + 3);
  std::map<std::string, Json> by_id;
  for (const auto& n : s["nodes"]) by_id[n["node_id"].get<std::string>()] = n;
  // Two fixed nodes, 12 named IDs and the shared row: 15 rows for 20000 different IDs.
  EXPECT_EQ(by_id.size(), 2 + DashboardStats::kNamedNodes + 1);
  EXPECT_EQ(by_id[NodeService::MCP_NODE_ID]["requests"], 1);
  EXPECT_EQ(by_id[NodeService::BROWSER_NODE_ID]["requests"], 1);
  EXPECT_EQ(by_id["0"]["requests"], 2);
  // Checked before the lookup below, because [] on a map would add a missing row and hide its
  // absence.
  ASSERT_TRUE(by_id.contains(DashboardStats::kOtherNodesId));
  const Json& other = by_id[DashboardStats::kOtherNodesId];
  EXPECT_EQ(other["name"], "Other nodes");
  // The first IDs short enough got rows: 0, 2, 4, ... (the odd ones are too long).
  EXPECT_EQ(other["requests"], flood - static_cast<int>(DashboardStats::kNamedNodes));
  EXPECT_EQ(s["recent"].back()["node"], "Primary node: 0");
}

// A failure counts as one, with its reason, also where the ring's record says
// "success" around a node's failure text; every row has a label of its own.
TEST(Dashboard, failures_are_counted_with_their_reason_and_rows_are_told_apart) {
  auto clock = std::make_shared<FakeClock>();
  DashboardStats stats(clock, clock->steady_now());
  const std::string mcp = NodeService::MCP_NODE_ID, browser = NodeService::BROWSER_NODE_ID;
  struct Case {
    Json record, outcome;
    std::string reason;  // "" when it succeeded
  };
  // 407 characters in all, so past the limit of 200.
  const std::string long_error = "Error: " + std::string(400, 'x');
  // The cases take the reason from each source in turn: the answer's result, the record's own
  // result, the answer's message, the record's error and, with no text at all, the status itself.
  // The last one is cut short.
  const std::vector<Case> cases = {
      {{{"node_id", mcp}, {"status", "success"}, {"timestamp", "t1"}},
       {{"status", "success"}, {"result", "Error: MCP server configuration not loaded"}},
       "Error: MCP server configuration not loaded"},
      {{{"node_id", mcp}, {"status", "success"}, {"timestamp", "t2"}}, {{"status", "success"}, {"result", "3 files"}}, ""},
      {{{"node_id", browser}, {"prompt", "p"}, {"result", "Browser task failed: no display"}, {"timestamp", "t3"}},
       nullptr, "Browser task failed: no display"},
      {{{"node_id", "default"}, {"status", "error"}, {"timestamp", "t4"}},
       {{"status", "error"}, {"message", "Error processing request: OpenAI request not sent: no API key"}},
       "Error processing request: OpenAI request not sent: no API key"},
      {{{"node_id", "n-1"}, {"status", "error"}, {"error", "the prompt must be text"}, {"timestamp", "t5"}}, nullptr,
       "the prompt must be text"},
      {{{"node_id", "n-2"}, {"status", "unknown"}, {"timestamp", "t6"}}, nullptr, "status \"unknown\""},
      {{{"node_id", "n-2"}, {"status", "success"}, {"timestamp", "t7"}}, {{"status", "success"}, {"result", long_error}},
       long_error.substr(0, 200) + "…"},
  };
  for (const auto& c : cases) stats.record(c.record, c.outcome, std::nullopt);

  Json s = stats.snapshot(nullptr);
  ASSERT_EQ(s["recent"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json& e = s["recent"][i];
    EXPECT_EQ(e["timestamp"], cases[i].record["timestamp"]);
    EXPECT_EQ(e["ok"], cases[i].reason.empty()) << i;
    // A success carries no reason member, which the default turns into the "" of the table.
    EXPECT_EQ(e.value("reason", ""), cases[i].reason) << i;
  }
  // Only the record stamped t2 succeeded, although three others also say "success" or carry no
  // status.
  EXPECT_EQ(s["succeeded"], 1);
  std::set<std::string> names;
  for (const auto& n : s["nodes"]) {
    // insert reports false for a name already in the set, so two rows with one label fail here.
    EXPECT_TRUE(names.insert(n["name"].get<std::string>()).second) << "two rows read " << n["name"];
    if (n["node_id"] == mcp) {
      // The success at t2 came after this failure and must not clear it.
      EXPECT_EQ(n["last_error"], "Error: MCP server configuration not loaded");
    }
  }
  EXPECT_TRUE(names.contains("Primary node"));
  EXPECT_TRUE(names.contains("Primary node: n-1"));

  // Only the newest failures carry their reason: the snapshot stays small.
  for (int i = 0; i < 200; ++i)
    stats.record({{"node_id", mcp}, {"status", "error"}, {"error", std::string(180, 'e') + std::to_string(i)}},
                 nullptr, std::nullopt);
  // These 200 failures push the earlier events out of the list. The snapshot shows 120 of them,
  // and 20 of those keep their reason.
  s = stats.snapshot(nullptr);
  int with_reason = 0;
  for (const auto& e : s["recent"]) with_reason += e.contains("reason");
  EXPECT_EQ(with_reason, 20);
  // 180 letters and three digits stay under the limit, so the newest reason arrives whole.
  EXPECT_EQ(s["recent"].back()["reason"], std::string(180, 'e') + "199");
}

TEST(Dashboard, stream_pushes_a_snapshot_when_a_request_is_recorded) {
  httplib::Server server;
  AppContext context;
  context.clock = std::make_shared<FakeClock>();
  context.recent_requests = std::make_shared<RecentRequests>();
  // A request counts as signed in only with this header, so one server can serve both kinds of
  // caller.
  context.signed_in_user = [](const httplib::Request& req) -> std::optional<std::string> {
    if (req.get_header_value("X-Test-User").empty()) return std::nullopt;
    return "alice";
  };
  register_dashboard_routes(server, context);
  server::BackgroundServer background(server);
  ASSERT_GT(background.start(), 0);

  httplib::Client anonymous("127.0.0.1", background.port());
  for (const char* path : {"/api/dashboard/stats", "/api/dashboard/stream"}) {
    auto res = anonymous.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 401) << path;
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> events;
  std::atomic<bool> done{false};
  // Get returns only when the stream ends, so it needs a thread of its own.
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", background.port());
    std::string buffer;
    client.Get("/api/dashboard/stream", httplib::Headers{{"X-Test-User", "1"}},
               [&](const httplib::Response& res) {
                 EXPECT_EQ(res.get_header_value("Content-Type"), "text/event-stream");
                 return true;
               },
               [&](const char* data, size_t n) {
                 buffer.append(data, n);
                 // A chunk may hold part of an event or several, so only text up to a blank line
                 // is taken and the rest waits in the buffer.
                 for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                   std::string event = buffer.substr(0, end);
                   buffer.erase(0, end + 2);
                   // The data line is searched for because an event line comes before it, and in
                   // the first event a retry line too.
                   auto at = event.find("data: ");
                   if (at == std::string::npos) continue;
                   std::lock_guard lock(m);
                   events.push_back(Json::parse(event.substr(at + 6)));
                   cv.notify_all();
                 }
                 // Looked at only when data arrives, so ending the reader takes one more event.
                 return !done.load();
               });
  });
  auto wait_for = [&](auto predicate) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return predicate(); });
  };
  ASSERT_TRUE(wait_for([&] { return !events.empty(); }));
  // Nothing has been appended yet, so this is the snapshot sent on opening.
  EXPECT_EQ(events[0]["requests"], 0);
  size_t seen = events.size();
  context.recent_requests->append({{"node_id", "n-1"}, {"status", "success"}});
  // The one-second beat can add events that still show 0 requests, so a larger number of events is
  // not enough by itself.
  ASSERT_TRUE(wait_for([&] { return events.size() > seen && events.back()["requests"] == 1; }));
  EXPECT_EQ(events.back()["nodes"][0]["node_id"], "n-1");
  // Set before the append, so that the event which the append causes already finds it true.
  done = true;
  context.recent_requests->append({{"node_id", "n-1"}, {"status", "success"}});  // wakes the stream to end
  // The thread uses the lock, the list and the flag above, so it must end before they go out of
  // scope.
  reader.join();
  background.stop();
}

// A page of another origin (another port of 127.0.0.1 included) cannot hold
// the figures open with the user's cookie; a stream nobody reads is closed
// once its unread bytes pass the bound, which frees its slot.
TEST(Dashboard, streams_open_from_the_own_origin_only_and_close_when_unread) {
  server::Server server;
  server::tune(server);
  AppContext context;
  context.recent_requests = std::make_shared<RecentRequests>();
  // Everyone is signed in, so the Origin alone decides the status.
  context.signed_in_user = [](const httplib::Request&) -> std::optional<std::string> { return "alice"; };
  register_dashboard_routes(server, context);
  server::BackgroundServer background(server);
  const int port = background.start();
  ASSERT_GT(port, 0);
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string origin;  // empty: none sent
    int status;
  };
  for (const Case& c : std::vector<Case>{{"", 200},
                                         {own, 200},
                                         {"HTTP://127.0.0.1:" + std::to_string(port), 200},
                                         {"http://127.0.0.1:" + std::to_string(port + 1), 403},
                                         {"http://localhost:" + std::to_string(port), 403},
                                         {"null", 403}}) {
    SCOPED_TRACE(c.origin);
    httplib::Client client("127.0.0.1", port);
    httplib::Headers headers;
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    // Stays 0 if no answer comes, which matches none of the expected values.
    int status = 0;
    client.Get("/api/dashboard/stream", headers,
               [&](const httplib::Response& res) {
                 status = res.status;
                 return res.status != 200;  // an open stream is enough
               },
               [](const char*, size_t) { return false; });
    EXPECT_EQ(status, c.status);
  }

  // In place before the stream stalls, so the warning cannot be missed.
  log::Capture capture;
  // A bare socket, because an HTTP client would read the answer and the unread bytes would not
  // pile up.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, since the receive window is agreed on during the handshake.
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // the window fills at once
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Sends no Origin, so the request passes as one that is not cross-origin.
  const std::string request = "GET /api/dashboard/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  const std::string padding(200, 'p');
  // Bounds the loop, so a stream that stays open fails the test and does not hang it. The real
  // clock is in use here, so events leave at least 300 ms apart.
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool closed = false;
  for (int i = 0; !closed && std::chrono::steady_clock::now() < until; ++i) {
    // At 201 bytes the ID is past kMaxNamedIdBytes, so all these records share the "(other)" row.
    // The snapshot grows through its events, up to 120 of them.
    context.recent_requests->append({{"node_id", "n" + padding}, {"status", "success"}});  // a change to send
    std::this_thread::sleep_for(5ms);
    // The warning is written just before the provider returns false, so it serves as the sign that
    // the stream was closed.
    closed = capture.contains("Closed a dashboard stream whose page left");
  }
  EXPECT_TRUE(closed) << "a stream nobody reads keeps its slot";
  ::close(fd);
  background.stop();
}

}  // namespace
}  // namespace vt
