/*
 * Drives SupabaseStateService against a simulated Supabase server and checks what goes out
 * (method, path, query, headers, body), what comes back, and which log lines are written. A
 * fixture starts the server, clears the environment variables that the service reads and shares
 * one fake clock with the clients it builds, so timestamps and retry waits are predictable. One
 * table of operations feeds the tests on disabled clients, request shape, bad statuses and
 * time-outs, while the other tests seed or read the simulated tables directly. Conversation tests
 * extend the fixture with encryption keys, and the retry tests near the end use a client that
 * keeps the default retry window. Faults are injected just before the call they are meant to hit.
 */
#include "services/autopilot_service/supabase_state_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "config/autopilot_config.h"
#include "platform/clock.h"
#include "platform/crypto/fernet.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "sim/platform_sim.h"
#include "sim/sim_supabase.h"

namespace vt {
namespace {
using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Serves both as the filter for recorded requests and as the path prefix of injected faults, so
// that a fault hits table requests whichever table they address.
const std::string kRest = std::string(sim::kSupabasePrefix) + "/rest/v1/";

class SupabaseStateServiceTest : public ::testing::Test {
 protected:
  // The variables are cleared first because the service falls back to them: a SUPABASE_URL and key
  // left in the shell would turn the "disabled" client on, and an ENCRYPTION_KEY would change the
  // bodies of conversation messages. The ids set here are the defaults that later body checks
  // expect, such as "person-1" for a note written without a person.
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    env_.unset("ENCRYPTION_KEY").unset("SUPABASE_URL").unset("SUPABASE_ANON_KEY");
    AutopilotConfig::reset_for_testing();
    AutopilotConfig::set_person_id("person-1");
    AutopilotConfig::set_node_ids("node-1", "nha-1");
  }
  // The configuration is static and shared by the whole test process, and some tests clear
  // PERSON_ID or NODE_ID, so it is reset here as well as in SetUp.
  void TearDown() override { AutopilotConfig::reset_for_testing(); }

  // One try per operation, as the tables' own rules are tested here; the
  // retries have tests of their own.
  SupabaseStateService client(const std::string& key = sim::kSupabaseSimApiKey,
                              std::shared_ptr<http::Client> http = nullptr) {
    SupabaseStateService svc(sim_.url(sim::kSupabasePrefix), key, std::move(http), clock_);
    // The first value is the retry window. With 0ms the first failure is final, so a test that
    // injects one fault sees that fault's own result and log line.
    svc.set_retry_policy({0ms, 250ms, 8000ms});
    return svc;
  }
  // Differs from client() in leaving the policy as the constructor set it. Waits go through the
  // fake clock, so a test can run through the whole window without really waiting for it.
  SupabaseStateService retrying_client(std::shared_ptr<http::Client> http = nullptr) {
    SupabaseStateService svc(sim_.url(sim::kSupabasePrefix), sim::kSupabaseSimApiKey, std::move(http), clock_);
    EXPECT_EQ(svc.retry_policy().window, 60s);  // the default
    return svc;
  }
  // Empty arguments make the service look in the environment, so this client is disabled only
  // because SetUp has unset the variables there.
  SupabaseStateService disabled_client() { return SupabaseStateService("", "", nullptr, clock_); }
  // EXPECT is used because ASSERT cannot return from a function with a result. The empty request
  // returned after a failed check keeps back() from being called on an empty vector.
  sim::RecordedRequest last_request() {
    auto all = sim_.requests_to(kRest);
    EXPECT_FALSE(all.empty());
    return all.empty() ? sim::RecordedRequest{} : all.back();
  }

  // The body of the last request that reached the tables.
  Json last_body() {
    auto log = sim::supabase_requests(sim_);
    EXPECT_FALSE(log.empty());
    // Parsing runs with exceptions off, so a body that is not JSON gives a discarded value and a
    // failed comparison in the test instead of an exception.
    return log.empty() ? Json() : Json::parse(log.back()["body"].get<std::string>(), nullptr, false);
  }

  sim::PlatformSim sim_;
  env::ScopedEnv env_;
  // Shared by pointer with the services, so advancing it here moves their timestamps too. Until a
  // test advances it, bodies carry 2026-01-01T00:00:00.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

// One row per operation: the call, its request, and its log lines.
struct OpCase {
  // Labels failures, and also picks out the two operations that may return no value in the request
  // test, so renaming a row means changing that test.
  std::string name;
  std::function<bool(SupabaseStateService&)> call;  // true on success / a value
  std::string method;
  std::string table;
  // Compared as the raw query string, so both the order of the parameters and their
  // percent-encoding count: "*" must arrive as %2A and "," as %2C.
  std::string query;
  std::string disabled_line;  // debug
  std::string status_line;    // for status 503 with body "down"
  // Goes between "❌ Network error " and ": " in the expected line; the text after the colon is not
  // compared.
  std::string subject;        // of the network-error line
};

// A new operation added here is picked up by four tests: disabled, request shape, status 503 and
// time-out. It therefore needs all its fields filled in, and must send exactly one request when
// called on a client without retries.
std::vector<OpCase> op_cases() {
  // Turns a read that returns an optional into a bool. An empty array still has a value and counts
  // as success; only a missing optional counts as failure.
  auto read = [](auto f) { return [f](SupabaseStateService& s) { return f(s).has_value(); }; };
  return {
      {"update_state_status", [](auto& s) { return s.update_state_status("Launch", "in progress"); }, "PATCH",
       "autopilot_state", "description=eq.Launch", "Supabase disabled - would update Launch to in progress",
       "❌ Failed to update state 'Launch': 503 - down", "updating state 'Launch'"},
      {"reset_all_states", [](auto& s) { return s.reset_all_states(); }, "PATCH", "autopilot_state", "",
       "Supabase disabled - would reset all states to 'not started'", "❌ Failed to reset states: 503 - down",
       "resetting states"},
      {"get_all_states", read([](auto& s) { return s.get_all_states(); }), "GET", "autopilot_state",
       "select=%2A&order=state_bit.asc", "Supabase disabled - cannot fetch states",
       "❌ Failed to get states: 503 - down", "getting states"},
      {"get_node_host_autopilot_info", read([](auto& s) { return s.get_node_host_autopilot_info("p1"); }), "GET",
       "node_host_autopilot",
       "select=node_instance_id%2Cnode_host_autopilot_id&person_id=eq.p1&order=created_at.desc&limit=1",
       "Supabase disabled - cannot fetch node host autopilot info",
       "❌ Failed to get node host autopilot info: 503 - down", "getting node host autopilot info"},
      {"update_node_event_status", [](auto& s) { return s.mark_node_event_completed(7); }, "PATCH", "node_event",
       "id=eq.7", "Supabase disabled - would update event 7 to completed",
       "❌ Failed to update node event 7: 503 - down", "updating node event 7"},
      {"get_node_events_by_person", read([](auto& s) { return s.get_node_events_by_person("p1"); }), "GET",
       "node_event", "select=%2A&person_id=eq.p1&order=created_at.desc",
       "Supabase disabled - cannot fetch node events", "❌ Failed to get node events: 503 - down",
       "getting node events"},
      {"create_node_note", [](auto& s) { return s.create_node_note(7, "hi", 3); }, "POST", "node_note", "",
       "Supabase disabled - would create note for event 7", "❌ Failed to create node note for event 7: 503 - down",
       "creating node note for event 7"},
      {"get_node_notes_by_event", read([](auto& s) { return s.get_node_notes_by_event(7); }), "GET", "node_note",
       "select=%2A&event_id=eq.7&order=created_at.desc", "Supabase disabled - cannot fetch node notes",
       "❌ Failed to get node notes: 503 - down", "getting node notes"},
      {"get_recent_notes_by_task", read([](auto& s) { return s.get_recent_notes_by_task(3); }), "GET",
       "node_note", "select=id%2Ccreated_at%2Cevent_id%2Cnote&task_id=eq.3&order=created_at.desc&limit=5",
       "Supabase disabled - cannot fetch task notes", "❌ Failed to get task notes: 503 - down",
       "getting task notes"},
      {"get_autopilot_chat_session", read([](auto& s) { return s.get_autopilot_chat_session(3, "p1"); }), "GET",
       "autopilot_chat_session", "select=%2A&task_id=eq.3&person_id=eq.p1&order=created_at.desc&limit=1",
       "Supabase disabled - cannot fetch autopilot chat session",
       "❌ Failed to get autopilot chat session: 503 - down", "getting autopilot chat session"},
      {"get_conversation_history", read([](auto& s) { return s.get_conversation_history("s1"); }), "GET",
       "node_chat_conversation",
       "select=id%2Ccreated_at%2Cnode_chat_session_id%2Cmessage%2Ccipher%2Civ%2Ctag%2Cinitiator_id%2Crecipient_id"
       "&node_chat_session_id=eq.s1&order=created_at.desc&limit=10",
       "Supabase disabled - cannot fetch conversation history", "❌ Failed to get conversation history: 503 - down",
       "getting conversation history"},
      {"create_conversation_message", [](auto& s) { return s.create_conversation_message("s1", "hello"); }, "POST",
       "node_chat_conversation", "", "Supabase disabled - would create conversation message for session s1",
       "❌ Failed to create conversation message for session s1: 503 - down",
       "creating conversation message for session s1"},
  };
}

TEST_F(SupabaseStateServiceTest, DisabledClientSendsNothingAndLogsDebugLines) {
  // The capture has to exist before the client is built, because the warning checked below is
  // written during construction.
  log::Capture logs;
  auto svc = disabled_client();
  EXPECT_FALSE(svc.enabled());
  EXPECT_TRUE(logs.has(warn, "Supabase URL or API key not provided. State updates will be disabled."));
  for (const auto& c : op_cases()) {
    EXPECT_FALSE(c.call(svc)) << c.name;
    EXPECT_TRUE(logs.has(debug, c.disabled_line)) << c.name << "\n" << logs.dump();
  }
  // Checked apart from the table because a batch sends one request per valid event and has its own
  // log line; the connection test below likewise has its own wording.
  EXPECT_FALSE(svc.batch_update_node_events({Json{{"id", 1}, {"status", "queued"}}}));
  EXPECT_TRUE(logs.has(debug, "Supabase disabled - would batch update 1 events"));
  EXPECT_FALSE(svc.test_connection());
  EXPECT_TRUE(logs.has(warn, "Supabase connection is disabled"));
  // Looks at every recorded request rather than those under the table prefix, so a disabled client
  // may not contact the server on any path.
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(SupabaseStateServiceTest, ConfigurationFromArgumentsOrEnvironment) {
  {
    // Limited to this block, so the variables are gone again before the client for the header
    // check is built.
    env::ScopedEnv e;
    // The two extra slashes must be dropped before "/rest/v1" is appended, otherwise the base URL
    // checked below would contain "///rest/v1".
    e.set("SUPABASE_URL", sim_.url(sim::kSupabasePrefix) + "//").set("SUPABASE_ANON_KEY", "k");
    auto svc = SupabaseStateService::from_environment();
    EXPECT_TRUE(svc.enabled());
    EXPECT_EQ(svc.base_url(), sim_.url(sim::kSupabasePrefix) + "/rest/v1");
    auto only_url = SupabaseStateService("", "", nullptr);
    EXPECT_TRUE(only_url.enabled());  // the key comes from the environment
    e.unset("SUPABASE_ANON_KEY");
    EXPECT_FALSE(SupabaseStateService::from_environment().enabled());
    // URL and key are resolved separately: the URL still comes from the environment while the key
    // is the argument, and together they enable the client.
    EXPECT_TRUE(SupabaseStateService("", "arg-key").enabled());
  }
  auto svc = client();
  const std::vector<std::pair<std::string, std::string>> headers = {{"apikey", sim::kSupabaseSimApiKey},
                                                                    {"Authorization", std::string("Bearer ") + sim::kSupabaseSimApiKey},
                                                                    {"Content-Type", "application/json"},
                                                                    {"Prefer", "return=minimal"}};
  // Compares vectors of pairs, so the order of the headers is fixed as well as their names and
  // values.
  EXPECT_EQ(svc.headers(), headers);
}

TEST_F(SupabaseStateServiceTest, EachOperationSendsItsRequestWithTheFourHeaders) {
  auto svc = client();
  for (const auto& c : op_cases()) {
    // Makes the count of one below refer to this operation alone.
    sim_.clear_requests();
    // The two named operations look for a newest row, and no such row has been seeded, so a
    // successful request still gives them no value. The other reads return an array, possibly
    // empty, and a PATCH that matches no row counts as success.
    EXPECT_TRUE(c.call(svc) || c.name == "get_node_host_autopilot_info" || c.name == "get_autopilot_chat_session")
        << c.name;
    auto reqs = sim_.requests_to(kRest);
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.path, kRest + c.table) << c.name;
    EXPECT_EQ(r.query, c.query) << c.name;
    EXPECT_EQ(r.header("apikey"), sim::kSupabaseSimApiKey) << c.name;
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + sim::kSupabaseSimApiKey) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.header("Prefer"), "return=minimal") << c.name;
  }
}

TEST_F(SupabaseStateServiceTest, AnotherStatusLogsCodeAndBody) {
  auto svc = client();
  for (const auto& c : op_cases()) {
    log::Capture logs;
    // The empty method lets the same fault answer the PATCH, GET and POST operations of the table.
    // It is injected anew in each round, so every operation meets its own 503.
    sim_.inject(sim::Fault{"", kRest, 503, "down", "text/plain"});
    EXPECT_FALSE(c.call(svc)) << c.name;
    EXPECT_TRUE(logs.has(err, c.status_line)) << c.name << "\n" << logs.dump();
  }
}

TEST_F(SupabaseStateServiceTest, TimeOutLogsNetworkError) {
  auto svc = client();
  svc.set_timeout_for_testing(50ms);
  for (const auto& c : op_cases()) {
    log::Capture logs;
    // The answer itself would be a good one, status 200 with an empty array. Only its 300ms delay
    // against the client's 50ms limit can make the call fail.
    sim_.inject(sim::Fault{"", kRest, 200, "[]", "application/json", 300ms});
    EXPECT_FALSE(c.call(svc)) << c.name;
    // Only the start of the line is checked, because the rest is the transport's own error text.
    EXPECT_TRUE(logs.contains("❌ Network error " + c.subject + ": ")) << c.name << "\n" << logs.dump();
  }
}

TEST_F(SupabaseStateServiceTest, ReadAnswersThatAreNotArraysAreUnexpectedErrors) {
  auto svc = client();
  // The first body is valid JSON but an object, the second does not parse at all. Both arrive with
  // status 200, so they must be caught when the answer is read and not by the status check.
  for (std::string body : {"{\"a\":1}", "not json"}) {
    log::Capture logs;
    sim_.inject(sim::Fault{"GET", kRest, 200, body});
    EXPECT_FALSE(svc.get_all_states());
    EXPECT_TRUE(logs.contains("❌ Unexpected error getting states: ")) << logs.dump();
  }
}

TEST_F(SupabaseStateServiceTest, ConnectionTestOutcomes) {
  log::Capture logs;
  EXPECT_TRUE(client().test_connection());
  EXPECT_TRUE(logs.has(info, "✅ Supabase connection test successful"));
  EXPECT_EQ(last_request().query, "select=id&limit=1");
  EXPECT_FALSE(client("wrong-key").test_connection());
  // Unlike the lines of the table operations, this one ends with the status code and leaves out
  // the body.
  EXPECT_TRUE(logs.has(err, "❌ Supabase connection test failed: 401")) << logs.dump();
  auto slow = client();
  slow.set_timeout_for_testing(50ms);
  sim_.inject(sim::Fault{"", kRest, 200, "[]", "application/json", 300ms});
  EXPECT_FALSE(slow.test_connection());
  EXPECT_TRUE(logs.contains("❌ Supabase connection test error: ")) << logs.dump();
  // Nothing listens on the port of a stopped server.
  SupabaseStateService gone("http://127.0.0.1:1", "k");
  EXPECT_FALSE(gone.test_connection());
}

TEST_F(SupabaseStateServiceTest, CycleStatesAreUpdatedReadAndReset) {
  auto svc = client();
  log::Capture logs;
  // The short name is translated first, because rows are matched by their description: "get_notes"
  // becomes "Get Notes for each task".
  ASSERT_TRUE(svc.update_state_status(get_state_description("get_notes"), "in progress", "working"));
  EXPECT_TRUE(logs.has(info, "✅ Updated state 'Get Notes for each task' to 'in progress'"));
  auto body = last_body();
  EXPECT_EQ(body["status"], "in progress");
  EXPECT_EQ(body["log"], "working");
  EXPECT_EQ(body["updated_at"], "2026-01-01T00:00:00");
  ASSERT_TRUE(svc.mark_state_completed("rest"));
  // Without a log text the field is left out of the body entirely, so the PATCH does not overwrite
  // the log already stored in the row.
  EXPECT_FALSE(last_body().contains("log"));
  // A description that matches no row still counts as success.
  EXPECT_TRUE(svc.mark_state_in_progress("No such state"));

  auto states = svc.get_all_states();
  ASSERT_TRUE(states);
  // The simulated table starts with 13 rows and the query sorts them by state_bit, which is why
  // fixed positions can be used below: 0 is "Launch", 3 the state updated above and 12 "rest".
  ASSERT_EQ(states->size(), 13u);
  EXPECT_EQ((*states)[0]["description"], "Launch");
  EXPECT_EQ((*states)[12]["description"], "rest");
  EXPECT_EQ((*states)[12]["status"], "completed");
  EXPECT_EQ((*states)[3]["log"], "working");
  EXPECT_TRUE(logs.has(info, "✅ Retrieved 13 autopilot states"));

  ASSERT_TRUE(svc.reset_all_states());
  // Compares the whole body, so a reset may not send any further field.
  EXPECT_EQ(last_body(),
            (Json{{"status", "not started"}, {"updated_at", "2026-01-01T00:00:00"}, {"log", "Reset by autopilot engine"}}));
  // Reads the simulated table directly instead of through the service. The reset is a PATCH
  // without a filter, so every row must have changed, including those this test never touched.
  for (const auto& row : sim::table_rows(sim_, "autopilot_state")) {
    EXPECT_EQ(row["status"], "not started");
    EXPECT_EQ(row["log"], "Reset by autopilot engine");
  }
}

TEST_F(SupabaseStateServiceTest, StateDescriptions) {
  EXPECT_EQ(STATE_DESCRIPTIONS.size(), 13u);
  EXPECT_EQ(get_state_description("launch"), "Launch");
  EXPECT_EQ(get_state_description("execute_current_events"), "Execute events for the current session");
  // An unknown name comes back unchanged, so a caller may also pass a full description.
  EXPECT_EQ(get_state_description("unknown_state"), "unknown_state");
}

TEST_F(SupabaseStateServiceTest, NodeRecordIsTheNewestRowWithIdsAsText) {
  // The rows are arranged so that a dropped condition shows. p2 owns the newest row of all, which
  // would be returned for p1 without the person filter, and p1's older row comes first, which
  // would win without the sort.
  sim::set_table_rows(sim_, "node_host_autopilot",
                      {Json{{"person_id", "p1"}, {"created_at", "2026-01-01T00:00:00"}, {"node_instance_id", 11},
                            {"node_host_autopilot_id", "old"}},
                       Json{{"person_id", "p1"}, {"created_at", "2026-02-01T00:00:00"}, {"node_instance_id", 42},
                            {"node_host_autopilot_id", 7}},
                       Json{{"person_id", "p2"}, {"created_at", "2026-03-01T00:00:00"}, {"node_instance_id", nullptr},
                            {"node_host_autopilot_id", "x"}}});
  auto svc = client();
  log::Capture logs;
  auto p1 = svc.get_node_host_autopilot_info("p1");
  ASSERT_TRUE(p1);
  // The ids are stored as the numbers 42 and 7, and the result holds them as text.
  EXPECT_EQ(p1->node_id, "42");
  EXPECT_EQ(p1->node_host_autopilot_id, "7");
  EXPECT_TRUE(logs.has(info, "✅ Retrieved node info for person p1: NODE_ID=42, NODE_HOST_AUTOPILOT_ID=7"));
  auto p2 = svc.get_node_host_autopilot_info("p2");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->node_id, "");  // null reads as not set
  // No row and a failed request both give no value; only the log tells them apart, with an info
  // line here instead of an error line.
  EXPECT_FALSE(svc.get_node_host_autopilot_info("nobody"));
  EXPECT_TRUE(logs.has(info, "📭 No node host autopilot info found for person nobody"));
}

// The settings' way to the node IDs, through the environment's store.
TEST_F(SupabaseStateServiceTest, NodeIdsLookupForTheSettings) {
  sim::set_table_rows(sim_, "node_host_autopilot",
                      {Json{{"person_id", "p1"}, {"created_at", "2026-01-01"}, {"node_instance_id", "n-old"},
                            {"node_host_autopilot_id", 1}},
                       Json{{"person_id", "p1"}, {"created_at", "2026-02-01"}, {"node_instance_id", "n-new"},
                            {"node_host_autopilot_id", 2}}});
  auto lookup = SupabaseStateService::node_ids_lookup();
  EXPECT_FALSE(lookup("p1", nullptr).available);  // no store in the environment
  env_.set("SUPABASE_URL", sim_.url(sim::kSupabasePrefix)).set("SUPABASE_ANON_KEY", sim::kSupabaseSimApiKey);
  // The lookup was made before the variables were set and still finds the store, so it reads the
  // environment at each call and not when it is created.
  auto found = lookup("p1", nullptr);
  EXPECT_TRUE(found.available);
  EXPECT_EQ(found.ids, std::make_pair(std::string("n-new"), std::string("2")));
  EXPECT_FALSE(lookup("nobody", nullptr).ids);
  sim_.inject(sim::Fault{"GET", sim::kSupabasePrefix, 500, "oops"});
  // "available" says that a store is configured, not that it answered. After the 500 it stays true
  // and only the ids are missing, which differs from the unconfigured case at the top.
  auto failed = lookup("p1", nullptr);
  EXPECT_TRUE(failed.available);
  EXPECT_FALSE(failed.ids);
}

TEST_F(SupabaseStateServiceTest, EventStatusesAndBatchCounts) {
  sim::set_table_rows(sim_, "node_event",
                      {Json{{"id", 1}, {"status", "new"}, {"person_id", "p1"}, {"created_at", "2026-01-01T00:00:01"}},
                       Json{{"id", 2}, {"status", "new"}, {"person_id", "p1"}, {"created_at", "2026-01-01T00:00:02"}},
                       Json{{"id", 3}, {"status", "new"}, {"person_id", "p2"}, {"created_at", "2026-01-01T00:00:03"}}});
  auto svc = client();
  log::Capture logs;
  ASSERT_TRUE(svc.update_node_event_status(1, "queued", "taken into cycle"));
  // The third argument is only written to the log; the body holds the status and nothing else.
  EXPECT_EQ(last_body(), (Json{{"status", "queued"}}));
  EXPECT_TRUE(logs.has(info, "Node event 1: taken into cycle"));
  EXPECT_TRUE(logs.has(info, "✅ Updated node event 1 to 'queued'"));

  auto events = svc.get_node_events_by_person("p1");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0]["id"], 2);  // newest first
  EXPECT_EQ((*events)[1]["status"], "queued");
  // A person without events gives an optional holding an empty array, so the result can be
  // dereferenced here; a failed read would give no value at all.
  EXPECT_EQ(svc.get_node_events_by_person("nobody")->size(), 0u);  // empty, not null

  sim_.clear_requests();
  // Two updates are complete and the third has no status. The incomplete one is skipped with a
  // warning and without a request, so two PATCHes are sent, the log says 2/3 and the result is
  // false because not every update succeeded.
  EXPECT_FALSE(svc.batch_update_node_events({Json{{"id", 2}, {"status", "completed"}},
                                             Json{{"id", 3}, {"status", "failed"}, {"log_message", "boom"}},
                                             Json{{"id", 1}}}));
  EXPECT_EQ(sim_.requests_to(kRest, "PATCH").size(), 2u);
  EXPECT_TRUE(logs.has(warn, "Invalid event update data: {'id': 1}")) << logs.dump();
  EXPECT_TRUE(logs.has(info, "✅ Batch updated 2/3 node events"));
  EXPECT_EQ(sim::table_rows(sim_, "node_event")[2]["status"], "failed");
  // An empty batch is a success, since 0 of 0 updates failed, and a caller needs no check of its
  // own before passing an empty list.
  EXPECT_TRUE(svc.batch_update_node_events({}));
  EXPECT_TRUE(logs.has(info, "✅ Batch updated 0/0 node events"));
  EXPECT_FALSE(svc.batch_update_node_events({Json{{"id", 0}, {"status", "x"}}, Json{{"id", "9"}, {"status", ""}}}));
}

TEST_F(SupabaseStateServiceTest, NotesKeepTheCallersIdTypesAndDefaults) {
  auto svc = client();
  // The ids are Json and not integers so that 42 and "42" stay different: the body has to carry
  // the type the caller gave. A task id of 0, null or an empty string means no task, and the field
  // is then left out. An empty person id falls back to the configured "person-1".
  struct Case {
    Json event_id;
    Json task_id;
    std::string person_id;
    Json expected;  // body without created_at
  } cases[] = {
      {42, 7, "p9", {{"event_id", 42}, {"note", "n"}, {"person_id", "p9"}, {"task_id", 7}}},
      {"42", "7", "", {{"event_id", "42"}, {"note", "n"}, {"person_id", "person-1"}, {"task_id", "7"}}},
      {42, 0, "", {{"event_id", 42}, {"note", "n"}, {"person_id", "person-1"}}},
      {42, nullptr, "", {{"event_id", 42}, {"note", "n"}, {"person_id", "person-1"}}},
      {42, "", "", {{"event_id", 42}, {"note", "n"}, {"person_id", "person-1"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(svc.create_node_note(c.event_id, "n", c.task_id, c.person_id));
    auto body = last_body();
    EXPECT_EQ(body["created_at"], "2026-01-01T00:00:00");
    // The timestamp has been checked on its own and is removed, so that the comparison below
    // covers the whole remaining body and also catches a task_id that should be absent.
    body.erase("created_at");
    EXPECT_EQ(body, c.expected);
  }
  // With no configured person to fall back on, the field is still sent, as an empty string, unlike
  // the task id, which is dropped when empty.
  AutopilotConfig::PERSON_ID.clear();
  ASSERT_TRUE(svc.create_node_note(1, "n"));
  EXPECT_EQ(last_body()["person_id"], "");
}

TEST_F(SupabaseStateServiceTest, NotesReadBackNewestFirstWithLimits) {
  auto svc = client();
  for (int i = 1; i <= 7; ++i) {
    // Gives each note its own created_at. With equal timestamps the sort would have nothing to go
    // by, and "note 7" would not be certain to come first.
    clock_->advance(1s);
    // Odd numbers go to event 101 and even ones to 100, so event 101 gets notes 1, 3, 5 and 7, the
    // four counted below.
    ASSERT_TRUE(svc.create_node_note(100 + i % 2, "note " + std::to_string(i), 5));
  }
  auto recent = svc.get_recent_notes_by_task(5);
  ASSERT_TRUE(recent);
  // Seven notes exist, and the call without a limit returns the default of five.
  ASSERT_EQ(recent->size(), 5u);
  EXPECT_EQ((*recent)[0]["note"], "note 7");
  EXPECT_EQ((*recent)[0].size(), 4u);  // id, created_at, event_id, note
  EXPECT_EQ(svc.get_recent_notes_by_task(5, 10)->size(), 7u);
  // Takes the last 8 characters, the length of "limit=10", to show that the caller's limit
  // replaced the default.
  EXPECT_EQ(last_request().query.substr(last_request().query.size() - 8), "limit=10");
  auto by_event = svc.get_node_notes_by_event(101);
  ASSERT_TRUE(by_event);
  EXPECT_EQ(by_event->size(), 4u);
  EXPECT_EQ((*by_event)[0]["note"], "note 7");
  EXPECT_EQ(svc.get_recent_notes_by_task(999)->size(), 0u);
}

TEST_F(SupabaseStateServiceTest, FilterValuesWithSpecialCharactersStayOneValue) {
  // Mixes characters with a meaning in a query string, such as "&" and "=", with a comma,
  // parentheses, quotes and a letter of two UTF-8 bytes. The second row below holds "a b", which
  // is what a value cut off at the comma would match.
  const std::string person = "a b,c&d=e'\"ü.(x)";
  sim::set_table_rows(sim_, "node_event", {Json{{"id", 1}, {"person_id", person}, {"created_at", "t"}},
                                           Json{{"id", 2}, {"person_id", "a b"}, {"created_at", "t"}}});
  auto events = client().get_node_events_by_person(person);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0]["id"], 1);
  // The space is sent as "+", and "ü" as its two bytes %C3%BC, while the dot stays as it is.
  EXPECT_NE(last_request().query.find("person_id=eq.a+b%2Cc%26d%3De%27%22%C3%BC.%28x%29"), std::string::npos)
      << last_request().query;
}

TEST_F(SupabaseStateServiceTest, ChatSessionIsTheNewestOfTheTaskAndPerson) {
  // The newest row for task 3 belongs to p2, so the expected "new" is found only when the person
  // filter and the sort by date are both applied.
  sim::set_table_rows(sim_, "autopilot_chat_session",
                      {Json{{"task_id", 3}, {"person_id", "p1"}, {"session_id", "old"}, {"created_at", "2026-01-01"}},
                       Json{{"task_id", 3}, {"person_id", "p1"}, {"session_id", "new"}, {"created_at", "2026-01-02"}},
                       Json{{"task_id", 3}, {"person_id", "p2"}, {"session_id", "other"}, {"created_at", "2026-01-03"}}});
  auto svc = client();
  log::Capture logs;
  auto session = svc.get_autopilot_chat_session(3, "p1");
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["session_id"], "new");
  EXPECT_TRUE(logs.has(info, "✅ Retrieved autopilot chat session for task 3: new"));
  EXPECT_FALSE(svc.get_autopilot_chat_session(4, "p1"));
  EXPECT_TRUE(logs.has(info, "📭 No autopilot chat session found for task 4 and person p1"));
}

class ConversationTest : public SupabaseStateServiceTest {
 protected:
  // The key is in the environment only while the client is built; the scope ends on return and the
  // client keeps working with what it read. This lets one test hold several clients with different
  // keys, or one with none.
  SupabaseStateService keyed_client(const std::string& key) {
    env::ScopedEnv e;
    e.set("ENCRYPTION_KEY", key);
    return client();
  }
  std::string read_back(SupabaseStateService& svc) {
    auto rows = svc.get_conversation_history("s1", 1);
    EXPECT_TRUE(rows && rows->size() == 1u);
    return rows && !rows->empty() ? (*rows)[0]["message"].get<std::string>() : "";
  }
  // GoogleTest builds a new fixture object for each test, so every test gets a key of its own.
  const std::string key_ = crypto::Fernet::generate_key();
};

TEST_F(ConversationTest, EncryptedMessagesUseTheSplitFormAndReadBack) {
  auto svc = keyed_client(key_);
  // Has to hold before going on, because a client without a key would still store the message, in
  // plain form.
  ASSERT_TRUE(svc.has_fernet());
  log::Capture logs;
  const std::string text = "Meet at 10 — café ☕";
  ASSERT_TRUE(svc.create_conversation_message("s1", text));
  EXPECT_TRUE(logs.has(info, "✅ Created encrypted conversation message for session s1"));
  auto body = last_body();
  EXPECT_EQ(body["node_chat_session_id"], "s1");
  EXPECT_EQ(body["initiator_id"], "node-1");
  EXPECT_EQ(body["recipient_id"], "person-1");
  EXPECT_FALSE(body.contains("message"));
  // Each of these columns holds 16 characters of the token. Base64 writes 16 bytes as five full
  // groups of three plus one byte, so 5 × 4 + 4 = 24 characters ending in "==".
  for (const char* col : {"iv", "tag"}) {
    const std::string v = body[col];
    EXPECT_EQ(v.size(), 24u) << col;
    EXPECT_EQ(v.substr(22), "==") << col;
  }
  // The three pieces join into a Fernet token of this key.
  auto token = *crypto::base64_decode(body["iv"].get<std::string>()) +
               *crypto::base64_decode(body["cipher"].get<std::string>()) +
               *crypto::base64_decode(body["tag"].get<std::string>());
  // Decrypts with a separate Fernet object, so the stored form is shown to be a real token and not
  // merely something that the service can undo itself.
  EXPECT_EQ(crypto::Fernet::from_key(key_)->decrypt(token), text);

  auto rows = svc.get_conversation_history("s1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["message"], text);
  EXPECT_EQ((*rows)[0]["iv"], body["iv"]);  // stored columns handed on unchanged
  EXPECT_TRUE(logs.has(info, "✅ Retrieved and decrypted 1 conversation messages for session s1"));

  // Read by a client with another key or with none.
  auto other = keyed_client(crypto::Fernet::generate_key());
  // A row that cannot be decrypted does not fail the read. The history still returns it, with a
  // placeholder as its text, and the wording tells a wrong key from a missing one.
  EXPECT_EQ(read_back(other), "[Encrypted message - decryption failed]");
  EXPECT_TRUE(logs.contains("Fernet decryption error: "));
  auto none = client();
  EXPECT_EQ(read_back(none), "[Encrypted message - decryption not available]");
}

TEST_F(ConversationTest, ReadableTextPlaceholders) {
  auto svc = keyed_client(key_);
  // Returns just the encrypted columns and sends nothing, so rows can be altered by hand and
  // passed straight to decrypt_message_row.
  Json good = svc.encrypt_message("secret");
  auto with = [&](Json row) { return svc.decrypt_message_row(row); };
  Json both = good;
  both["message"] = "plain";
  Json bad_iv = good, bad_cipher = good, bad_tag = good;
  bad_iv["iv"] = "!!!!";
  bad_cipher["cipher"] = "not base64";
  // Well-formed Base64 that decodes to the right 16 bytes, so unlike the two rows above it is not
  // stopped at decoding its column but fails once the pieces are joined and checked.
  bad_tag["tag"] = "AAAAAAAAAAAAAAAAAAAAAA==";
  // The encrypted columns are used only when cipher, iv and tag are all non-empty; then they win
  // over the message, even if decryption fails. If one is empty or null, as in the row with cipher
  // "c" and an empty iv, the plain message is used. With no message either, the last placeholder
  // is returned.
  struct Case {
    Json row;
    std::string text;
  } cases[] = {
      {good, "secret"},
      {both, "secret"},  // the encrypted columns win
      {bad_iv, "[Encrypted message - decryption failed]"},
      {bad_cipher, "[Encrypted message - decryption failed]"},
      {bad_tag, "[Encrypted message - decryption failed]"},
      {Json{{"message", "plain"}, {"cipher", nullptr}, {"iv", nullptr}, {"tag", nullptr}}, "plain"},
      {Json{{"message", "plain"}, {"cipher", "c"}, {"iv", ""}, {"tag", "t"}}, "plain"},
      {Json{{"cipher", ""}, {"iv", ""}, {"tag", ""}}, "[Unable to decrypt message - no encrypted data found]"},
      {Json{{"message", nullptr}}, "[Unable to decrypt message - no encrypted data found]"},
      {Json::object(), "[Unable to decrypt message - no encrypted data found]"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.row), c.text) << c.row.dump();
  // A token whose plaintext is not UTF-8 is not handed on.
  auto f = crypto::Fernet::from_key(key_);
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The token itself is correctly signed with the
  // right key, so decryption succeeds and only the check of the resulting text can reject it.
  auto t = *f->encrypt(std::string("\xff\xfe", 2));
  // The split works on the token's text, not on Fernet's inner fields: the first 16 characters go
  // to "iv", the last 16 to "tag" and the rest to "cipher", each then encoded in Base64 again. The
  // column names therefore do not stand for the cryptographic IV and the full signature.
  Json raw = {{"iv", crypto::base64_encode(t.substr(0, 16))},
              {"cipher", crypto::base64_encode(t.substr(16, t.size() - 32))},
              {"tag", crypto::base64_encode(t.substr(t.size() - 16))}};
  EXPECT_EQ(with(raw), "[Encrypted message - decryption failed]");
}

// Other applications share these rows: Python's cryptography writes a row in
// the split form that we read, and reads the row that we wrote.
TEST_F(ConversationTest, SplitFormInteroperatesWithPython) {
  const std::string python = "/usr/bin/python3";
  // Only a missing interpreter skips the test. If Python is there but its cryptography module is
  // not, the script exits with an error and the exit code check below fails.
  if (proc::find_executable(python).empty()) GTEST_SKIP() << "no " << python;
  auto svc = keyed_client(key_);
  Json ours = svc.encrypt_message("from C++ ✓");
  // Joins our three pieces and decrypts them, then encrypts a text of its own and cuts that token
  // the same way. Python's Fernet handles tokens as URL-safe Base64 text, so t[:16] and t[-16:]
  // are characters of that text, which is what the C++ side must cut as well.
  const char* script = R"(import base64, json, sys
from cryptography.fernet import Fernet
req = json.load(sys.stdin)
f = Fernet(req["key"].encode())
row = req["row"]
t = b"".join(base64.b64decode(row[c]) for c in ("iv", "cipher", "tag"))
read = f.decrypt(t).decode()
t = f.encrypt("from Python ✓".encode())
print(json.dumps({"read": read, "iv": base64.b64encode(t[:16]).decode(),
                  "cipher": base64.b64encode(t[16:-16]).decode(), "tag": base64.b64encode(t[-16:]).decode()}))
)";
  // Key and row travel over standard input, so the key does not appear in the command line. The
  // run is limited to 20 seconds.
  auto result = proc::default_launcher()->run({python, {"-c", script}}, 20s, Json{{"key", key_}, {"row", ours}}.dump());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto answer = Json::parse(result.out);
  EXPECT_EQ(answer["read"], "from C++ ✓");
  // The answer also holds the "read" field, which does not disturb the decryption, as only the
  // row's own columns matter.
  EXPECT_EQ(svc.decrypt_message_row(answer), "from Python ✓");
}

// Keys written in the standard Base64 alphabet or with a line break after
// them are what other applications accept; encryption must stay on with them,
// and stored columns broken into lines still read.
TEST_F(ConversationTest, KeyFormsOtherApplicationsAcceptKeepEncryptionOn) {
  std::string raw;
  // These three bytes split into the 6-bit values 62, 63, 62, 63, which are "+/+/" in the standard
  // alphabet and "-_-_" in the URL-safe one, so the two spellings of this key really differ. Ten
  // rounds give 30 bytes, and "ok" brings them to the 32 that a Fernet key needs.
  for (int i = 0; i < 10; ++i) raw += std::string("\xfb\xff\xbf", 3);
  raw += "ok";
  const std::string canonical = crypto::base64url_encode(raw);
  auto reference = keyed_client(canonical);
  for (const std::string& key : {crypto::base64_encode(raw), canonical + "\n", crypto::base64_encode(raw) + "\r\n"}) {
    // Dumped as JSON so that a line break in the key shows as \n in a failure message.
    SCOPED_TRACE(Json(key).dump());
    log::Capture logs;
    auto svc = keyed_client(key);
    ASSERT_TRUE(svc.has_fernet());
    EXPECT_FALSE(logs.contains("encryption disabled"));
    ASSERT_TRUE(svc.create_conversation_message("s1", "kept secret"));
    Json body = last_body();
    EXPECT_FALSE(body.contains("message"));
    // The reference client was given the canonical spelling, so reading the row with it shows that
    // the other spelling led to the same key and not just to some working key.
    EXPECT_EQ(reference.decrypt_message_row(body), "kept secret");
    // A line break inside the stored Base64 has to be skipped when the column is decoded,
    // otherwise the row would read as a failed decryption.
    body["cipher"] = body["cipher"].get<std::string>().insert(20, "\n");
    EXPECT_EQ(svc.decrypt_message_row(body), "kept secret");
  }
}

TEST_F(ConversationTest, WithoutAKeyMessagesAreStoredPlain) {
  // The last key has the usual 44 characters, but 40 of them decode to only 30 bytes and the rest
  // is padding, so a check of its length as text would not be enough to refuse it.
  for (const std::string& key : std::vector<std::string>{"", "not-a-fernet-key", crypto::Fernet::generate_key().substr(0, 40) + "===="}) {
    log::Capture logs;
    auto svc = keyed_client(key);
    EXPECT_FALSE(svc.has_fernet());
    if (key.empty()) {
      EXPECT_TRUE(logs.has(warn, "ENCRYPTION_KEY environment variable not found - encryption disabled"));
    } else {
      EXPECT_TRUE(logs.has(warn, "Invalid encryption key format, attempting to fix..."));
      EXPECT_TRUE(logs.has(err, "Unable to initialize encryption with provided key - encryption disabled"));
      // The log is searched for the complete key text, which is why the empty key takes the other
      // branch: an empty string would be found in any line.
      EXPECT_FALSE(logs.contains(key)) << "the key must not be logged";
    }
    ASSERT_TRUE(svc.create_conversation_message("s1", "hello"));
    EXPECT_TRUE(logs.has(warn, "Encryption not available, storing message unencrypted"));
    auto body = last_body();
    // Plain rows carry the text in "message" and no cipher column. That is how the reader tells
    // the two forms apart, so the text also reads back on a client without a key.
    EXPECT_EQ(body["message"], "hello");
    EXPECT_FALSE(body.contains("cipher"));
    EXPECT_EQ(read_back(svc), "hello");
  }
}

TEST_F(ConversationTest, EmptyMessagesAndMissingIds) {
  auto svc = keyed_client(key_);
  // An empty text is not encrypted. It is stored as three empty columns without a message, so it
  // reads back as the "no encrypted data" placeholder and not as an empty string.
  ASSERT_TRUE(svc.create_conversation_message("s1", ""));
  auto body = last_body();
  EXPECT_EQ(body["cipher"], "");
  EXPECT_EQ(body["iv"], "");
  EXPECT_EQ(body["tag"], "");
  EXPECT_FALSE(body.contains("message"));
  EXPECT_EQ(read_back(svc), "[Unable to decrypt message - no encrypted data found]");

  ASSERT_TRUE(svc.create_conversation_message("s1", "x", "me", "you"));
  EXPECT_EQ(last_body()["initiator_id"], "me");

  log::Capture logs;
  sim_.clear_requests();
  // PERSON_ID is still set, so one missing id is enough to refuse the message. The refusal comes
  // before any request is sent, as the empty request list below shows.
  AutopilotConfig::NODE_ID.clear();
  EXPECT_FALSE(svc.create_conversation_message("s1", "x"));
  EXPECT_TRUE(logs.has(err, "Both NODE_ID and PERSON_ID must be configured to create conversation messages"));
  EXPECT_TRUE(sim_.requests().empty());
}


// Passes requests on; the first `lose` POSTs reach the tables, but their
// answers are lost on the way back (as a time-out).
class LosingAnswers : public http::Client {
 public:
  explicit LosingAnswers(int lose) : lose_(lose) {}
  http::Response send(const http::Request& request) override {
    // Sending comes first on purpose: the row is already in the table when the answer is replaced,
    // which is the state a retry has to cope with.
    http::Response res = inner_->send(request);
    // Only POSTs lose their answers. GETs pass through, so the service can still look up whether
    // its note arrived, and once the counter reaches zero later POSTs are answered normally too.
    if (request.method == "POST" && lose_ > 0) {
      --lose_;
      res = http::Response{};
      res.error = http::ErrorKind::kTimeout;
      res.error_message = "Timeout was reached";
    }
    return res;
  }

 private:
  std::shared_ptr<http::Client> inner_ = http::default_client();
  int lose_;
};

TEST_F(SupabaseStateServiceTest, NoteWritesAndEventUpdatesAreRetriedThroughShortFaults) {
  struct Case {
    std::string name;
    sim::Fault fault;
  };
  // The last number of each fault is how many requests it answers: with 3, three tries fail and
  // the fourth gets through. A 502, a 503 and a 429 must all be treated as passing faults.
  const std::vector<Case> cases = {
      {"503", sim::Fault{"", kRest, 503, "down", "text/plain", 0ms, 3}},
      {"502 from a proxy", sim::Fault{"", kRest, 502, "<html>bad gateway</html>", "text/html", 0ms, 2}},
      {"429", sim::Fault{"", kRest, 429, "slow down", "text/plain", 0ms, 1}},
  };
  for (const auto& c : cases) {
    sim::set_table_rows(sim_, "node_note", {});
    auto svc = retrying_client();
    log::Capture logs;
    sim_.inject(c.fault);
    EXPECT_TRUE(svc.create_node_note(7, "the answer", 3)) << c.name << "\n" << logs.dump();
    // The failed tries were answered by the fault and stored nothing, so one row shows that the
    // note was written once, by the try that got through.
    EXPECT_EQ(sim::table_rows(sim_, "node_note").size(), 1u) << c.name;
    EXPECT_TRUE(logs.has(info, "✅ Created node note for event 7")) << c.name;
    EXPECT_TRUE(logs.contains("Retrying creating node note for event 7 in ")) << c.name;
    // An error line would report a failure although the write succeeded in the end, so retried
    // tries may only leave the "Retrying" lines.
    EXPECT_FALSE(logs.contains("❌")) << c.name << "\n" << logs.dump();
    // The first injection has been used up by the note, so the event update needs its own to be
    // retried as well.
    sim_.inject(c.fault);
    EXPECT_TRUE(svc.mark_node_event_completed(7)) << c.name;
    EXPECT_TRUE(logs.has(info, "✅ Updated node event 7 to 'completed'")) << c.name;
  }
  sim_.clear_faults();
}

TEST_F(SupabaseStateServiceTest, ANoteWhoseAnswerWasLostIsFoundNotWrittenTwice) {
  {
    log::Capture logs;
    // Another note of the same event at the same time, with other text, is not this one.
    clock_->advance(1s);
    // Written at the same fake time as the note below and for the same event and task, so only the
    // text tells them apart. If it were taken for the lost note, no fault would show in the
    // result, but "the answer" would not be guaranteed to be stored.
    ASSERT_TRUE(client().create_node_note(7, "in progress", 3));
    auto svc = retrying_client(std::make_shared<LosingAnswers>(1));
    EXPECT_TRUE(svc.create_node_note(7, "the answer", 3)) << logs.dump();
    auto rows = sim::table_rows(sim_, "node_note");
    // One row for each text. A retry that simply posted again would leave three, as the first POST
    // did reach the table.
    ASSERT_EQ(rows.size(), 2u) << logs.dump();
    EXPECT_EQ(rows[1]["note"], "the answer");
    EXPECT_TRUE(logs.contains("creating node note for event 7: an earlier try had reached the tables")) << logs.dump();
  }
}

TEST_F(SupabaseStateServiceTest, RetriesEndAfterTheWindowWithThePartsLine) {
  auto svc = retrying_client();
  const auto sleeps_before = clock_->sleeps().size();
  log::Capture logs;
  // The count is far larger than the number of tries that fit into the window, so the retries end
  // because time runs out and not because the fault does.
  sim_.inject(sim::Fault{"", kRest, 503, "down", "text/plain", 0ms, 100000});
  const auto start = clock_->steady_now();
  EXPECT_FALSE(svc.create_node_note(7, "the answer", 3));
  const auto spent = clock_->steady_now() - start;
  // Measured on the fake clock. The retries may not pass the 60-second window, yet must use at
  // least 40 seconds of it before giving up.
  EXPECT_LE(spent, 60s);
  EXPECT_GE(spent, 40s);
  auto sleeps = clock_->sleeps();
  ASSERT_GT(sleeps.size(), sleeps_before + 3);
  // Only waits added by this call are looked at, and none may exceed 8 seconds. The check before
  // it asks for at least four waits.
  for (size_t i = sleeps_before; i < sleeps.size(); ++i) EXPECT_LE(sleeps[i], 8s);
  const auto records = logs.records();
  // Counts records at warning level or above. The tries in between log below that level, so an
  // outage leaves one error line per operation and not one per try.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const log::Record& r) { return r.level >= spdlog::level::warn; }),
            1)
      << logs.dump();
  EXPECT_TRUE(logs.has(err, "❌ Failed to create node note for event 7: 503 - down"));
  EXPECT_TRUE(sim::table_rows(sim_, "node_note").empty());

  // A refusal that another try cannot change is final at once.
  sim_.clear_faults();
  // The fault with the large count must be removed and the earlier tries forgotten, otherwise the
  // 400 below might not be served and the count of one request could not hold.
  sim_.clear_requests();
  sim_.inject(sim::Fault{"", kRest, 400, "bad", "text/plain"});
  EXPECT_FALSE(svc.mark_node_event_failed(7));
  // The client still has its full window, so a single request shows that a 400 is not retried at
  // all.
  EXPECT_EQ(sim_.requests_to(kRest).size(), 1u);
  EXPECT_TRUE(logs.has(err, "❌ Failed to update node event 7: 400 - bad"));
}

TEST_F(SupabaseStateServiceTest, NotesOfAnEventSinceATime) {
  auto svc = client();
  sim::set_table_rows(sim_, "node_note", {});
  ASSERT_TRUE(svc.create_node_note(7, "early", 3));
  clock_->advance(2s);
  // Lies between the first note, stamped at second 0, and the two stamped at second 2. Of those
  // two, the event filter removes the one for event 8, which leaves "late".
  const std::string since = "2026-01-01T00:00:01";
  ASSERT_TRUE(svc.create_node_note(7, "late", 3));
  ASSERT_TRUE(svc.create_node_note(8, "other event", 3));
  auto rows = svc.get_node_notes_by_event_since(7, since);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["note"], "late");
  // The condition is "gte", so a note stamped exactly at the given time is included. Only the two
  // selected columns are asked for.
  EXPECT_EQ(last_request().query, "select=note%2Ccreated_at&event_id=eq.7&created_at=gte.2026-01-01T00%3A00%3A01");
}

TEST_F(SupabaseStateServiceTest, RetryWindowComesFromTheSetting) {
  env::ScopedEnv e;
  e.set("STATE_STORE_RETRY_SECONDS", "2.5");
  EXPECT_EQ(client().retry_policy().window, 0ms);  // the fixture's own
  // Built directly because client() replaces the policy after construction, which would hide the
  // value taken from the environment.
  SupabaseStateService svc(sim_.url(sim::kSupabasePrefix), sim::kSupabaseSimApiKey, nullptr, clock_);
  // Fractions of a second are kept: "2.5" becomes 2500ms and is not cut to 2 seconds.
  EXPECT_EQ(svc.retry_policy().window, 2500ms);
  e.set("STATE_STORE_RETRY_SECONDS", "soon");
  log::Capture logs;
  SupabaseStateService fallback(sim_.url(sim::kSupabasePrefix), sim::kSupabaseSimApiKey, nullptr, clock_);
  // A value that is not a number falls back to the default window, with a log line naming the
  // setting, so a mistyped setting does not switch the retries off.
  EXPECT_EQ(fallback.retry_policy().window, 60s);
  EXPECT_TRUE(logs.contains("STATE_STORE_RETRY_SECONDS must be a number of seconds")) << logs.dump();
}

}  // namespace
}  // namespace vt
