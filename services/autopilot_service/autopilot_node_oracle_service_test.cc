/*
 * Exercises the oracle over local HTTP, with a simulator in the cloud's role and FakePod in the
 * pod host's, so most checks look at requests as they arrived. The fixture seeds nodes and pods,
 * points the orchestrator at the simulator and empties the process-wide pod list before each test.
 * Path choice and answer parsing are tested directly on the static functions, without servers.
 * Failures are compared as text through failure_of, which puts the kind of exception in front of
 * its message. The time-limit test replaces the HTTP client and reads the limits from the requests
 * it is given.
 */
#include "services/autopilot_service/autopilot_node_oracle_service.h"

#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "config/autopilot_config.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/autopilot_service/orchestrator_service.h"
#include "sim/platform_sim.h"
#include "sim/sim_supabase.h"
#include "tests/test_support.h"

namespace vt {
namespace {
// A stand-in pod node host whose extended route answers as told.
struct FakePod {
  // Must be declared before runner, which is built from a reference to it.
  httplib::Server server;
  server::BackgroundServer runner{server};
  int status = 202;
  std::string body = R"({"status": "accepted", "message": "Task accepted"})";
  std::vector<Json> received;
  std::vector<std::string> request_ids;
  // Held by the handler while it records a request and reads the answer. The tests look at the
  // records after the question that filled them has returned.
  std::mutex mutex;
  FakePod() {
    server.Post("/api/node/use_node/extended", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      // Parsing without exceptions: a body that is not JSON is recorded as a discarded value and
      // does not throw inside the server's handler.
      received.push_back(Json::parse(req.body, nullptr, false));
      request_ids.push_back(req.get_header_value("X-Request-ID"));
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Started last, when the route is already registered.
    runner.start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(runner.port()); }
  // Under the lock: the server's threads read the answer while they serve.
  void answer(int new_status, std::string new_body) {
    std::lock_guard lock(mutex);
    status = new_status;
    body = std::move(new_body);
  }
};

class NodeOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache outlives the fixture, so a list kept by one test could otherwise answer in the
    // next with the URL of a pod host that is gone.
    AutopilotNodeOracleService::forget_pod_lists_for_testing();
    // pod-1 and the numeric pod 7 lead to the same FakePod, so either ID can be checked against
    // one record. pod-0 points to port 1, where the connection is expected to be refused.
    Json seed = {
        {"node_instances",
         {{{"node_instance_id", "n-direct"}, {"person_id", "p-1"}, {"node_name", "Helper"}, {"node_ref_id", "ref-d"}},
          {{"node_instance_id", "n-pod"}, {"person_id", "p-1"}, {"node_name", "Pod node"}, {"node_ref_id", "ref-p"},
           {"server_pod_id", "pod-1"}},
          {{"node_instance_id", "n-pod7"}, {"person_id", "p-1"}, {"node_name", "Numbered"}, {"node_ref_id", "ref-7"},
           {"server_pod_id", 7}}}},
        {"server_pods", {{{"pod_id", "pod-0"}, {"pod_url", "http://127.0.0.1:1"}},
                         {{"pod_id", "pod-1"}, {"pod_url", pod.url()}},
                         {{"pod_id", 7}, {"pod_url", pod.url()}}}}};
    sim = std::make_unique<sim::PlatformSim>(seed);
    ASSERT_TRUE(sim->start());
    // Set before the orchestrator is built below; its requests must carry this token and go to the
    // simulator's address.
    env.set("BREVANE_TOKEN", "tok-1").set("BREVANE_DEFAULT_BASE_URL", sim->url(sim::kBrevanePrefix));
    saved_person = AutopilotConfig::PERSON_ID;
    // The spaces are deliberate: the pod's body is expected to hold " p-1 " unchanged, so trimming
    // on the way would show up.
    AutopilotConfig::PERSON_ID = " p-1 ";
    orchestrator = std::make_unique<OrchestratorService>();
    orchestrator->_current_session_id = "session_1234abcd";
  }
  // PERSON_ID is shared by the whole process, so the old value has to be put back for later tests.
  void TearDown() override { AutopilotConfig::PERSON_ID = saved_person; }

  // The body of the last oracle session request, as the simulator stored it.
  Json last_session_body() {
    // Needs at least one stored session, so call it only after a question on the direct route.
    return sim->with_data([](Json& d) { return d["node_oracle_sessions"].back(); });
  }

  // Builds a new oracle for each question; a kept pod list still carries over, since it belongs to
  // the process. The task ID is fixed and the event ID absent, which is why pod bodies are
  // expected with "t-1" and null.
  std::string ask(const std::optional<std::string>& pod_id, const std::string& node = "n-direct") {
    AutopilotNodeOracleService oracle(*orchestrator);
    return oracle.handle_request(node, "What is up?", pod_id, std::string("t-1"), std::nullopt);
  }

  // Declared first, so the pod host is already running when SetUp puts its URL into the seed, and
  // it is destroyed after the simulator and the orchestrator.
  FakePod pod;
  std::unique_ptr<sim::PlatformSim> sim;
  env::ScopedEnv env;
  std::string saved_person;
  std::unique_ptr<OrchestratorService> orchestrator;
};

// Only the exact lower-case word stands for no pod, so "NULL" is expected to take the pod path.
TEST(NodeOraclePathChoice, PodPathOnlyForARealPodId) {
  struct Case {
    std::optional<std::string> id;
    bool pod;
  } cases[] = {{std::nullopt, false}, {"null", false}, {"", false}, {"   ", false},
               {" null ", false},     {"pod-1", true}, {" pod-1 ", true}, {"NULL", true}};
  for (const auto& c : cases)
    EXPECT_EQ(AutopilotNodeOracleService::takes_pod_path(c.id), c.pod) << (c.id ? "'" + *c.id + "'" : "nullopt");
}

// The same object appears in both modes: {"result": "done", "x": 1} gives "done" for a pod and the
// whole object for a direct answer. Other rows fix the text forms: é is escaped inside an object,
// true becomes True, and strings within an array get single quotes.
TEST(NodeOracleParse, BothModes) {
  struct Case {
    std::string body;
    bool pod;
    std::string expected;
  } cases[] = {
      {R"({"result": "done", "x": 1})", true, "done"},
      {R"({"result": {"a": [1, "é"]}})", true, R"({"a": [1, "\u00e9"]})"},
      {R"({"result":"done","x":1})", false, R"({"result": "done", "x": 1})"},
      {R"({"status":"accepted","message":"ok"})", true, R"({"status": "accepted", "message": "ok"})"},
      {R"("plain text")", false, "plain text"},
      {R"([1,2])", false, "[1, 2]"},
      {"42", true, "42"},
      {R"({"result": true})", true, "True"},
      {"null", false, "None"},
      {R"({"result": [1, "a", null, {"k": false}]})", true, "[1, 'a', None, {'k': False}]"},
  };
  for (const auto& c : cases) {
    http::Response r;
    r.status = 200;
    r.body = c.body;
    EXPECT_EQ(AutopilotNodeOracleService::_parse_response(r, c.pod), c.expected) << c.body;
  }
  http::Response bad;
  bad.status = 200;
  bad.body = "<html>";
  try {
    AutopilotNodeOracleService::_parse_response(bad, false);
    FAIL() << "no exception";
  } catch (const NodeOracleRuntimeError& e) {
    // rfind with position 0 is a starts-with test. Only the prefix is fixed, because the rest is
    // the JSON parser's own wording.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON response: ", 0), 0u) << e.what();
  }
}

TEST_F(NodeOracleTest, DirectRequestCarriesSessionAndImageOnlyWhenLastMessageHasOne) {
  // Both values must lead to the direct route although a pod ID is present.
  for (const char* pod_id : {"null", "  "}) {
    // Requests of the previous round are dropped, so that exactly one is expected in each.
    sim->clear_requests();
    // The image sits in the earlier message and the last has none. Comparing the whole body below
    // proves that base64_image is left out, not sent as null.
    orchestrator->_current_messages = {{"user", "look", std::string("aW1n")}, {"user", "again", std::nullopt}};
    std::string answer = ask(std::string(pod_id));
    EXPECT_NE(answer.find("\"response\": \"Answer of Helper to: What is up?\""), std::string::npos) << answer;
    auto sent = sim->requests_to(std::string(sim::kBrevanePrefix) + "/node-oracle/dan-node-instance/sessions");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "tok-1");
    EXPECT_EQ(last_session_body(),
              Json::parse(R"({"node_chat_session_id":"session_1234abcd","dan_node_instance_id":"n-direct",
                              "prompt":"What is up?"})"));
  }

  log::Capture capture;
  // Now the last message has an image and the session ID is empty, so the body must gain
  // base64_image and carry null for the session.
  orchestrator->_current_messages.push_back({"user", "see", std::string("aW1n")});
  orchestrator->_current_session_id.clear();
  ask(std::nullopt);
  EXPECT_EQ(last_session_body(),
            Json::parse(R"({"node_chat_session_id":null,"dan_node_instance_id":"n-direct","prompt":"What is up?",
                            "base64_image":"aW1n"})"));
  EXPECT_TRUE(capture.has(spdlog::level::info, "Including image in node_oracle request"));
}

TEST_F(NodeOracleTest, PodRequestGoesToThePodWithoutImage) {
  orchestrator->_current_messages = {{"user", "see", std::string("aW1n")}};
  std::string answer = ask(std::string("pod-1"), "n-pod");
  EXPECT_EQ(answer, R"({"status": "accepted", "message": "Task accepted"})");
  ASSERT_EQ(pod.received.size(), 1u);
  // Compared as dumped text, so the order of the members counts as well as their values.
  EXPECT_EQ(pod.received[0].dump(),
            Json::parse(R"({"node_referenced_id":"ref-p","prompt":"What is up?","person_id":" p-1 ",
                            "task_id":"t-1","event_id":null})").dump());
  // The cloud serves the look-ups only; its oracle endpoint must not be asked as well.
  EXPECT_TRUE(sim->requests_to(std::string(sim::kBrevanePrefix) + "/node-oracle/").empty());

  // With a result member present the answer is that member alone, and status is dropped.
  pod.answer(202, R"({"result": "the answer", "status": "success"})");
  EXPECT_EQ(ask(std::string("pod-1"), "n-pod"), "the answer");
}

// The platform numbers its pods: a node record's server_pod_id 7 names the
// pod whose pod_id is 7, through the orchestrator's tool as well.
TEST_F(NodeOracleTest, NumericPodIdFindsItsPod) {
  EXPECT_EQ(ask(std::string("7"), "n-pod7"), R"({"status": "accepted", "message": "Task accepted"})");
  // Only the node ID is given here, so reaching the pod shows that the number 7 was taken from the
  // node record and matched.
  EXPECT_EQ(node_oracle("n-pod7", "And now?"), R"({"status": "accepted", "message": "Task accepted"})");
  ASSERT_EQ(pod.received.size(), 2u);
  EXPECT_EQ(pod.received[1]["node_referenced_id"], "ref-7");
  EXPECT_EQ(pod.received[1]["prompt"], "And now?");
}

// The handlers run from specific to general: std::exception placed first would swallow the two
// oracle types. A plain OrchestratorError ends up as "other", and a call that does not throw
// yields a text that matches no expected failure.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const NodeOracleValidationError& e) {
    return std::string("validation: ") + e.what();
  } catch (const NodeOracleRuntimeError& e) {
    return std::string("runtime: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no failure";
}

// The pod list is fetched once for a while, not per question; a pod it does
// not hold sends the next question to the cloud at once. Each question
// carries its own request ID to the pod.
TEST_F(NodeOracleTest, PodListIsKeptBrieflyAndEachPodRequestHasItsOwnId) {
  // Time moves only through advance, so expiry is tested without sleeping.
  auto clock = std::make_shared<FakeClock>();
  OrchestratorService o(nullptr, clock);
  AutopilotNodeOracleService oracle(o);
  const std::string list = std::string(sim::kBrevanePrefix) + "/node-server-pod/";
  auto ask_pod = [&](const std::string& pod_id) {
    return oracle.handle_request("n-pod", "q", pod_id, std::nullopt, std::nullopt);
  };
  ask_pod("pod-1");
  // A different pod, but the first fetch kept the whole list, so the count stays at one.
  ask_pod("7");
  EXPECT_EQ(sim->requests_to(list, "GET").size(), 1u);
  // Exactly the time limit, not a moment more: an age of 30 seconds must already count as expired.
  clock->advance(AutopilotNodeOracleService::kPodListTtl);
  ask_pod("pod-1");
  EXPECT_EQ(sim->requests_to(list, "GET").size(), 2u);
  // A pod added since: found by a fresh fetch, not refused from the kept list.
  sim->with_data([&](Json& d) {
    d["server_pods"].push_back({{"pod_id", "pod-new"}, {"pod_url", pod.url()}});
    return 0;
  });
  // The list fetched just before is still fresh but lacks this pod, so the miss alone causes the
  // third fetch.
  ask_pod("pod-new");
  EXPECT_EQ(sim->requests_to(list, "GET").size(), 3u);

  // One request for each of the four questions: pod-1, 7, pod-1 again and pod-new. The set keeps
  // its size of four only if no two IDs are equal.
  ASSERT_EQ(pod.request_ids.size(), 4u);
  std::set<std::string> ids(pod.request_ids.begin(), pod.request_ids.end());
  EXPECT_EQ(ids.size(), 4u);
  for (const auto& id : ids) EXPECT_EQ(id.size(), 32u) << id;
}

TEST_F(NodeOracleTest, FailuresAreToldApart) {
  const std::string brevane = sim::kBrevanePrefix;
  // A pod that matches nothing fails as validation even when the node fetch succeeds.
  EXPECT_EQ(failure_of([&] { ask(std::string("pod-9"), "n-pod"); }), "validation: No pod found with ID pod-9");
  // Both fetches fail: the pod list's failure is reported.
  AutopilotNodeOracleService::forget_pod_lists_for_testing();
  // The failed search for pod-9 left its list in the cache. Without emptying it first, pod-1 would
  // be found there and the injected 503 would not be met.
  sim->inject({"GET", brevane + "/node-server-pod/", 503});
  sim->inject({"GET", brevane + "/dan-node-instance/", 500});
  EXPECT_EQ(failure_of([&] { ask(std::string("pod-1"), "n-pod"); }),
            "runtime: Failed to fetch pod information: 503");
  // The injected failures are used up by the previous question: the pod list now loads, and the
  // unknown node gets the simulator's own 404.
  EXPECT_EQ(failure_of([&] { ask(std::string("pod-1"), "n-unknown"); }),
            "runtime: Failed to fetch node details: 404");

  log::Capture capture;
  sim->inject({"POST", brevane + "/node-oracle/", 500, "boom"});
  EXPECT_EQ(failure_of([&] { ask(std::nullopt); }),
            "runtime: Failed to get response from NODE_ORACLE: API request failed with status 500: boom");
  EXPECT_TRUE(capture.has(spdlog::level::err, "API request failed with status 500: boom"));
  // The pod's failure reads the same as the cloud's above, since both routes share one status
  // check.
  pod.answer(500, "pod down");
  EXPECT_EQ(failure_of([&] { ask(std::string("pod-1"), "n-pod"); }),
            "runtime: Failed to get response from NODE_ORACLE: API request failed with status 500: pod down");
  // Status 200 passes the status check, so this failure has to come from the parser.
  sim->inject({"POST", brevane + "/node-oracle/", 200, "not json", "text/plain"});
  EXPECT_EQ(failure_of([&] { ask(std::nullopt); }).rfind("runtime: Invalid JSON response: ", 0), 0u);
  // No answer at all (a refused connection) is neither kind.
  EXPECT_EQ(failure_of([&] { ask(std::string("pod-0"), "n-pod"); }).rfind("other: ", 0), 0u);
  // A pod answer past its limit is the call's own failure, as a time-out is.
  pod.answer(202, std::string(http::kPodAnswerLimit + 1, ' '));
  // The body is one byte over: 4194305 against 4194304. The limit strikes before status or content
  // is looked at, so the failure is neither a validation nor a runtime error.
  EXPECT_EQ(failure_of([&] { ask(std::string("pod-1"), "n-pod"); }),
            "other: Request to " + pod.url() +
                "/api/node/use_node/extended failed: the answer is larger than the limit of 4194304 bytes");
}

// A node ID (the model's choice) or a node reference (the cloud's record) is
// one path segment: it can neither climb to another route with the person's
// token nor add a query.
TEST_F(NodeOracleTest, HostileIdsStayOneSegmentOfTheirRoute) {
  const std::string brevane = sim::kBrevanePrefix;
  const std::string attack = "../admin/users?all=1";
  sim->with_data([&](Json& d) {
    // This node has an ordinary ID, but its reference holds the slashes and the question mark. It
    // tests the second route, where the text comes from the record and not from the caller.
    d["node_instances"].push_back({{"node_instance_id", "n-ref"}, {"person_id", "p-1"}, {"node_ref_id", attack},
                                   {"container_host", "OpenAI"}, {"server_pod_id", "pod-1"}});
    return 0;
  });
  // The outcome of both calls is ignored, as some of these IDs name no node; what matters is where
  // the requests went.
  for (const std::string& node : {attack, std::string(".."), std::string("n-ref")}) {
    sim->clear_requests();
    (void)failure_of([&] { ask(std::string("pod-1"), node); });
    (void)failure_of([&] { orchestrator->fetch_primary_node_credentials(node); });
    for (const auto& r : sim->requests()) {
      // A question mark that was not encoded would leave "all=1" here.
      EXPECT_EQ(r.query, "") << node << ": " << r.path;
      EXPECT_FALSE(r.path.starts_with(brevane + "/admin")) << node << ": " << r.path;
      // Every request stays on a route of the cloud; a climb out would land on "/brevane/" or above.
      EXPECT_TRUE(r.path.starts_with(brevane + "/dan-node-instance/") ||
                  r.path.starts_with(brevane + "/node-secure-credentials/node/") ||
                  r.path == brevane + "/node-server-pod/")
          << node << ": " << r.path;
    }
    // Two per round: one from the oracle's node look-up and one from the credentials call. The
    // path is matched against the raw ID, so the whole text must have arrived as the node's name.
    EXPECT_EQ(sim->requests_to(brevane + "/dan-node-instance/" + node, "GET").size(), 2u) << node;
  }
  // The record was cleared at the start of each round, so this sees only the last one, n-ref,
  // whose reference is the text with the slashes.
  EXPECT_EQ(sim->requests_to(brevane + "/node-secure-credentials/node/" + attack, "GET").size(), 1u);
}

TEST_F(NodeOracleTest, DirectRequestGivesUpAfterItsTimeLimit) {
  // A fake HTTP client that records the limits asked for and times out. The
  // oracle's two look-ups of a pod request run in parallel: the record is locked.
  struct Recorder : http::Client {
    std::mutex mutex;
    std::vector<std::pair<std::string, long long>> seen;  // guarded by mutex
    http::Response send(const http::Request& r) override {
      {
        std::lock_guard lock(mutex);
        seen.emplace_back(r.url, r.timeout.count());
      }
      // The error kind is set and no status: this is how a request without an answer looks, and it
      // must surface as "other".
      http::Response out;
      out.error = http::ErrorKind::kTimeout;
      out.error_message = "timed out";
      return out;
    }
  };
  auto recorder = std::make_shared<Recorder>();
  OrchestratorService o(recorder);
  AutopilotNodeOracleService oracle(o);
  EXPECT_EQ(failure_of([&] { oracle.handle_request("n", "q", std::nullopt, std::nullopt, std::nullopt); })
                .rfind("other: ", 0),
            0u);
  EXPECT_EQ(failure_of([&] { oracle.handle_request("n", "q", std::string("pod"), std::nullopt, std::nullopt); })
                .rfind("other: ", 0),
            0u);
  // One direct request and two look-ups. The pod itself is not asked, because its look-up already
  // failed.
  ASSERT_EQ(recorder->seen.size(), 3u);
  // The recorded counts are milliseconds: 30 seconds for the question, 10 for each look-up. The
  // two look-ups may arrive in either order, which does not matter as their limits are equal.
  EXPECT_EQ(recorder->seen[0].second, 30000);
  EXPECT_EQ(recorder->seen[1].second, 10000);
  EXPECT_EQ(recorder->seen[2].second, 10000);
}

}  // namespace
}  // namespace vt
