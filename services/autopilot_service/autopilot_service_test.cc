#include "services/autopilot_service/autopilot_service.h"

#include <deque>
#include <map>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "config/autopilot_config.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/autopilot_service/execution_timing.h"
#include "services/autopilot_service/supabase_state_service.h"
#include "sim/platform_sim.h"
#include "sim/sim_supabase.h"
#include "tests/test_support.h"

namespace vt {
namespace {
using namespace std::chrono;

const char* kPerson = "person-00042";

// Takes the parsed date and time fields directly as UTC; an offset in the text would not be
// applied here, so callers pass text without one.
system_clock::time_point at(const std::string& utc) {
  return system_clock::time_point{timing::parse_iso8601(utc).fields.time_since_epoch()};
}

// An orchestrator whose answers are scripted per event summary: each entry is
// an answer, or an error when it starts with "!".
class ScriptedOrchestrator : public EventOrchestrator {
 public:
  // Keyed by event summary and consumed from the front, so a first attempt and its retry take
  // successive entries: {"!boom", "fixed it"} fails once and then answers.
  std::map<std::string, std::deque<std::string>> script;
  // Filled before an answer is chosen, so prompts of calls that throw are recorded too, in call
  // order.
  std::vector<std::string> prompts;
  // Parallel to prompts: the same index belongs to the same call.
  std::vector<std::optional<std::string>> sessions;

  std::string chat(const std::string& node_id, const std::string& message,
                   const std::optional<std::string>& session_id,
                   const std::function<void(const std::string&)>& on_log) override {
    // The node ID must be the one start_sim() put into the configuration.
    EXPECT_EQ(node_id, "node-7");
    prompts.push_back(message);
    sessions.push_back(session_id);
    on_log("thinking");
    // Skips the six characters of "Task: " and stops at the first newline. In "Task: Second try\n"
    // the newline is at 16, so ten characters are taken and give "Second try". The prompt
    // therefore has to begin with the task line for the script to be found.
    std::string summary = message.substr(6, message.find('\n') - 6);
    // Indexing creates an empty queue for a summary without a script; that case, like a used-up
    // script, gets the default answer below.
    auto& queue = script[summary];
    if (queue.empty()) return "done: " + summary;
    std::string next = queue.front();
    queue.pop_front();
    // The text after "!" becomes the exception's message, which the service reports as
    // "Orchestrator error: boom" in the notes and records.
    if (!next.empty() && next[0] == '!') throw std::runtime_error(next.substr(1));
    return next;
  }
};

// Builds a task event as the cloud service delivers it. The node ID is derived from the event ID,
// so event 103 has node 603 and the two can't be confused in printed lines. Without a time the
// execution_time key is absent rather than null.
Json event(int id, int task, const std::string& status, const std::string& summary,
                   const std::optional<std::string>& time) {
  Json e = {{"id", id},         {"task_id", task},           {"map_node_id", 500 + id},
                    {"status", status}, {"summary", summary},        {"description", summary + " details"},
                    {"person_id", kPerson}};
  if (time) e["execution_time"] = *time;
  return e;
}

// Shared setup for the service tests. Each test gets its own clock starting at 08:00 UTC on
// 2025-01-15; the simulator exists only once a test calls start_sim(), so the request helpers
// below can't be used before that.
class AutopilotServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration consists of static values shared by the whole process, so it is reset on
    // both sides of a test to keep one test's settings out of the next.
    AutopilotConfig::reset_for_testing();
    clock_ = std::make_shared<FakeClock>(at("2025-01-15T08:00:00"));
  }
  void TearDown() override { AutopilotConfig::reset_for_testing(); }

  // Starts the simulator on the given seed and directs both the state store and the cloud service
  // to it. Call it before make(true, ...), because the state store client takes its address and
  // key from the environment when it is built. The return type is void because ASSERT_TRUE needs
  // that.
  void start_sim(Json seed) {
    sim_ = std::make_unique<sim::PlatformSim>(std::move(seed));
    ASSERT_TRUE(sim_->start());
    env_.set("SUPABASE_URL", sim_->url(sim::kSupabasePrefix)).set("SUPABASE_ANON_KEY", sim::kSupabaseSimApiKey);
    env_.unset("ENCRYPTION_KEY");
    AutopilotConfig::BREVANE_BASE_URL = sim_->url(sim::kBrevanePrefix);
    AutopilotConfig::BREVANE_TOKEN = "brevane-token";
    AutopilotConfig::BREVANE_TIMEOUT = 5;
    AutopilotConfig::PERSON_ID = kPerson;
    AutopilotConfig::NODE_ID = "node-7";
    // This ID returns in the path of the request that starts the chat session and in the
    // conversation state's completion text.
    AutopilotConfig::NODE_HOST_AUTOPILOT_ID = "77";
    // With both zones at UTC, event times without an offset mean the same instants as the fake
    // clock's.
    AutopilotConfig::USER_TIMEZONE = "UTC";
    AutopilotConfig::SERVER_TIMEZONE = "UTC";
    // Ends up as the last path segment of the clean-up request and as "for 3 days" in its state
    // text.
    AutopilotConfig::CLEANUP_DAYS = 3;
  }

  // Builds a service on the fake clock, with or without a state store. The orchestrator stays
  // owned by the test and must outlive the service; null means that execution is simulated.
  // deps.http stays unset, so requests go through the default client to the simulator.
  std::unique_ptr<AutopilotService> make(bool store, EventOrchestrator* orchestrator) {
    AutopilotServiceDeps deps;
    deps.clock = clock_;
    // A fixed zero offset makes results independent of the zone of the machine running the tests.
    // The abbreviation pointer may be null.
    deps.machine_offset = [](system_clock::time_point, std::string* abbr) {
      if (abbr) *abbr = "UTC";
      return seconds{0};
    };
    if (orchestrator)
      deps.make_orchestrator = [orchestrator]() -> std::unique_ptr<EventOrchestrator> {
        // The factory has to hand over ownership, but the test wants to inspect its orchestrator
        // afterwards. This forwarding wrapper is what the service owns and destroys; the inner
        // object is untouched.
        struct Borrowed : EventOrchestrator {
          EventOrchestrator* inner;
          explicit Borrowed(EventOrchestrator* o) : inner(o) {}
          std::string chat(const std::string& n, const std::string& m, const std::optional<std::string>& s,
                           const std::function<void(const std::string&)>& l) override {
            return inner->chat(n, m, s, l);
          }
        };
        return std::make_unique<Borrowed>(orchestrator);
      };
    else
      deps.make_orchestrator = OrchestratorFactory{};
    return std::make_unique<AutopilotService>(store, deps);
  }

  // Supabase requests of one table and method since the last mark().
  std::vector<Json> table_requests(const std::string& table, const std::string& method) {
    std::vector<Json> out;
    // The full request log is fetched each time and read from mark_ on, so the index counts
    // requests to every table, not just the one asked for.
    auto all = sim::supabase_requests(*sim_);
    for (size_t i = mark_; i < all.size(); ++i)
      if (all[i].value("table", "") == table && all[i].value("method", "") == method) out.push_back(all[i]);
    return out;
  }
  // Hides everything received so far from the request helpers, so that the next cycle or reset can
  // be counted from zero.
  void mark() { mark_ = sim::supabase_requests(*sim_).size(); }

  // (description, status, log) of every autopilot_state write, in order.
  std::vector<std::tuple<std::string, std::string, std::string>> state_writes() {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& r : table_requests("autopilot_state", "PATCH")) {
      std::string query = r.value("query", "");
      // Stands for a write without a description filter, such as the one that ends a reset by
      // addressing all rows.
      std::string description = "*";
      auto q = query.find("description=eq.");
      if (q != std::string::npos) {
        // Skips the 15 characters of "description=eq." and takes the rest of the query, which
        // works while the filter comes last. Plus signs are turned back into spaces:
        // "Get+Task+list" gives "Get Task list".
        description = query.substr(q + 15);
        for (auto& c : description)
          if (c == '+') c = ' ';
      }
      // With exceptions switched off, a malformed body yields a discarded value; replacing it by
      // an empty object lets the lookups below fall back to empty text instead of throwing.
      auto body = Json::parse(r.value("body", ""), nullptr, false);
      if (!body.is_object()) body = Json::object();
      out.emplace_back(description, body.value("status", ""), body.value("log", ""));
    }
    return out;
  }

  // Collects the statuses written for each event in write order, keyed by the ID in the query's
  // filter. A body that isn't an object is kept as an empty status, so the unexpected write still
  // shows up in the comparison.
  std::map<std::string, std::vector<std::string>> event_statuses() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& r : table_requests("node_event", "PATCH")) {
      std::string query = r.value("query", "");
      auto body = Json::parse(r.value("body", ""), nullptr, false);
      out[query.substr(query.find("id=eq.") + 6)].push_back(body.is_object() ? body.value("status", "") : "");
    }
    return out;
  }

  // Collects the notes posted per event, in order. The key is the ID's JSON text: the integer 101
  // gives 101, while a string ID would keep its quotes and miss the lookup.
  std::map<std::string, std::vector<std::string>> notes() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& r : table_requests("node_note", "POST")) {
      auto body = Json::parse(r.value("body", ""), nullptr, false);
      if (body.is_object()) out[body["event_id"].dump()].push_back(body.value("note", ""));
    }
    return out;
  }

  // Shared with the services under test, so a test can read or set the time that their pauses and
  // waits use.
  std::shared_ptr<FakeClock> clock_;
  env::ScopedEnv env_;
  std::unique_ptr<sim::PlatformSim> sim_;
  size_t mark_ = 0;
};

TEST_F(AutopilotServiceTest, whole_cycle_records_states_statuses_and_notes_per_path) {
  Json seed;
  seed["generated_task_events"][kPerson] = {
      event(101, 11, "pending", "First try", std::string("2025-01-15T08:30:00")),
      event(102, 12, "queued", "Second try", std::string("2025-01-15T08:10:00")),
      event(103, 11, "pending", "Never works", std::nullopt),
      event(104, 12, "completed", "Old news", std::string("2025-01-14T08:00:00")),
  };
  seed["supabase"]["node_event"] = Json::array();
  for (int id : {101, 102, 103, 104}) seed["supabase"]["node_event"].push_back({{"id", id}, {"status", "pending"}});
  seed["supabase"]["autopilot_chat_session"] = {
      {{"id", 1}, {"task_id", 11}, {"person_id", kPerson}, {"session_id", "sess-11"}, {"created_at", "2025-01-10T00:00:00"}}};
  seed["supabase"]["node_chat_conversation"] = {{{"id", 1},
                                                 {"created_at", "2025-01-14T15:04:05.123456+00:00"},
                                                 {"node_chat_session_id", "sess-11"},
                                                 {"message", "please hurry"},
                                                 {"initiator_id", kPerson},
                                                 {"recipient_id", "node-7"}}};
  start_sim(seed);

  ScriptedOrchestrator orchestrator;
  orchestrator.script["Second try"] = {"!boom", "fixed it"};
  orchestrator.script["Never works"] = {"!down", "!still down"};
  orchestrator.script["First try"] = {"all good"};
  auto service = make(true, &orchestrator);
  ASSERT_TRUE(service->has_state_store());

  ::testing::internal::CaptureStdout();
  auto result = service->start_autopilot();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.dump(), R"({"status":"success","message":"Data download initiated"})");
  EXPECT_EQ(service->get_current_state(), "rest");

  // State writes: LAUNCH opens, each state in progress then completed, REST, LAUNCH closes.
  auto writes = state_writes();
  ASSERT_EQ(writes.size(), 25u);
  EXPECT_EQ(writes.front(), std::make_tuple(std::string("Launch"), std::string("in progress"),
                                            std::string("Autopilot server launching")));
  EXPECT_EQ(writes[23], std::make_tuple(std::string("rest"), std::string("completed"),
                                        std::string("Autopilot cycle completed successfully")));
  EXPECT_EQ(writes[24], std::make_tuple(std::string("Launch"), std::string("completed"),
                                        std::string("Autopilot server launched successfully")));
  const char* order[] = {"Get Task list", "Get Event workflows for each task", "Get Notes for each task",
                         "Get Updated account info", "Get last N conversation history for each task",
                         "Get Current Schedule", "Create events for each task",
                         "Create system event to update schedule", "Create system event to clean up memory",
                         "Create system event for Reflection", "Execute events for the current session"};
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(std::get<0>(writes[1 + 2 * i]), order[i]);
    EXPECT_EQ(std::get<1>(writes[1 + 2 * i]), "in progress");
    EXPECT_EQ(std::get<0>(writes[2 + 2 * i]), order[i]);
    EXPECT_EQ(std::get<1>(writes[2 + 2 * i]), "completed");
  }
  EXPECT_EQ(std::get<2>(writes[4]), "Retrieved 4 events from API: 3 queued, 1 skipped (completed)");
  EXPECT_EQ(std::get<2>(writes[10]), "Conversation history system initialized for NODE_HOST_AUTOPILOT_ID: 77");
  EXPECT_EQ(std::get<2>(writes[14]), "Processed 4 task events from Brevane API: 3 executable, 1 skipped (completed)");
  EXPECT_EQ(std::get<2>(writes[18]), "Memory cleanup event created and API call completed for 3 days");
  EXPECT_EQ(std::get<2>(writes[22]), "Processed 7 events: 6 executed (3 Brevane, 3 system), 1 skipped (completed)");

  // Event statuses and notes per execution path.
  auto statuses = event_statuses();
  EXPECT_EQ(statuses["101"], (std::vector<std::string>{"queued", "in progress", "completed"}));
  EXPECT_EQ(statuses["102"], (std::vector<std::string>{"queued", "in progress", "retrying", "completed"}));
  EXPECT_EQ(statuses["103"], (std::vector<std::string>{"queued", "in progress", "retrying", "failed"}));
  EXPECT_EQ(statuses.count("104"), 0u);
  auto written = notes();
  EXPECT_EQ(written["101"], (std::vector<std::string>{"all good"}));
  EXPECT_EQ(written["102"], (std::vector<std::string>{"Orchestrator error: boom", "[RETRY SUCCESS] fixed it"}));
  EXPECT_EQ(written["103"], (std::vector<std::string>{"Orchestrator error: down"}));

  // Execution order by time text: no time first; the retry prompts lack the IDs.
  ASSERT_EQ(orchestrator.prompts.size(), 5u);
  EXPECT_EQ(orchestrator.prompts[0].rfind("Task: Never works\n", 0), 0u);
  EXPECT_NE(orchestrator.prompts[0].find("EVENT ID: 103"), std::string::npos);
  EXPECT_NE(orchestrator.prompts[0].find("CHAT SESSION ID: sess-11"), std::string::npos);
  EXPECT_NE(orchestrator.prompts[0].find("[1] User (person-00042) → node-7 - 2025-01-14 15:04:05 UTC:\nplease hurry"),
            std::string::npos);
  EXPECT_EQ(orchestrator.prompts[1].find("EVENT ID"), std::string::npos);
  EXPECT_EQ(orchestrator.prompts[1].find("TASK ID"), std::string::npos);
  EXPECT_EQ(orchestrator.prompts[2].rfind("Task: Second try\n", 0), 0u);
  EXPECT_EQ(orchestrator.prompts[4].rfind("Task: First try\n", 0), 0u);
  // The later note of task 11 reaches the next event of that task.
  EXPECT_NE(orchestrator.prompts[4].find("[1] Event 103 - "), std::string::npos);
  EXPECT_EQ(orchestrator.sessions[2], std::nullopt);

  // Execution records.
  const auto& records = service->session_data()["executed_events"];
  ASSERT_EQ(records.size(), 6u);
  Json failed = records[0];
  std::vector<std::string> keys;
  for (auto it = failed.begin(); it != failed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "summary", "description", "task_id", "map_node_id",
                                            "scheduled_execution_time", "actual_execution_start", "status",
                                            "error", "source", "execution_method", "retry_info"}));
  EXPECT_EQ(failed["error"], "Orchestrator retry error: still down");
  EXPECT_EQ(failed["retry_info"]["first_attempt_error"], "Orchestrator error: down");
  EXPECT_EQ(records[1]["retry_info"]["retry_successful"], true);
  EXPECT_EQ(records[1]["execution_method"], "orchestrator");
  EXPECT_EQ(records[2]["scheduled_execution_time"], "2025-01-15T08:30:00");
  EXPECT_GE(records[2]["actual_execution_start"].get<std::string>(), "2025-01-15T08:30:00");
  std::vector<std::string> system_keys;
  for (auto it = records[3].begin(); it != records[3].end(); ++it) system_keys.push_back(it.key());
  EXPECT_EQ(system_keys, (std::vector<std::string>{"event_id", "action", "status", "executed_at", "source"}));
  EXPECT_EQ(records[3]["event_id"], "schedule_update_event");
  EXPECT_EQ(records[4]["event_id"], "memory_cleanup_event");
  EXPECT_EQ(records[5]["source"], "system");

  EXPECT_NE(out.find("    1. Event ID 103 (Task 11, Node 603) at No time: Never works\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    2. Event ID 102 (Task 12, Node 602) at 2025-01-15T08:10:00: Second try (wait: 589.7s)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    ❌ Event 103 failed after retry. First error: Orchestrator error: down, Retry error: "
                     "Orchestrator retry error: still down\n"),
            std::string::npos);
  EXPECT_NE(out.find("    📈 Timing accuracy: 2 events executed at scheduled times\n"), std::string::npos);

  auto cleanup = sim_->requests_to(std::string(sim::kBrevanePrefix) + "/node-task-events/cleanup/", "DELETE");
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0].path, std::string(sim::kBrevanePrefix) + "/node-task-events/cleanup/3");
  auto start_chat = sim_->requests_to(std::string(sim::kBrevanePrefix) + "/node-chat/sessions/autopilot/77", "POST");
  ASSERT_EQ(start_chat.size(), 1u);
  EXPECT_TRUE(start_chat[0].body.empty());
  EXPECT_EQ(start_chat[0].header("Authorization"), "brevane-token");

  // Summary after a successful event request: nine cache keys, node events counted.
  auto summary = service->get_session_summary();
  EXPECT_EQ(summary["data_cache_keys"].size(), 9u);
  EXPECT_EQ(summary["data_cache_keys"].back(), "skipped_workflows");
  EXPECT_EQ(summary["events_count"], 6);
  EXPECT_EQ(summary["node_events_summary"].dump(),
            R"({"total":4,"by_task":{"11":2,"12":2},"by_status":{"pending":2,"queued":1,"completed":1},)"
            R"("event_ids":[101,102,103,104]})");

  // A reset writes every state in declaration order, then all rows at once.
  mark();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(service->reset_autopilot().dump(), R"({"status":"reset","message":"Autopilot reset successfully"})");
  ::testing::internal::GetCapturedStdout();
  writes = state_writes();
  ASSERT_EQ(writes.size(), 14u);
  EXPECT_EQ(writes[1], std::make_tuple(std::string("Get Task list"), std::string("not started"),
                                       std::string("Session reset - get_task_list set to not started")));
  EXPECT_EQ(std::get<0>(writes[13]), "*");
  EXPECT_EQ(service->get_current_state(), "launch");
}

TEST_F(AutopilotServiceTest, cycle_without_store_or_orchestrator_simulates_and_writes_nothing) {
  Json seed;
  seed["task_events"][kPerson] = {event(201, 21, "pending", "Simulate me", std::nullopt),
                                  event(202, 21, "completed", "Done before", std::nullopt)};
  seed["task_events"]["someone-else"] = {event(203, 22, "pending", "Not mine", std::nullopt)};
  seed["task_events"]["someone-else"][0]["person_id"] = "someone-else";
  start_sim(seed);
  auto service = make(false, nullptr);
  EXPECT_FALSE(service->has_state_store());
  EXPECT_FALSE(service->has_orchestrator());

  ::testing::internal::CaptureStdout();
  auto start = clock_->now();
  EXPECT_EQ(service->start_autopilot()["status"], "success");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sim::supabase_requests(*sim_).empty());
  // The generation created nothing, so the listing was asked; only this person's events remain.
  EXPECT_EQ(sim_->requests_to(std::string(sim::kBrevanePrefix) + "/node-task-events/", "GET").size(), 1u);
  const auto& records = service->session_data()["executed_events"];
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["execution_method"], "simulation");
  EXPECT_EQ(records[0]["orchestrator_response"], "Simulated execution completed for: Simulate me");
  // Fixed pauses: 2 + 1 + 1.8 + 4.3 + 0.5 + 0.7, 15 for the simulated event, 0.3 per system event.
  EXPECT_NEAR(duration<double>(clock_->now() - start).count(), 9.1 + 1.2 + 15 + 0.9, 1e-6);
  for (const char* line : {"  📋 No new events created, checking for existing events...\n",
                           "  📋 Found 2 existing events\n", "    ⏭️ Skipping completed event 202: Done before\n",
                           "    Task 21: 1 events queued for execution\n",
                           "    🎭 Simulating event execution (orchestrator not available)\n",
                           "    ✅ Event 201 completed successfully\n", "          - Simulation execution: 1\n",
                           "      - Skipped events: 1 (already completed)\n", "😴 Autopilot entering rest state...\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// The simulation warning belongs to a build without the orchestrator only; an
// orchestrator that fails to build says why instead.
TEST_F(AutopilotServiceTest, simulation_warning_only_without_the_orchestrator_component) {
  const std::string warning = "⚠️ OrchestratorService not available - event execution will be simulated";
  // Pairs a factory with what the log must show. An empty factory means that there is no
  // orchestrator component; a throwing one means that there is one but it could not be built.
  struct Case {
    const char* name;
    OrchestratorFactory factory;
    bool warned;
    const char* other;  // a record that must be there
  } cases[] = {
      {"no component", OrchestratorFactory{}, true, "📍 Orchestrator service not available - using simulation"},
      {"fails to build",
       []() -> std::unique_ptr<EventOrchestrator> { throw std::runtime_error("BREVANE_TOKEN is not set"); }, false,
       "⚠️ Failed to initialize Orchestrator service: BREVANE_TOKEN is not set"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutopilotServiceDeps deps;
    deps.clock = clock_;
    deps.make_orchestrator = c.factory;
    // Has to exist before the service, because the records looked for are written by the service's
    // constructor.
    log::Capture logs;
    AutopilotService service(false, deps);
    EXPECT_EQ(logs.has(spdlog::level::warn, warning), c.warned) << logs.dump();
    EXPECT_TRUE(logs.has(c.other)) << logs.dump();
  }
}

// A system event's record keeps the id as the event holds it.
TEST_F(AutopilotServiceTest, system_event_records_keep_the_id_type) {
  AutopilotServiceDeps deps;
  deps.clock = clock_;
  deps.make_orchestrator = OrchestratorFactory{};
  AutopilotService service(false, deps);
  Json events = Json::array();
  events.push_back({{"id", 401}, {"action", "numbered"}});
  events.push_back({{"id", nullptr}, {"action", "null id"}});
  events.push_back({{"action", "no id"}});
  ::testing::internal::CaptureStdout();
  service.execute_events_for_testing(Json::object(), events);
  ::testing::internal::GetCapturedStdout();
  const auto& records = service.session_data()["executed_events"];
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["event_id"], 401);
  EXPECT_TRUE(records[0]["event_id"].is_number_integer());
  EXPECT_TRUE(records[1]["event_id"].is_null());
  EXPECT_EQ(records[2]["event_id"], "unknown");
}

// One way for the event request to go wrong, with the fault to inject and the text that must begin
// the state's completion message.
struct CloudFailureCase {
  const char* name;
  sim::Fault fault;
  const char* workflow_text;  // completion text of GET_EVENT_WORKFLOWS
};

TEST_F(AutopilotServiceTest, cloud_failures_end_each_state_with_its_text) {
  start_sim(Json::object());
  const std::string generate = std::string(sim::kBrevanePrefix) + "/node-task-events/generate";
  CloudFailureCase cases[] = {
      {"201 counts as failure", {"POST", generate, 201, "{}"}, "API call failed with status 201"},
      {"success false without message", {"POST", generate, 200, R"({"success":false})"}, "API error: Unknown error"},
      {"success false", {"POST", generate, 200, R"({"success":false,"message":"quota"})"}, "API error: quota"},
      {"not json", {"POST", generate, 200, "<html>", "text/html"}, "Unexpected error: "},
      {"another shape", {"POST", generate, 200, R"([1,2])"}, "Unexpected error: "},
  };
  for (auto& c : cases) {
    mark();
    sim_->inject(c.fault);
    // Clean-up answered 204 also fails its state.
    sim_->inject({"DELETE", std::string(sim::kBrevanePrefix) + "/node-task-events/cleanup", 204, ""});
    auto made = make(true, nullptr);
    AutopilotService& service = *made;
    ::testing::internal::CaptureStdout();
    log::Capture capture;
    service.start_autopilot();
    std::string out = ::testing::internal::GetCapturedStdout();
    auto writes = state_writes();
    ASSERT_EQ(writes.size(), 25u) << c.name;
    EXPECT_EQ(std::get<2>(writes[4]).rfind(c.workflow_text, 0), 0u) << c.name << ": " << std::get<2>(writes[4]);
    EXPECT_FALSE(service.data_cache().contains("executable_workflows")) << c.name;
    EXPECT_EQ(std::get<2>(writes[14]), "No task events found from Brevane API");
    EXPECT_EQ(std::get<2>(writes[18]), "API call failed with status 204");
    EXPECT_NE(out.find("  ❌ Cleanup API call failed with status 204\n"), std::string::npos);
    EXPECT_EQ(service.events().size(), 2u) << "schedule update and reflection only";
    EXPECT_EQ(service.get_session_summary()["data_cache_keys"].size(), 7u);
    EXPECT_NE(out.find("  ⚠️ No events found to execute\n"), std::string::npos);
  }
}

TEST_F(AutopilotServiceTest, missing_token_sends_nothing_and_a_dead_service_is_a_transport_error) {
  start_sim(Json::object());
  AutopilotConfig::BREVANE_TOKEN = "";
  auto service = make(true, nullptr);
  ::testing::internal::CaptureStdout();
  service->start_autopilot();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sim_->requests_to(sim::kBrevanePrefix).empty());
  auto writes = state_writes();
  ASSERT_EQ(writes.size(), 25u);
  EXPECT_EQ(std::get<2>(writes[4]), "Failed - Brevane API not configured");
  EXPECT_EQ(std::get<2>(writes[10]), "Failed - Brevane API not configured");
  EXPECT_EQ(std::get<2>(writes[18]), "Failed - Brevane API not configured");

  // A cloud service that is not there: every request is a transport failure.
  AutopilotConfig::BREVANE_TOKEN = "brevane-token";
  AutopilotConfig::BREVANE_BASE_URL = "http://127.0.0.1:1";
  service->reset_autopilot();
  mark();
  ::testing::internal::CaptureStdout();
  service->start_autopilot();
  std::string out = ::testing::internal::GetCapturedStdout();
  writes = state_writes();
  ASSERT_EQ(writes.size(), 25u);
  EXPECT_EQ(std::get<2>(writes[4]).rfind("API call failed: ", 0), 0u) << std::get<2>(writes[4]);
  EXPECT_EQ(std::get<2>(writes[18]).rfind("API call failed: ", 0), 0u);
  EXPECT_NE(out.find("  ❌ Cleanup API call failed: "), std::string::npos);
  EXPECT_EQ(service->get_current_state(), "rest");
}

TEST_F(AutopilotServiceTest, fresh_summary_and_waits_announced_in_the_largest_unit) {
  AutopilotConfig::USER_TIMEZONE = "UTC";
  AutopilotConfig::SERVER_TIMEZONE = "UTC";
  auto service = make(false, nullptr);
  EXPECT_EQ(service->get_session_summary().dump(),
            R"({"current_state":"launch","data_cache_keys":[],"events_count":0,"session_data":{},)"
            R"("node_events_summary":{"total":0,"by_task":{},"by_status":{}}})");
  struct {
    const char* time;
    const char* line;
  } cases[] = {
      {"2025-01-15T08:01:30", "    ⏰ Waiting 1.50 minutes until scheduled execution time...\n"},
      {"2025-01-15T09:30:00", "    ⏰ Waiting 1.50 hours until scheduled execution time...\n"},
      {"2025-01-15T08:00:12", "    ⏰ Waiting 12.00 seconds until scheduled execution time...\n"},
      {"2025-01-15T07:00:00", "    ⚡ Execution time reached, executing immediately...\n"},
  };
  for (const auto& c : cases) {
    clock_->set_now(at("2025-01-15T08:00:00"));
    auto target = at(c.time);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(service->_wait_until_execution_time(c.time, "9"));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
    if (target > at("2025-01-15T08:00:00")) {
      EXPECT_EQ(clock_->now(), target) << c.time;
      EXPECT_NE(out.find("    ✅ Wait period completed, executing now...\n"), std::string::npos);
    }
  }
}

// A state store that fails (down at the start, or refusing the writes of one
// cycle) loses no answer and runs no event twice: what a cycle could not write
// is held and written at the next cycle's launch, and an event listed again as
// unfinished because its marks failed is not run again.
TEST_F(AutopilotServiceTest, store_outage_holds_results_and_runs_no_event_twice) {
  const std::string rest = std::string(sim::kSupabasePrefix) + "/rest/v1/";
  struct Case {
    const char* name;
    bool down_at_start;  // else only the cycle's writes fail
  } cases[] = {{"down at the start", true}, {"writes refused", false}};
  for (const auto& c : cases) {
    Json seed;
    seed["generated_task_events"][kPerson] = {event(201, 21, "pending", "Outage", std::nullopt)};
    seed["task_events"] = Json::object();
    seed["supabase"]["node_event"] = {{{"id", 201}, {"status", "pending"}}};
    start_sim(seed);
    ScriptedOrchestrator orchestrator;
    orchestrator.script["Outage"] = {"answer one", "answer two"};
    if (c.down_at_start) sim_->inject({"", rest, 503, "{}", "application/json", 0ms, 1000});
    auto service = make(true, &orchestrator);
    EXPECT_EQ(service->has_state_store(), !c.down_at_start) << c.name;
    if (!c.down_at_start) {
      sim_->inject({"POST", rest + "node_note", 503, "{}", "application/json", 0ms, 1000});
      sim_->inject({"PATCH", rest + "node_event", 503, "{}", "application/json", 0ms, 1000});
    }
    ::testing::internal::CaptureStdout();
    service->start_autopilot();
    std::string first = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(orchestrator.prompts.size(), 1u) << c.name;
    EXPECT_EQ(first.find("💾 Response saved"), std::string::npos) << c.name;
    EXPECT_NE(first.find("⚠️ The results of 1 events wait for the state store"), std::string::npos) << c.name;

    // The store is back; the cloud lists the event again as unfinished.
    sim_->clear_faults();
    mark();
    ::testing::internal::CaptureStdout();
    service->reset_autopilot();
    service->start_autopilot();
    std::string second = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(service->has_state_store()) << c.name;
    EXPECT_EQ(second.find("state tracking is back on") != std::string::npos, c.down_at_start) << c.name;
    EXPECT_NE(second.find("📝 Wrote the held results of 1 events to the state store"), std::string::npos)
        << c.name << second;
    EXPECT_NE(second.find("⏭️ Skipping event 201 (ran already"), std::string::npos) << c.name << second;
    EXPECT_EQ(orchestrator.prompts.size(), 1u) << c.name;
    EXPECT_EQ(notes()["201"], std::vector<std::string>{"answer one"}) << c.name;
    auto statuses = event_statuses()["201"];
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "completed"), 1) << c.name;
  }
}

// A time past the wall clock's range (April 2262) used to overflow into the
// past and run the event at once; it waits, and says why it waits so long.
TEST_F(AutopilotServiceTest, event_due_past_the_clocks_range_waits) {
  AutopilotConfig::USER_TIMEZONE = "UTC";
  AutopilotConfig::SERVER_TIMEZONE = "UTC";
  auto service = make(false, nullptr);
  for (const char* time : {"2262-04-12T00:00:00", "9999-12-31T23:59:59Z"}) {
    clock_->set_now(at("2025-01-15T08:00:00"));
    ::testing::internal::CaptureStdout();
    std::promise<bool> done;
    std::thread waiter([&] { done.set_value(service->_wait_until_execution_time(time, "9")); });
    auto result = done.get_future();
    // Still waiting once an hour has passed on the clock: then stopped.
    EXPECT_TRUE(testing::eventually([&] { return clock_->now() > at("2025-01-15T09:00:00"); }, 10s)) << time;
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << time;
    service->request_cancel();
    EXPECT_FALSE(result.get()) << time;
    waiter.join();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("    ⏰ The scheduled time lies past the latest time this clock holds; waiting until 2262-04-11"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("executing"), std::string::npos) << out;
    ::testing::internal::CaptureStdout();
    service->reset_autopilot();  // clears the stop request
    ::testing::internal::GetCapturedStdout();
  }
}

TEST(AutopilotPromptTest, blocks_show_messages_oldest_first_and_notes_newest_first) {
  // The first message is one character over the limit of 300 and so is cut. The others try
  // missing, null and odd values: a null sender shows as "Unknown" but a missing one as "User
  // (Unknown)", a null message as unavailable but 0 as empty, and a time that can't be parsed is
  // shown as it stands.
  std::vector<Json> messages = {  // newest first, as fetched
      {{"created_at", "2025-01-15T15:04:05.123456+00:00"}, {"initiator_id", "p1"}, {"recipient_id", "Unknown"},
       {"message", std::string(301, 'x')}},
      {{"created_at", nullptr}, {"initiator_id", nullptr}, {"message", nullptr}},
      {{"created_at", "yesterday"}, {"recipient_id", "n1"}, {"message", 0}},
  };
  // Numbering follows display order, so the last message fetched becomes [1]. A recipient named
  // "Unknown" is left out together with its arrow.
  std::string expected_conversation =
      "CONVERSATION HISTORY:\nRecent conversations for this task:\n" + std::string(50, '=') +
      "\n\n[1] User (Unknown) → n1 - yesterday:\n[Empty message]"
      "\n\n[2] Unknown - Unknown time:\n[Message content unavailable]"
      "\n\n[3] User (p1) - 2025-01-15 15:04:05 UTC:\n" +
      std::string(300, 'x') + "... [truncated]\n" + std::string(50, '=') + "\nEND CONVERSATION HISTORY\n";
  EXPECT_EQ(AutopilotService::_format_conversation_history(messages), expected_conversation);

  // Each of these letters takes two bytes in UTF-8. The note of 600 letters must be cut after 500
  // letters (1000 bytes); a limit counted in bytes would keep just 250 of them and could split a
  // letter in other texts.
  std::string three_hundred;
  for (int i = 0; i < 300; ++i) three_hundred += "é";
  // Unlike messages, notes keep the order in which they arrive. A null note leaves an empty body,
  // and a missing event ID shows as "Unknown".
  std::vector<Json> notes = {
      {{"created_at", "2025-01-15T10:00:00"}, {"event_id", 7}, {"note", three_hundred + three_hundred}},
      {{"created_at", "2025-01-14T10:00:00"}, {"note", nullptr}},
  };
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "é";
  std::string expected_notes = "HISTORICAL CONTEXT:\nPrevious actions and responses for this task:\n" +
                               std::string(50, '=') + "\n\n[1] Event 7 - 2025-01-15 10:00:00 UTC:\n" + five_hundred +
                               "... [truncated]\n\n[2] Event Unknown - 2025-01-14 10:00:00 UTC:\n\n" +
                               std::string(50, '=') + "\nEND HISTORICAL CONTEXT\n";
  EXPECT_EQ(AutopilotService::_format_historical_notes(notes), expected_notes);
  EXPECT_EQ(AutopilotService::_format_historical_notes({}), "");
  EXPECT_EQ(AutopilotService::_format_conversation_history({}), "");

  // Exactly 300 characters is still within the limit: the text stays whole and gets no truncation
  // mark.
  std::vector<Json> exact = {{{"message", std::string(300, 'y')}}};
  EXPECT_NE(AutopilotService::_format_conversation_history(exact).find(std::string(300, 'y') + "\n"),
            std::string::npos);
  EXPECT_EQ(AutopilotService::_format_conversation_history(exact).find("truncated"), std::string::npos);
}

// Pins the prompt's exact text, including the blank lines between pieces. ScriptedOrchestrator
// relies on the opening "Task: " line to find its script.
TEST(AutopilotPromptTest, prompt_has_six_pieces_on_first_attempt_and_four_on_retry) {
  std::string first = AutopilotService::_build_event_prompt("Sum", "Desc", "CONV", "NOTES", "s-1", 12, 34);
  EXPECT_EQ(first,
            "Task: Sum\nDescription: Desc\n\nCONV\n\nNOTES"
            "\n\nCHAT SESSION ID: s-1\n(Use this session ID if you need to add new conversation messages or respond "
            "to existing ones)\n"
            "\n\nTASK ID: 12\n(Use this task ID if you need to reference the task in your response)\n"
            "\n\nEVENT ID: 34\n(Use this event ID if you need to reference the event in your response)\n");
  // Null IDs are how a retry leaves out the task and event pieces. The blocks and the session ID
  // are empty as well here, which shows that absent pieces leave no separators behind.
  std::string retry = AutopilotService::_build_event_prompt("Sum", "Desc", "", "", "", nullptr, nullptr);
  EXPECT_EQ(retry, "Task: Sum\nDescription: Desc");
}

}  // namespace
}  // namespace vt
