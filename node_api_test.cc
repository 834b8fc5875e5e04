/*
 * Runs the node routes, for the most part through a real HTTP server on a loopback port, with a
 * simulator standing in for the model service and the state store. The fixture fills an AppContext
 * with runners, a note writer and a small background pool that a test can steer; a test posts a
 * request, lets the pool go idle, then reads the notes, the ring of recent requests and the
 * captured log. A test that needs tasks to stay busy points gate_ at a shared future and opens it
 * later. The journal tests build bare contexts over one data folder to imitate restarts, and the
 * last tests call NodeApi and whole_number_id without a socket.
 */
#include "node_api.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_context.h"
#include "node_manager.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/log_sanitize.h"
#include "services/node_service/accepted_requests.h"
#include "services/node_service/background_pool.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"
#include "sim/platform_sim.h"
#include "sim/sim_models.h"
#include "sim/sim_supabase.h"
#include "tests/test_support.h"

namespace vt {
namespace {
using namespace std::chrono_literals;

// One call of the note writer. The IDs stay Json because the type is part of what is checked: an
// in-progress note carries "42" as the client sent it, a result note the number 42, and the two do
// not compare equal.
struct Note {
  Json event_id;
  std::string note;
  Json task_id;
  Json person_id;
};

// A running server over a context made for the test. Runner and note writer lambdas capture `this`
// and are called from server or pool threads, so the pool has to be shut down before the fixture's
// members go away.
class NodeApiTest : public ::testing::Test {
 protected:
  // The order matters: the simulator has to run before its URLs exist, the environment is set
  // before the model and the store client can look at it, and the collaborators are in the context
  // before the routes are registered on it.
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    env_.set("OPENAI_BASE_URL", sim_.url(sim::kOpenAIPrefix) + "/v1").set("OPENAI_API_KEY", "sk-test");
    // A PERSON_ID inherited from the shell would reach the browser runner as the signed-in person;
    // the test that wants one sets it itself.
    env_.unset("PERSON_ID");
    ctx_.recent_requests = std::make_shared<RecentRequests>();
    ctx_.http = http::default_client();
    // The primary node gets no tool runners of its own; the NodeService below holds them. If the
    // model cannot be made, value_or leaves a null model instead of ending the setup.
    ctx_.primary_node = std::make_shared<PrimaryNode>(make_openai_model("gpt-4o", 0.7, "sk-test").value_or(nullptr),
                                                     NodeRunners{});
    NodeRunners runners;
    runners.mcp = [this](const std::string& task) -> NodeResult {
      // With gate_ null the runner answers at once. Otherwise the worker blocks here until the
      // test sets its promise; one set_value lets go every worker waiting and any task that comes
      // after.
      if (auto* gate = gate_.load()) gate->wait();
      return "mcp did " + task;
    };
    runners.browser = [this](const std::optional<std::string>& person, const std::string& task) -> NodeResult {
      std::lock_guard lock(mutex_);
      browser_people_.push_back(person.value_or("<none>"));
      return "browsed " + task;
    };
    // The service takes the primary node as a bare pointer, so the shared_ptr in ctx_ is what
    // keeps that node alive for it.
    ctx_.node_service = std::make_shared<NodeService>(ctx_.recent_requests, ctx_.primary_node.get(), runners);
    // With the store in use, create_node_note stays unset, so notes go by the context's default
    // writer to the simulator's tables. Without it, the lambda below collects them in memory and
    // reports each one as written.
    if (use_store_) {
      env_.set("SUPABASE_URL", sim_.url(sim::kSupabasePrefix)).set("SUPABASE_ANON_KEY", sim::kSupabaseSimApiKey);
    } else {
      ctx_.create_node_note = [this](const Json& event_id, const std::string& note, const Json& task_id,
                                   const Json& person_id) {
      std::lock_guard lock(mutex_);
      notes_.push_back({event_id, note, task_id, person_id});
      return true;
    };
    }
    // Two workers and four waiting places. The burst test's bounds (4 to 6 accepted) and the stop
    // test's split (2 running, 3 queued) are worked out from these numbers, so a change here
    // changes them too.
    ctx_.node_tasks = std::make_shared<BackgroundPool>(2, 4, "node_api");
    server::tune(server_);
    register_node_api_routes(server_, ctx_);
    runner_ = std::make_unique<server::BackgroundServer>(server_);
    int port = runner_->start();
    ASSERT_GT(port, 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  }

  // The server stops first, so no route can hand a task to a pool that is shutting down. The
  // shutdown then ends the workers while notes_ and mutex_, which they write through, still exist.
  void TearDown() override {
    runner_->stop();
    ctx_.node_tasks->shutdown();
  }

  httplib::Result post(const std::string& path, const Json& body) {
    return client_->Post(path.c_str(), body.dump(), "application/json");
  }

  static Json body_of(const httplib::Result& r) { return Json::parse(r->body); }

  // Returns a copy made under the lock, so a test can look through it while workers are still
  // adding notes.
  std::vector<Note> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

  // SetUp reads this once, so it has to be set in a subclass's constructor; setting it in a test
  // body comes too late.
  bool use_store_ = false;  // notes through the state store client into the simulator
  sim::PlatformSim sim_;
  env::ScopedEnv env_;
  AppContext ctx_;
  server::Server server_;
  std::unique_ptr<server::BackgroundServer> runner_;
  std::unique_ptr<httplib::Client> client_;
  // Atomic: the test sets it, then reaches the workers through a socket,
  // which a thread checker cannot see as ordering.
  std::atomic<std::shared_future<void>*> gate_{nullptr};
  std::mutex mutex_;
  std::vector<Note> notes_;               // guarded by mutex_
  std::vector<std::string> browser_people_;  // guarded by mutex_
};

TEST_F(NodeApiTest, status_and_recent_requests) {
  auto r = client_->Get("/api/node/recent-requests");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r), Json::parse(R"({"requests": []})"));

  r = client_->Get("/api/node/status");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r)["status"], "operational");
  EXPECT_EQ(body_of(r)["nodes"], Json::array({"default"}));
}

// Two kinds of refusal are told apart. A body that parses but lacks what the route needs gets a
// bare 400 message; a wrong Content-Type, broken JSON or a value of the wrong type gets a 500 with
// the route's own prefix. "0" is valid JSON, yet counts as no data just as "{}" does.
TEST_F(NodeApiTest, request_errors_answer_400_or_500_with_the_routes_messages) {
  struct Case {
    std::string path;
    std::string body;
    std::string content_type;
    int status;
    std::string message;
  };
  const std::string json_type = "application/json";
  const std::vector<Case> cases = {
      {"/api/node/process", "{}", json_type, 400, "No request data provided"},
      {"/api/node/process", "0", json_type, 400, "No request data provided"},
      {"/api/node/process", "{\"user_prompt\":\"x\"}", "text/plain", 500,
       "Error processing request: the request body must be sent with the Content-Type application/json"},
      {"/api/node/process", "{oops", json_type, 500, "Error processing request: the request body is not valid JSON"},
      {"/api/node/register", "{\"model_name\":\"m\"}", json_type, 400, "Node ID is required"},
      {"/api/node/register", "[]", json_type, 400, "Node ID is required"},
      {"/api/node/register", "{\"node_id\":\"n\",\"temperature\":\"hot\"}", json_type, 500,
       "Error registering node: temperature must be a number"},
      {"/api/node/use_node", "{\"prompt\":\"p\"}", json_type, 400, "Node ID and prompt are required"},
      {"/api/node/use_node", "", json_type, 500, "Error using node: the request body is not valid JSON"},
      {"/api/node/use_node/extended", "{\"node_referenced_id\":\"n\"}", json_type, 400,
       "Node ID and prompt are required"},
      {"/api/node/use_node/extended", "x", "text/plain", 500,
       "Error initiating extended node service call: the request body must be sent with the Content-Type "
       "application/json"},
  };
  // One capture spans the whole table; the messages differ by route prefix or reason, and only the
  // 500 answers are looked up in it.
  log::Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = client_->Post(c.path.c_str(), c.body, c.content_type.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(body_of(r), (Json{{"status", "error"}, {"message", c.message}}));
    if (c.status == 500) {
      EXPECT_TRUE(capture.has(spdlog::level::err, c.message));
    }
  }
  // Each of these requests was turned down before any node saw it, so none may show up in the
  // ring.
  EXPECT_EQ(ctx_.recent_requests->size(), 0u);
}

// A missing user prompt is the node's error, not the route's: the answer is HTTP 200 with
// "status": "error" in the body, and the failed call is recorded like a successful one. A client
// therefore has to read the body's status as well.
TEST_F(NodeApiTest, process_answers_the_primary_nodes_record_and_records_it) {
  auto r = post("/api/node/process", {{"system_prompt", "s"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r), (Json{{"status", "error"}, {"message", "User prompt is required"}}));
  auto rec = ctx_.recent_requests->copy().back();
  EXPECT_EQ(rec["node_id"], "default");
  EXPECT_EQ(rec["status"], "error");
  EXPECT_EQ(rec["request_type"], "Text Generation");

  // Scripted before the post, because process calls the model while the client waits for the
  // answer.
  sim::set_model_script(sim_, "openai", {sim::text_reply("hello there")});
  r = post("/api/node/process", {{"user_prompt", "hi"}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r)["response"], "hello there");
  EXPECT_EQ(ctx_.recent_requests->copy().back()["status"], "success");
}

// Registration is judged by its effect: the next process call for n7 has to reach the model
// service with the registered model name and temperature. The body carries no key, so the
// Authorization header shows the one SetUp put in OPENAI_API_KEY.
TEST_F(NodeApiTest, register_makes_an_openai_model_from_the_environment_key) {
  auto r = post("/api/node/register", {{"node_id", "n7"}, {"model_name", "gpt-4o-mini"}, {"temperature", 0.1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r), (Json{{"status", "success"}, {"message", "Node n7 registered successfully"}}));
  EXPECT_EQ(body_of(client_->Get("/api/node/status"))["nodes"], Json::array({"default", "n7"}));

  sim::set_model_script(sim_, "openai", {sim::text_reply("n7 here")});
  r = post("/api/node/process", {{"node_id", "n7"}, {"user_prompt", "hi"}});
  EXPECT_EQ(body_of(r)["node_id"], "n7");
  auto sent = sim::model_requests(sim_, "openai").back();
  EXPECT_EQ(sent.json()["model"], "gpt-4o-mini");
  EXPECT_EQ(sent.json()["temperature"], 0.1);
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test");
}

TEST_F(NodeApiTest, use_node_waits_for_the_dispatch_with_the_signed_in_person) {
  // Set after the routes were registered and still expected to count, so the person is looked up
  // per request and not fixed at registration.
  env_.set("PERSON_ID", "person-5");
  auto r = post("/api/node/use_node", {{"node_referenced_id", NodeService::BROWSER_NODE_ID}, {"prompt", "look"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r)["result"], "browsed look");
  EXPECT_EQ(browser_people_, std::vector<std::string>{"person-5"});

  // An empty prompt passes the presence test; the dispatch answers the error.
  r = post("/api/node/use_node", {{"node_referenced_id", "x"}, {"prompt", ""}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r)["message"], "User prompt is required");
}

TEST_F(NodeApiTest, extended_answers_202_before_the_node_finishes_then_writes_both_notes) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // gate_ now points at a local. The pool must be idle before this test returns, or a worker could
  // wait on a future that is gone; release and wait_idle below see to that.
  gate_ = &gate;
  log::Capture capture;
  auto r = post("/api/node/use_node/extended", {{"node_referenced_id", NodeService::MCP_NODE_ID},
                                                {"prompt", "list files"},
                                                {"person_id", "p-1"},
                                                {"task_id", "7"},
                                                {"event_id", "42"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  // Compares the raw text, not parsed JSON, so the order of the keys counts too, and the IDs must
  // come back as the texts "7" and "42" that were sent.
  EXPECT_EQ(r->body, Json({{"status", "success"},
                                             {"message", kExtendedAcceptedMessage},
                                             {"node_id", NodeService::MCP_NODE_ID},
                                             {"person_id", "p-1"},
                                             {"task_id", "7"},
                                             {"event_id", "42"}})
                         .dump());
  // The leading line break, the indents and the trailing blanks belong to the message as clients
  // receive it, so tidying the constant would change the answer.
  EXPECT_EQ(std::string(kExtendedAcceptedMessage),
            "\n        Your request has been sent to the node agent.\n        A note will be created once the node "
            "agent has completed the task. \n        This note will contain the results and status of the task.\n"
            "        ");
  EXPECT_EQ(ctx_.recent_requests->size(), 0u);  // the node is still working
  release.set_value();
  ctx_.node_tasks->wait_idle();

  auto n = notes();
  ASSERT_EQ(n.size(), 2u);
  // The in-progress note passes the IDs on untouched, as text; the result note further down has
  // them converted to whole numbers, 42 and 7.
  EXPECT_EQ(n[0].event_id, "42");
  EXPECT_EQ(n[0].task_id, "7");
  EXPECT_EQ(n[0].person_id, "p-1");
  EXPECT_EQ(n[0].note,
            "Task 7 in progress. Node agent is still processing your request. A new note with the results will be "
            "created once the task is completed.");
  EXPECT_EQ(n[1].event_id, 42);
  EXPECT_EQ(n[1].task_id, 7);
  EXPECT_EQ(n[1].person_id, "p-1");
  EXPECT_EQ(n[1].note, "mcp did list files");
  EXPECT_TRUE(capture.has("✅ Created node note for event 42"));
  EXPECT_EQ(ctx_.recent_requests->copy().back()["request_type"], "MCP Task");
}

// The asker's request ID follows its request into this host's log; one that
// is not fit to log as it is gives way to an ID of our own.
TEST_F(NodeApiTest, extended_logs_the_askers_request_id) {
  // The first ID is fit to log. The others hold a blank, run to 65 characters, or stand for no
  // header at all (the empty one is not sent), and each of those must give way to 32 lowercase hex
  // digits.
  for (const std::string& sent : std::vector<std::string>{"ask-123.a_b", "has space", std::string(65, 'x'), ""}) {
    SCOPED_TRACE(sent);
    log::Capture capture;
    httplib::Headers headers;
    if (!sent.empty()) headers.emplace("x-request-id", sent);
    Json body = {{"node_referenced_id", NodeService::MCP_NODE_ID}, {"prompt", "list files"}, {"event_id", 42}};
    auto r = client_->Post("/api/node/use_node/extended", headers, body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    ctx_.node_tasks->wait_idle();
    std::string id;
    for (const auto& record : capture.records()) {
      const std::string& m = record.message;
      // The ID sits between "[request ", which is 9 characters long, and this marker, hence
      // substr(9, end - 9). The rfind with position 0 tests only whether the line starts with the
      // prefix.
      const auto end = m.find("] Accepted a background request for node ");
      if (m.rfind("[request ", 0) == 0 && end != std::string::npos) id = m.substr(9, end - 9);
    }
    if (sent == "ask-123.a_b") {
      EXPECT_EQ(id, sent);
    } else {
      EXPECT_EQ(id.size(), 32u) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    // The result is logged from a pool worker, so finding the same ID here shows that it travelled
    // with the task and did not stay with the HTTP request.
    EXPECT_TRUE(capture.has("[request " + id + "] Result note for event 42 written"));
    EXPECT_TRUE(capture.has("✅ Created node note for event 42"));  // the known line, unchanged
  }
}

// The in-progress note is written whatever the IDs look like; the result note needs an event ID
// that converts to a nonzero number and, if a task ID is given, one that converts as well. So
// {"event_id": "42", "task_id": "x"} leaves one note although the event is fine.
TEST_F(NodeApiTest, extended_converts_ids_and_skips_the_result_note_when_it_cannot) {
  struct Case {
    Json body;
    // 2 when the result note is written, 1 when only the in-progress note is.
    size_t notes;
    Json event_id;  // of the second note
    Json task_id;
    // Left empty where the test checks no log line: for a missing event ID and for event 0.
    std::string log;
  };
  // Conversions as traced here: " 9 " loses its blanks and becomes 9, and 3.7 is cut to 3, not
  // rounded to 4.
  const std::vector<Case> cases = {
      {{{"event_id", 42}}, 2, 42, nullptr, "✅ Created node note for event 42"},
      {{{"event_id", " 9 "}, {"task_id", 3.7}}, 2, 9, 3, "✅ Created node note for event 9"},
      {{{"event_id", "4a2"}, {"task_id", "7"}}, 1, nullptr, nullptr,
       "❌ Invalid event_id or task_id format: not a decimal whole number: \"4a2\""},
      {{{"event_id", "42"}, {"task_id", "x"}}, 1, nullptr, nullptr,
       "❌ Invalid event_id or task_id format: not a decimal whole number: \"x\""},
      {Json::object(), 1, nullptr, nullptr, ""},
      {{{"event_id", 0}}, 1, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    {
      // The cases share one fixture, so notes of the case before have to go. The pool is idle by
      // then, so no late note of that case can still arrive.
      std::lock_guard lock(mutex_);
      notes_.clear();
    }
    log::Capture capture;
    Json body = c.body;
    body["node_referenced_id"] = NodeService::MCP_NODE_ID;
    body["prompt"] = "p";
    auto r = post("/api/node/use_node/extended", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    ctx_.node_tasks->wait_idle();
    auto n = notes();
    ASSERT_EQ(n.size(), c.notes);
    // Without a task ID the text must close up to "Task in progress", with no gap or "null" where
    // the number would stand.
    if (!c.body.contains("task_id")) {
      EXPECT_EQ(n[0].note.rfind("Task in progress. Node agent", 0), 0u) << n[0].note;
    }
    if (c.notes == 2) {
      EXPECT_EQ(n[1].event_id, c.event_id);
      EXPECT_EQ(n[1].task_id, c.task_id);
      // Neither the body nor the environment names a person here, so the note carries null.
      EXPECT_EQ(n[1].person_id, nullptr);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(capture.has(c.log)) << capture.dump();
    }
  }
}

// The gate stays shut while eight requests arrive, so no place frees up. At most 2 running + 4
// queued = 6 are taken and at least 2 refused; only 4 are taken if neither worker has picked up a
// task before the queue fills.
TEST_F(NodeApiTest, a_burst_beyond_the_queue_is_refused_not_queued_without_bound) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  gate_ = &gate;
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = post("/api/node/use_node/extended", {{"node_referenced_id", NodeService::MCP_NODE_ID}, {"prompt", "p"}});
    ASSERT_TRUE(r);
    if (r->status == 202) ++accepted;
    if (r->status == 503) {
      ++refused;
      EXPECT_EQ(r->get_header_value("Retry-After"), "5");
      EXPECT_EQ(body_of(r)["status"], "error");
      EXPECT_EQ(body_of(r)["message"].get<std::string>().rfind(
                    "Error initiating extended node service call: the node host is busy", 0),
                0u);
    }
  }
  // Two workers hold a task each (or are about to), four wait in the queue.
  EXPECT_GE(accepted, 4);
  EXPECT_LE(accepted, 6);
  EXPECT_EQ(accepted + refused, 8);
  // The gate has to open before wait_idle: with the workers blocked on it the pool would not
  // become idle and the test would hang.
  release.set_value();
  ctx_.node_tasks->wait_idle();
}

// A few huge requests may not take the memory of a thousand small ones.
TEST_F(NodeApiTest, a_queue_past_its_byte_budget_answers_503_with_retry_after) {
  // The fixture's own server and pool are not used in this test. TearDown stops both again, so
  // stop and shutdown must bear a second call.
  ctx_.node_tasks->shutdown();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  gate_ = &gate;
  runner_->stop();
  server::Server server;
  // The copy shares the services by pointer, so gate_ still holds back the MCP runner. Only the
  // pool and the record of accepted requests are replaced, which keeps this server's requests
  // apart from the fixture's.
  AppContext ctx = ctx_;
  // One worker and 1000 places, so the number of waiting tasks cannot be the reason for a refusal
  // here; only the budget of 64 KiB can.
  ctx.node_tasks = std::make_shared<BackgroundPool>(1, 1000, "node_api", 64 * 1024);
  ctx.accepted_requests = nullptr;
  server::tune(server);
  register_node_api_routes(server, ctx);
  server::BackgroundServer runner(server);
  httplib::Client client("127.0.0.1", runner.start());
  // One prompt of 40 KiB fits into 64 KiB, two (80 KiB) do not. The second and third must be
  // refused whether or not the worker has started the first, so the bytes of a running task have
  // to count as well.
  const std::string big(40 * 1024, 'x');
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = client.Post("/api/node/use_node/extended",
                         Json{{"node_referenced_id", NodeService::MCP_NODE_ID}, {"prompt", big}}.dump(),
                         "application/json");
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
    if (r->status == 503) {
      EXPECT_EQ(r->get_header_value("Retry-After"), "5");
      EXPECT_EQ(body_of(r)["message"].get<std::string>().rfind(
                    "Error initiating extended node service call: the node host is busy: its background requests hold ", 0),
                0u)
          << r->body;
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{202, 503, 503}));
  // Small requests still fit beside the big one.
  auto small = client.Post("/api/node/use_node/extended",
                      Json{{"node_referenced_id", NodeService::MCP_NODE_ID}, {"prompt", "p"}}.dump(), "application/json");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 202);
  // Release, idle, server, pool, in this order: the tasks can end, then no new request can come
  // in, and only then do the workers go, while the locals they use still exist.
  release.set_value();
  ctx.node_tasks->wait_idle();
  runner.stop();
  ctx.node_tasks->shutdown();
}

// The final notes of each event: result notes and failure notes, not the
// in-progress ones.
std::map<long long, std::vector<std::string>> final_notes(const std::vector<Note>& notes) {
  // Each event keeps a list and not just its last text, so an event told twice shows up as two
  // entries.
  std::map<long long, std::vector<std::string>> out;
  // A note counts as in progress if it equals the text made from its own task ID. The integer test
  // guards the get<long long> below and passes over events held as text.
  for (const auto& n : notes)
    if (n.event_id.is_number_integer() && n.note != in_progress_note_text(n.task_id))
      out[n.event_id.get<long long>()].push_back(n.note);
  return out;
}

// At a stop, running tasks may finish within the grace period; the rest,
// and every queued one, get exactly one failure note; node work is refused.
class NodeApiStopTest : public NodeApiTest, public ::testing::WithParamInterface<bool> {};

// Events 1 and 2 run, 3 to 5 wait. If the gate opens after 100 ms of a 20 s grace, the two finish
// with results and 3 are dropped; if it stays shut through a grace of 100 ms, all 5 are dropped
// while 2 still run.
TEST_P(NodeApiStopTest, a_stop_drains_then_tells_every_unfinished_request_once) {
  const bool finish_in_grace = GetParam();
  {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    gate_ = &gate;
    for (int event = 1; event <= 5; ++event) {
      // Both workers must hold a task before more is posted. Otherwise the five requests could
      // meet a queue of four with neither worker started, and the last would get a 503 instead of
      // the 202 asserted below.
      if (event == 3) {
        ASSERT_TRUE(testing::eventually([&] { return ctx_.node_tasks->running() == 2; }, 10s));
      }
      auto r = post("/api/node/use_node/extended", {{"node_referenced_id", NodeService::MCP_NODE_ID},
                                                    {"prompt", "p"},
                                                    {"event_id", event},
                                                    {"task_id", 70}});
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 202);
    }
    ASSERT_TRUE(testing::eventually([&] { return ctx_.node_tasks->running() == 2; }, 10s));
    log::Capture capture;
    std::thread releaser;
    // The drain blocks this thread until the tasks end or the grace is over, so the gate has to be
    // opened from another one.
    if (finish_in_grace)
      releaser = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        release.set_value();
      });
    EXPECT_EQ(drain_node_api(ctx_, finish_in_grace ? 20s : 100ms), finish_in_grace ? 3u : 5u);
    EXPECT_TRUE(capture.contains(finish_in_grace ? "Stopping: dropped 3 background request(s) (0 running"
                                                 : "Stopping: dropped 5 background request(s) (2 running"))
        << capture.dump();
    // The server itself still runs after the drain: a client gets a proper 503, also on the route
    // that waits for its answer. Event 9 was refused, so it must not turn up among the five events
    // told below.
    auto refused = post("/api/node/use_node/extended", {{"node_referenced_id", "n"}, {"prompt", "p"}, {"event_id", 9}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "5");
    EXPECT_EQ(body_of(refused)["message"], "Error initiating extended node service call: the node host is stopping");
    auto waiting = post("/api/node/use_node", {{"node_referenced_id", "n"}, {"prompt", "p"}});
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status, 503);
    // In the other case the gate opens only now, after the drain has written the failure notes.
    // That lets the two late tasks finish and try to add a result to events already told.
    if (finish_in_grace) releaser.join();
    else release.set_value();
    // The running tasks end after their events were told: they write nothing more.
    ASSERT_TRUE(testing::eventually([&] { return ctx_.node_tasks->running() == 0; }, 10s));
    auto finals = final_notes(notes());
    ASSERT_EQ(finals.size(), 5u);
    int results = 0;
    for (const auto& [event, texts] : finals) {
      ASSERT_EQ(texts.size(), 1u) << event;
      if (texts[0] == "mcp did p") ++results;
      else EXPECT_EQ(texts[0], kStoppedNote) << event;
    }
    EXPECT_EQ(results, finish_in_grace ? 2 : 0);
    // An entry left here would be told a second time by the next start.
    EXPECT_EQ(ctx_.accepted_requests->size(), 0u);
  }
}
INSTANTIATE_TEST_SUITE_P(RunningTasks, NodeApiStopTest, ::testing::Bool(),
                         [](const auto& run) { return run.param ? "finish_within_the_grace" : "outlast_the_grace"; });

// A node host killed outright: what it had accepted is in its journal, and
// the next start writes each failure note once.
TEST(NodeApiJournal, a_killed_runs_requests_get_their_failure_notes_at_the_next_start_once) {
  testing::TempDir dir;
  const std::string journal = (dir.path() / "node_requests.sqlite3").string();
  {
    // The first run, ended by the end of this block. It leaves four requests in different states:
    // 1 is finished, 2 was accepted but not started, 3 was started, and 4 was claimed but its note
    // could not be written.
    auto run = AcceptedRequests::open(journal).value();
    EXPECT_TRUE(run->left_by_earlier_run().empty());
    auto finished = run->accept({1, 70, "p-1", "n"}).value();
    ASSERT_TRUE(run->accept({2, nullptr, nullptr, "n"}).ok());
    auto running = run->accept({3, 70, "p-1", "n"}).value();
    run->started(running);
    auto unwritten = run->accept({4, 70, "p-1", "n"}).value();
    run->started(finished);
    // claim is what gives the right to write an event's final note, so it comes before done; done
    // then takes the request off the list of what is left for the next start.
    ASSERT_TRUE(run->claim(finished));
    run->done(finished);
    ASSERT_TRUE(run->claim(unwritten));
    // The text is stored with the request, and the next start must use it in place of the usual
    // kStoppedNote.
    run->keep_for_next_start(unwritten, "The node host could not write this request's result note");
    // Killed here: nothing else runs.
  }
  std::vector<Note> written;
  std::mutex mutex;
  // Plays one start of the host on the same journal file. With a single worker, notes cannot
  // overtake each other, so the checks on written[0] and written[1] can rely on the order.
  auto start = [&](bool store_up) {
    AppContext ctx;
    ctx.accepted_requests = AcceptedRequests::open(journal).value();
    ctx.node_tasks = std::make_shared<BackgroundPool>(1, 4, "node_api");
    ctx.create_node_note = [&, store_up](const Json& event_id, const std::string& note, const Json& task_id,
                                         const Json& person_id) {
      std::lock_guard lock(mutex);
      if (store_up) written.push_back({event_id, note, task_id, person_id});
      return store_up;
    };
    // Event 3's result note had landed just before the crash.
    ctx.has_final_note = [store_up](long long event_id, const std::string&, const std::string&) {
      // Three answers are possible: true, false, and nullopt when the tables cannot be asked.
      // After nullopt the request has to stay in the journal, since nobody knows yet whether its
      // note exists.
      return store_up ? std::optional<bool>(event_id == 3) : std::nullopt;
    };
    report_earlier_run(ctx);
    ctx.node_tasks->wait_idle();
    ctx.node_tasks->shutdown();
  };
  log::Capture capture;
  start(false);  // the tables are down: the notes wait for the start after
  EXPECT_TRUE(written.empty());
  // Requests 2, 3 and 4 are still open. All three count as told, but only 2 and 4 get a note,
  // because event 3 turns out to have one; hence "3 of 3" in the log and two entries in `written`.
  start(true);
  EXPECT_TRUE(capture.contains("3 background request(s) accepted by an earlier run never finished")) << capture.dump();
  EXPECT_TRUE(capture.has("Told 3 of 3 background request(s) left by an earlier run")) << capture.dump();
  EXPECT_TRUE(capture.has("Event 3 has its final note already"));
  // A further start finds nothing left to tell, so the number of notes stays at two.
  start(true);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].event_id, 2);
  EXPECT_EQ(written[0].task_id, nullptr);
  EXPECT_EQ(written[0].note, kStoppedNote);
  EXPECT_EQ(written[1].event_id, 4);
  EXPECT_EQ(written[1].task_id, 70);
  EXPECT_EQ(written[1].person_id, "p-1");
  EXPECT_EQ(written[1].note, "The node host could not write this request's result note");
}

// Node hosts on other ports of one data folder keep journals of their own: a
// start never writes failure notes for another running host's work.
TEST(NodeApiJournal, a_host_on_another_port_leaves_this_hosts_journal_alone) {
  testing::TempDir dir;
  std::vector<long long> noted;
  std::mutex mutex;
  // Starts a host: both share the data folder and the list `noted`, and differ only in `instance`.
  // The journal is opened last because that may write notes at once, through the pool and the
  // writer set above it.
  auto host = [&](const std::string& instance) {
    auto ctx = std::make_unique<AppContext>();
    ctx->data_dir = dir.str();
    ctx->accepted_requests = AcceptedRequests::open("").value();
    ctx->node_tasks = std::make_shared<BackgroundPool>(1, 4, "node_api");
    ctx->create_node_note = [&](const Json& event_id, const std::string&, const Json&, const Json&) {
      std::lock_guard lock(mutex);
      noted.push_back(event_id.get<long long>());
      return true;
    };
    open_node_api_journal(*ctx, instance);
    return ctx;
  };
  // Kept alive while the other host starts, as a second live process on the folder would be, with
  // event 9 accepted and unfinished.
  auto running = host("127.0.0.1-5001");
  ASSERT_TRUE(running->accepted_requests->accept({9, 70, "p-1", "n"}).ok());
  auto other = host("127.0.0.1-5002");
  other->node_tasks->wait_idle();
  other->node_tasks->shutdown();
  EXPECT_TRUE(noted.empty()) << "a start wrote notes for another host's request";
  // Ends only the pool. Event 9 was neither claimed nor done, so it is still in this instance's
  // journal for the start that follows.
  running->node_tasks->shutdown();
  auto restarted = host("127.0.0.1-5001");  // the same host, killed and started again
  restarted->node_tasks->wait_idle();
  restarted->node_tasks->shutdown();
  EXPECT_EQ(noted, std::vector<long long>{9});
}

// Nesting of 10,000 levels must fail in the parser, with each route's prefix on the message. 200
// levels parse and get as far as the check that node_id is text, which shows that the limit lies
// between the two.
TEST_F(NodeApiTest, nested_bodies_get_each_routes_own_error_and_the_server_lives_on) {
  // 10,000 nested lists used to overflow the stack while the body was parsed or copied.
  const std::string nested = std::string(10000, '[') + std::string(10000, ']');
  struct Case {
    std::string path;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/api/node/process", R"({"user_prompt": )" + nested + "}",
       "Error processing request: the request body is not valid JSON"},
      {"/api/node/register", R"({"node_id": )" + nested + "}", "Error registering node: the request body is not valid JSON"},
      {"/api/node/use_node", R"({"node_referenced_id": )" + nested + R"(, "prompt": "x"})",
       "Error using node: the request body is not valid JSON"},
      {"/api/node/use_node/extended", R"({"node_referenced_id": )" + nested + R"(, "prompt": "x"})",
       "Error initiating extended node service call: the request body is not valid JSON"},
      // Within the limit, the route's own checks answer.
      {"/api/node/register", R"({"node_id": )" + std::string(200, '[') + std::string(200, ']') + "}",
       "Error registering node: node_id must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client_->Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(body_of(r), (Json{{"status", "error"}, {"message", c.message}}));
  }
  // The handlers run inside this test process, so a stack overflow would have ended the test; the
  // status call shows that the server still answers as well.
  EXPECT_EQ(client_->Get("/api/node/status")->status, 200);
  EXPECT_EQ(ctx_.node_tasks->queued(), 0u);
}

// Raw bytes go to the server because an HTTP client would add a Content-Length of its own. The
// chunk size 900000 is hexadecimal: 9,437,184 bytes, above the limit of 8,388,608. No chunk data
// follows, so a server that tried to read it first could not give the 413.
TEST_F(NodeApiTest, bodiless_and_oversized_chunked_posts_are_answered_without_waiting_for_a_body) {
  for (const char* path : {"/api/node/process", "/api/node/register", "/api/node/use_node", "/api/node/use_node/extended"}) {
    SCOPED_TRACE(path);
    // No body and no Content-Length: an empty body, so the route answers its own error.
    std::string answer =
        server_.serve_bytes(std::string("POST ") + path + " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("the request body is not valid JSON"), std::string::npos) << answer;
    // A chunk announced past the 8 MiB limit is refused before its bytes are read.
    answer = server_.serve_bytes(std::string("POST ") + path +
                                 " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "900000\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
  }
}

TEST_F(NodeApiTest, the_registry_is_bounded_and_a_full_one_makes_room) {
  auto r = post("/api/node/register", {{"node_id", std::string(kMaxNodeIdBytes + 1, 'n')}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(body_of(r)["message"], "Error registering node: node_id must be at most 256 bytes long");
  // "default" already takes one place, so registering n1 to n255 fills the registry to exactly 256
  // without pushing anything out.
  for (size_t i = 1; i < PrimaryNode::kMaxNodes; ++i)
    ASSERT_EQ(post("/api/node/register", {{"node_id", "n" + std::to_string(i)}})->status, 200) << i;
  // Past the limit the oldest registration (never "default") makes room, and says so.
  log::Capture capture;
  EXPECT_EQ(post("/api/node/register", {{"node_id", "default"}})->status, 200) << "default replaced, not added";
  // Each of the two takes the place of the oldest remaining node: the first removes n1, the second
  // n2. `r` keeps the second answer, the one that names n2.
  for (const char* id : {"one-too-many", "two-too-many"}) {
    r = post("/api/node/register", {{"node_id", id}});
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(body_of(r)["message"],
            "Node two-too-many registered successfully; the registry was full (256 nodes), so the oldest node n2 was "
            "unregistered");
  EXPECT_TRUE(capture.has(spdlog::level::warn,
                          "Node registry full (256 nodes): unregistered the oldest node n1 to make room for one-too-many"))
      << capture.dump();
  // Replacing a registered ID adds no entry, so nothing is pushed out: n3 must still follow
  // "default" in the list below. The last place also stays with two-too-many, so n7 does not move
  // to the end.
  EXPECT_EQ(post("/api/node/register", {{"node_id", "n7"}, {"model_name", "gpt-4o-mini"}})->status, 200)
      << "an ID already registered can still be replaced";
  Json nodes = body_of(client_->Get("/api/node/status"))["nodes"];
  EXPECT_EQ(nodes.size(), PrimaryNode::kMaxNodes);
  EXPECT_EQ(nodes[0], "default");
  EXPECT_EQ(nodes[1], "n3");
  EXPECT_EQ(nodes.back(), "two-too-many");
}

// A flood of anonymous node calls naming long, distinct node IDs: each used to
// write its ID in full in four lines among a dozen lines repeated word for
// word, about 9 KB of log per request. IDs are cut in log lines and repeated
// records counted, and the log file is rotated at its size.
TEST_F(NodeApiTest, a_flood_of_node_calls_costs_little_log_and_the_file_is_capped) {
  testing::TempDir dir;
  const auto file = dir.path() / "node-host.log";
  const size_t cap = 64 * 1024;
  // The log setup is shared by the whole process, so the test has to put the usual one back before
  // it ends.
  log::setup(log::Format::kNodeHost, spdlog::level::info, file.string(), cap);
  const int calls = 60;
  const std::string padding(2048, 'i');
  for (int i = 0; i < calls; ++i) {
    // The number comes first so that the IDs already differ in their opening characters and stay
    // distinct when a log line cuts them.
    auto r = post("/api/node/use_node", {{"node_referenced_id", std::to_string(i) + padding}, {"prompt", "hi"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  log::setup(log::Format::kNodeHost, spdlog::level::warn);  // as the tests' main had it; flushes the counts
  const auto bytes = std::filesystem::file_size(file);
  EXPECT_LT(bytes / calls, 1200u) << testing::read_file(file).substr(0, 4000);
  EXPECT_NE(testing::read_file(file).find("use_node called - node_id: 0iiii"), std::string::npos);
  // Past its cap the file rotates, keeping a bounded number of older files.
  log::setup(log::Format::kNodeHost, spdlog::level::info, file.string(), 4096);
  // At least 20,000 bytes go into files of 4096, so the log has to rotate several times and older
  // files have to be deleted for the count below to hold.
  for (int i = 0; i < 200; ++i) log::get("node_api")->info("line {} {}", i, std::string(100, 'x'));
  log::setup(log::Format::kNodeHost, spdlog::level::warn);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    // The extra 256 bytes allow for a file that ends a little past its cap.
    EXPECT_LE(entry.file_size(), 4096u + 256) << entry.path();
  }
  // The file being written plus the older ones that rotation keeps.
  EXPECT_EQ(files, 1 + log::kKeptLogFiles);
}

TEST_F(NodeApiTest, long_or_multiline_values_are_cut_and_escaped_in_the_ring_and_the_log) {
  log::Capture capture;
  // Shaped like a log record after a line break: written out unescaped, the second line would read
  // as an entry of its own.
  const std::string forged = "look\nINFO:node_api:forged line\r\n";
  auto r = post("/api/node/use_node",
                {{"node_referenced_id", NodeService::BROWSER_NODE_ID}, {"prompt", forged + std::string(200000, 'p')}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::string kept = ctx_.recent_requests->copy().back()["prompt"];
  // The 64 bytes beyond the limit leave room for the remark that says how much was cut.
  EXPECT_LE(kept.size(), RecentRequests::kMaxValueBytes + 64);
  // The line breaks must have become a backslash and a letter, two visible characters each.
  EXPECT_EQ(kept.rfind("look\\nINFO:node_api:forged line\\r\\n", 0), 0u) << kept.substr(0, 80);
  EXPECT_NE(kept.find("more bytes cut"), std::string::npos);
  // A 2 MB node ID: each log line stays short and on one line.
  post("/api/node/use_node/extended", {{"node_referenced_id", std::string(2 << 20, 'i') + "\nx"}, {"prompt", "p"}});
  ctx_.node_tasks->wait_idle();
  // Without this check the loop below would pass on an empty capture and prove nothing.
  ASSERT_FALSE(capture.records().empty());
  for (const auto& rec : capture.records()) {
    EXPECT_EQ(rec.message.find('\n'), std::string::npos) << rec.message.substr(0, 80);
    EXPECT_LE(rec.message.size(), log::kMaxMessageBytes + 64);
  }
  EXPECT_TRUE(capture.contains("Prompt: look\\nINFO:node_api:forged line\\r\\n")) << capture.dump().substr(0, 2000);
}

class NodeApiStoreTest : public NodeApiTest {
 protected:
  // Runs before SetUp, which picks the note writer by this flag.
  NodeApiStoreTest() { use_store_ = true; }
};

// "any-node" matches no tool runner, so the answer comes from the model, and its text becomes the
// note. The rows show that the store keeps the types apart: the first holds "42" and "7", the
// second 42 and 7.
TEST_F(NodeApiStoreTest, extended_leaves_both_notes_in_the_node_note_table) {
  sim::set_model_script(sim_, "openai", {sim::text_reply("the answer")});
  auto r = post("/api/node/use_node/extended", {{"node_referenced_id", "any-node"},
                                                {"prompt", "question"},
                                                {"person_id", "p-3"},
                                                {"task_id", "7"},
                                                {"event_id", "42"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  ctx_.node_tasks->wait_idle();
  auto rows = sim::table_rows(sim_, "node_note");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["event_id"], "42");
  EXPECT_EQ(rows[0]["task_id"], "7");
  EXPECT_EQ(rows[0]["person_id"], "p-3");
  EXPECT_EQ(rows[0]["note"].get<std::string>().rfind("Task 7 in progress.", 0), 0u);
  EXPECT_EQ(rows[1]["event_id"], 42);
  EXPECT_EQ(rows[1]["task_id"], 7);
  EXPECT_EQ(rows[1]["person_id"], "p-3");
  EXPECT_EQ(rows[1]["note"], "the answer");
}

// The routes' answers without a server: the cases the socket tests above do
// not reach, with the exact bodies.
TEST(NodeApiReplies, EachRouteAnswersItsOwnStatusAndExactBody) {
  AppContext ctx;
  ctx.recent_requests = std::make_shared<RecentRequests>();
  ctx.primary_node = std::make_shared<PrimaryNode>(make_openai_model("gpt-4o", 0.7, "sk-test").value_or(nullptr), NodeRunners{});
  ctx.node_service = std::make_shared<NodeService>(ctx.recent_requests, ctx.primary_node.get(), NodeRunners{});
  ctx.node_tasks = std::make_shared<BackgroundPool>(1, 0, "node_api");  // no room: every request is refused
  // Set so that no default writer, which would go to the state store, takes its place.
  ctx.create_node_note = [](const Json&, const std::string&, const Json&, const Json&) { return true; };
  const NodeApi api(ctx);

  enum Route { kProcess, kRegister, kUseNode, kExtended };
  struct Case {
    Route route;
    std::string body;
    int status;
    // Compared with the dumped body character by character, so the order of the keys counts.
    std::string answer;  // the exact body sent
    bool json_type = true;
  };
  auto error = [](const std::string& message) {
    return Json{{"status", "error"}, {"message", message}}.dump();
  };
  // The cases run in order on one NodeApi. The two refused registrations must leave nothing behind
  // and the good one must leave n1, which the status check after the loop looks for. "[1]" is not
  // empty but holds no fields, so it gets the same 400 as a missing ID.
  const std::vector<Case> cases = {
      {kProcess, "null", 400, error("No request data provided")},
      {kProcess, R"("")", 400, error("No request data provided")},
      {kRegister, R"({"node_id": 5})", 500, error("Error registering node: node_id must be text")},
      {kRegister, R"({"node_id": "n", "model_name": 5})", 500, error("Error registering node: model_name must be text")},
      {kRegister, R"({"node_id": "n1", "model_name": "gpt-4o-mini"})", 200,
       R"({"status":"success","message":"Node n1 registered successfully"})"},
      {kUseNode, R"({"node_referenced_id": "x", "prompt": "p"})", 500,
       error("Error using node: the request body must be sent with the Content-Type application/json"), false},
      {kUseNode, "[1]", 400, error("Node ID and prompt are required")},
      {kExtended, "{}", 400, error("Node ID and prompt are required")},
      {kExtended, R"({"node_referenced_id": "n", "prompt": "p"})", 503,
       error("Error initiating extended node service call: the node host is busy: 0 background requests are waiting")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    log::Capture capture;
    const NodeApi::Body body{c.json_type, c.body};
    NodeApi::Reply reply = c.route == kProcess    ? api.process(body)
                           : c.route == kRegister ? api.register_node(body, "sk-test")
                           : c.route == kUseNode  ? api.use_node(body, nullptr)
                                                  : api.use_node_extended(body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.dump(), c.answer);
    if (c.status == 500) {
      EXPECT_TRUE(capture.has(spdlog::level::err, reply.body["message"].get<std::string>())) << capture.dump();
    }
  }
  EXPECT_EQ(api.status().body["nodes"], Json::array({"default", "n1"}));
  // No case got as far as a node: each was turned down, refused by the full pool, or only
  // registered one. The ring is therefore still empty.
  EXPECT_EQ(api.recent_requests().body.dump(), R"({"requests":[]})");
}

TEST(NodeApiReplies, WholeNumberIdsAndTheReasonsOthersAreRefused) {
  struct Case {
    Json value;
    std::optional<long long> number;
    std::string error;
  };
  // Fractions are cut toward zero, so -3.7 gives -3 and not -4, and true counts as 1. Text may
  // carry a sign and blanks around it but needs at least one digit. Twenty nines exceed the long
  // long maximum of 9223372036854775807 and are reported as out of range, not as malformed.
  const std::vector<Case> cases = {
      {42, 42, ""},
      {-3.7, -3, ""},
      {true, 1, ""},
      {" +9 ", 9, ""},
      {"-0", 0, ""},
      {"4a2", {}, R"(not a decimal whole number: "4a2")"},
      {"-", {}, R"(not a decimal whole number: "-")"},
      {" ", {}, R"(not a decimal whole number: " ")"},
      {"99999999999999999999", {}, R"(out of range: "99999999999999999999")"},
      {1e300, {}, "not a whole number: 1e+300"},
      {nullptr, {}, "not a whole number: null"},
      {Json::array({1}), {}, "not a whole number: [1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto id = whole_number_id(c.value);
    EXPECT_EQ(id.ok(), c.number.has_value());
    if (id.ok()) {
      EXPECT_EQ(*id, *c.number);
    }
    // Checked for the successes too: a converted ID must come with an empty error text.
    EXPECT_EQ(id.error(), c.error);
  }
}

}  // namespace
}  // namespace vt
