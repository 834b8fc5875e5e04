// The official PostgREST client (@supabase/postgrest-js), run by Node against
// the simulator's tables: it builds the same query as each operation of our
// state store client, and the two requests must mean the same; and every
// answer of the simulator, errors included, must read as PostgREST's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "config/autopilot_config.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/json.h"
#include "services/autopilot_service/supabase_state_service.h"
#include "sim/platform_sim.h"
#include "sim/sim_supabase.h"
#include "tests/peers_support.h"
#include "tests/test_support.h"

namespace vt {
namespace {
using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Form decoding of a raw query ("+" is a blank), pairs sorted: the meaning of
// a query whatever order its parameters come in.
Pairs decoded_pairs(const std::string& query) {
  // Turns "a%2Cb+c" into "a,b c".
  auto decode = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // A plus sign meant literally arrives as %2B and is decoded by the branch below, so the two
      // stay distinct.
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        // The bound in the condition leaves a "%" without two characters after it as it stands.
        // Two characters that are not hex digits make stoi throw.
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  Pairs out;
  std::size_t start = 0;
  // An empty query gives no pairs, and neither does the end of a query that closes with "&".
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    auto eq = part.find('=');
    // The split at the first "=" comes before decoding, so an encoded %3D inside a name or value
    // cannot move it. "id=eq.7" becomes ("id", "eq.7"); a part without "=" becomes a name with an
    // empty value.
    out.emplace_back(decode(part.substr(0, eq)), eq == std::string::npos ? "" : decode(part.substr(eq + 1)));
    start = end + 1;
  }
  // Sorting keeps repeated pairs, so a parameter sent twice still differs from one sent once.
  std::sort(out.begin(), out.end());
  return out;
}

// The tables whose rows are saved before our client runs and put back before the official one
// does. A table that an operation writes must be listed here, or the second run starts from
// changed rows.
const char* const kTables[] = {"autopilot_state", "node_host_autopilot", "node_event", "node_note",
                               "autopilot_chat_session", "node_chat_conversation"};

// Holds a seeded simulator, the process-wide configuration our client works with, and the bridge
// to the Node script that runs the official client.
class PeersPostgrest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = testing::peer_missing({"@supabase/postgrest-js"});
    // GTEST_SKIP returns from SetUp here, so sim_ stays null and the test body does not run.
    // TearDown still runs and must not use sim_.
    if (!missing.empty()) GTEST_SKIP() << missing;
    // In tables with several rows the newest comes last, so a missing "newest first" changes the
    // answer. node_instance_id is a number, and node_host_autopilot_id is a number in one row and
    // text in the other. The commas and "&" in the texts must survive the trip through JSON.
    Json seed = {{"supabase",
                  {{"node_host_autopilot",
                    {{{"id", 1}, {"person_id", "p1"}, {"created_at", "2026-01-01T00:00:00"}, {"node_instance_id", 11},
                      {"node_host_autopilot_id", 21}},
                     {{"id", 2}, {"person_id", "p1"}, {"created_at", "2026-02-01T00:00:00"}, {"node_instance_id", 12},
                      {"node_host_autopilot_id", "nha-22"}}}},
                   {"node_event",
                    {{{"id", 7}, {"person_id", "p1"}, {"created_at", "2026-01-02T00:00:00"}, {"status", "queued"},
                      {"summary", "Write the report"}},
                     {{"id", 8}, {"person_id", "p1"}, {"created_at", "2026-01-03T00:00:00"}, {"status", "queued"},
                      {"summary", "Call Ana, then Bo"}}}},
                   {"node_note",
                    {{{"id", 1}, {"event_id", 7}, {"task_id", 3}, {"person_id", "p1"}, {"note", "first"},
                      {"created_at", "2026-01-02T01:00:00"}},
                     {{"id", 2}, {"event_id", 7}, {"task_id", 3}, {"person_id", "p1"}, {"note", "second, & more"},
                      {"created_at", "2026-01-02T02:00:00"}}}},
                   {"autopilot_chat_session",
                    {{{"id", 1}, {"task_id", 3}, {"person_id", "p1"}, {"session_id", "s-old"},
                      {"created_at", "2026-01-01T00:00:00"}},
                     {{"id", 2}, {"task_id", 3}, {"person_id", "p1"}, {"session_id", "s1"},
                      {"created_at", "2026-01-05T00:00:00"}}}},
                   {"node_chat_conversation",
                    {{{"id", 1}, {"created_at", "2026-01-05T01:00:00"}, {"node_chat_session_id", "s1"},
                      {"message", "hello there"}, {"initiator_id", "node-1"}, {"recipient_id", "p1"}}}}}}};
    sim_ = std::make_unique<sim::PlatformSim>(seed);
    ASSERT_TRUE(sim_->start());
    // Cleared so that a key set in the surrounding environment cannot influence the test.
    env_.unset("ENCRYPTION_KEY");
    // The configuration is static and outlives a test, so it is reset both here and in TearDown.
    // The ids set next match the seed: "p1" owns the seeded rows and "node-1" sent the seeded
    // message.
    AutopilotConfig::reset_for_testing();
    AutopilotConfig::set_person_id("p1");
    AutopilotConfig::set_node_ids("node-1", "nha-1");
  }
  void TearDown() override { AutopilotConfig::reset_for_testing(); }

  std::string rest_url() const { return sim_->url(sim::kSupabasePrefix) + "/rest/v1"; }

  // Passes the queries to the script and returns its results in the same order. Output that is not
  // an array becomes an empty one, so the callers' size checks fail before anything is indexed.
  Json run_official(const Json& queries) {
    Json out = testing::run_node_peer("postgrest.js", {{"url", rest_url()},
                                                       {"key", sim::kSupabaseSimApiKey},
                                                       {"source", testing::source_dir().string()},
                                                       {"queries", queries}});
    return out.is_array() ? out : Json::array();
  }

  // Built in SetUp rather than with the fixture, because the seed is assembled there and a skipped
  // test needs no simulator.
  std::unique_ptr<sim::PlatformSim> sim_;
  env::ScopedEnv env_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

// One operation in two forms: a call on our client, and the chain of postgrest-js method calls
// that should produce the same request. theirs receives the body our client sent, so values made
// at run time are the same on both sides. compare_rows is true where ours returns the rows as
// read, so they can be compared directly with the official client's data.
struct Operation {
  std::string name;
  std::function<Json(SupabaseStateService&)> ours;        // the rows read, or the write's outcome
  std::function<Json(const Json& our_body)> theirs;       // the postgrest-js calls
  bool compare_rows;
};

// nullopt becomes JSON null rather than [], so an absent result cannot pass for a read that found
// no rows.
Json rows_or_null(const std::optional<std::vector<Json>>& rows) { return rows ? Json(*rows) : Json(); }

// The order counts. Both clients run the list from top to bottom on the same starting rows, so a
// read after a write sees that write on both sides. The test also picks result 4,
// get_node_host_autopilot_info, by its position; adding an entry before it means changing that
// index.
std::vector<Operation> operations() {
  // The lambdas copy this with [=], because they are called after this function has returned.
  const Json newest_first = {{"ascending", false}};
  return {
      {"update_state_status", [](auto& s) { return Json(s.update_state_status("Get Task list", "in progress", "go")); },
       [](const Json& b) { return Json::array({{"update", b}, {"eq", "description", "Get Task list"}}); }, false},
      {"reset_all_states", [](auto& s) { return Json(s.reset_all_states()); },
       [](const Json& b) { return Json::array({{"update", b}}); }, false},
      {"get_all_states", [](auto& s) { return rows_or_null(s.get_all_states()); },
       [](const Json&) { return Json::array({{"select", "*"}, {"order", "state_bit", {{"ascending", true}}}}); }, true},
      {"test_connection", [](auto& s) { return Json(s.test_connection()); },
       [](const Json&) { return Json::array({{"select", "id"}, {"limit", 1}}); }, false},
      {"get_node_host_autopilot_info",
       [](auto& s) {
         // Our client returns a struct with its own field names instead of a row, so compare_rows
         // is false and the test checks these two ids after its loop.
         auto info = s.get_node_host_autopilot_info("p1");
         return info ? Json{{"node_id", info->node_id}, {"node_host_autopilot_id", info->node_host_autopilot_id}}
                     : Json();
       },
       [=](const Json&) {
         return Json::array({{"select", "node_instance_id,node_host_autopilot_id"}, {"eq", "person_id", "p1"},
                             {"order", "created_at", newest_first}, {"limit", 1}});
       },
       false},
      {"update_node_event_status", [](auto& s) { return Json(s.mark_node_event_completed(7)); },
       [](const Json& b) { return Json::array({{"update", b}, {"eq", "id", 7}}); }, false},
      {"get_node_events_by_person", [](auto& s) { return rows_or_null(s.get_node_events_by_person("p1")); },
       [=](const Json&) {
         // No limit in this chain: one added by our client would show as an extra parameter.
         return Json::array({{"select", "*"}, {"eq", "person_id", "p1"}, {"order", "created_at", newest_first}});
       },
       true},
      {"create_node_note", [](auto& s) { return Json(s.create_node_note(7, "done: 100% & more", 3)); },
       [](const Json& b) { return Json::array({{"insert", b}}); }, false},
      {"get_node_notes_by_event", [](auto& s) { return rows_or_null(s.get_node_notes_by_event(7)); },
       [=](const Json&) {
         return Json::array({{"select", "*"}, {"eq", "event_id", 7}, {"order", "created_at", newest_first}});
       },
       true},
      {"get_recent_notes_by_task", [](auto& s) { return rows_or_null(s.get_recent_notes_by_task(3)); },
       [=](const Json&) {
         // Our call names no number of rows, so the limit of 5 must come from the client itself.
         // The column list is compared as one string, so the order of its names matters too.
         return Json::array({{"select", "id,created_at,event_id,note"}, {"eq", "task_id", 3},
                             {"order", "created_at", newest_first}, {"limit", 5}});
       },
       true},
      {"get_autopilot_chat_session",
       [](auto& s) {
         // Our client gives one row or none, while the official one gives an array even with a
         // limit of 1. Wrapping the row makes the two comparable.
         auto row = s.get_autopilot_chat_session(3, "p1");
         return row ? Json::array({*row}) : Json();
       },
       [=](const Json&) {
         // Two sessions match task 3 and "p1"; the newer one, with session_id "s1", is the row
         // expected.
         return Json::array({{"select", "*"}, {"eq", "task_id", 3}, {"eq", "person_id", "p1"},
                             {"order", "created_at", newest_first}, {"limit", 1}});
       },
       true},
      {"get_conversation_history", [](auto& s) { return rows_or_null(s.get_conversation_history("s1")); },
       [=](const Json&) {
         // As with the recent notes, the limit of 10 is not in our call, and the names must come
         // in the same order in both requests.
         return Json::array({{"select", "id,created_at,node_chat_session_id,message,cipher,iv,tag,initiator_id,recipient_id"},
                             {"eq", "node_chat_session_id", "s1"}, {"order", "created_at", newest_first},
                             {"limit", 10}});
       },
       true},
      {"create_conversation_message", [](auto& s) { return Json(s.create_conversation_message("s1", "hi + bye")); },
       [](const Json& b) { return Json::array({{"insert", b}}); }, false},
  };
}

// Each operation of our client, then the same query built by postgrest-js on
// the same tables: method, table, the decoded parameters and the body agree,
// and so do the rows read.
TEST_F(PeersPostgrest, SameQueriesAsEachStateStoreOperation) {
  // Taken before our client's first write, so that the official client can start from the same
  // rows.
  std::map<std::string, std::vector<Json>> initial;
  for (const char* t : kTables) initial[t] = sim::table_rows(*sim_, t);
  SupabaseStateService client(sim_->url(sim::kSupabasePrefix), sim::kSupabaseSimApiKey, nullptr, clock_);
  const auto ops = operations();

  std::vector<Json> our_results, our_requests;
  for (const auto& op : ops) {
    // The log runs on over the whole test, so each operation is measured from its length just
    // before the call.
    std::size_t before = sim::supabase_requests(*sim_).size();
    our_results.push_back(op.ours(client));
    auto log = sim::supabase_requests(*sim_);
    // Exactly one request per operation keeps our_requests[i] in step with ops[i]. A second
    // request, such as a retry, would make it unclear which one to compare.
    ASSERT_EQ(log.size(), before + 1) << op.name;
    our_requests.push_back(log.back());
  }

  // Undoes our client's writes. Without this, the official client's reads would also return the
  // note and the message our client added.
  for (const char* t : kTables) sim::set_table_rows(*sim_, t, initial[t]);
  Json queries = Json::array();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::string text = our_requests[i]["body"].get<std::string>();
    // Reads have no body, and the empty text is not valid JSON, so they pass null, which their
    // chains ignore.
    Json body = text.empty() ? Json() : Json::parse(text);
    queries.push_back({{"table", our_requests[i]["table"]}, {"chain", ops[i].theirs(body)}});
  }
  // Taken again because our own operations have already filled the first part of the log.
  std::size_t before = sim::supabase_requests(*sim_).size();
  Json theirs = run_official(queries);
  ASSERT_EQ(theirs.size(), ops.size());
  auto log = sim::supabase_requests(*sim_);
  // One request per query again, so log[before + i] belongs to query i.
  ASSERT_EQ(log.size(), before + ops.size());

  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i].name);
    const Json& mine = our_requests[i];
    const Json& their = log[before + i];
    EXPECT_EQ(their["method"], mine["method"]);
    EXPECT_EQ(their["table"], mine["table"]);
    // Compares meaning, not spelling: "Get+Task+list" and "Get%20Task%20list" decode to the same
    // text, and the order of parameters does not count.
    EXPECT_EQ(decoded_pairs(their["query"].get<std::string>()), decoded_pairs(mine["query"].get<std::string>()))
        << "ours: " << mine["query"] << " theirs: " << their["query"];
    // Parsed, so differences in spacing do not matter. An empty body stands as null and equals
    // only another empty body or a literal null.
    EXPECT_EQ(Json::parse(their["body"].get<std::string>().empty() ? "null" : their["body"].get<std::string>()),
              Json::parse(mine["body"].get<std::string>().empty() ? "null" : mine["body"].get<std::string>()));
    EXPECT_TRUE(theirs[i]["error"].is_null()) << theirs[i];
    // None of the chains deletes, so what is neither GET nor POST is an update, which answers 204
    // because no rows were asked back.
    const int expected_status = mine["method"] == "GET" ? 200 : mine["method"] == "POST" ? 201 : 204;
    EXPECT_EQ(theirs[i]["status"], expected_status);
    // Rows must be equal, order included. Writes return a bool from our client, which must be
    // true. The remaining reads, with compare_rows false, are judged here by their requests.
    if (ops[i].compare_rows) {
      EXPECT_EQ(theirs[i]["data"], our_results[i]);
    } else if (mine["method"] != "GET") {
      EXPECT_EQ(our_results[i], true);
    }
  }
  // A number in node_instance_id reads as its decimal text; the newest row wins.
  EXPECT_EQ(our_results[4], (Json{{"node_id", "12"}, {"node_host_autopilot_id", "nha-22"}}));
}

// Answers as PostgREST writes them, errors included, read by its own client.
TEST_F(PeersPostgrest, SimulatorAnswersAsPostgrestDocuments) {
  // Results are checked by position, so a new query belongs at the end or the indexes below must
  // move. The queries also share one set of tables: the "single" read at index 3 finds two notes
  // for event 7, and the inserts at 6 and 7 add three rows that the end of the test counts.
  Json queries = Json::parse(R"([
    {"table": "autopilot_state", "chain": [["select", "id,nope"]]},
    {"table": "no_such_table", "chain": [["select", "*"]]},
    {"table": "autopilot_state", "chain": [["select", "id"]], "key": "wrong-key"},
    {"table": "node_note", "chain": [["select", "*"], ["eq", "event_id", 7], ["single"]]},
    {"table": "node_note", "chain": [["select", "note"], ["eq", "id", 2], ["single"]]},
    {"table": "node_note", "chain": [["select", "*"], ["eq", "id", 99], ["maybeSingle"]]},
    {"table": "node_note", "chain": [["insert", [{"event_id": 8, "note": "a", "person_id": "p1"},
                                                 {"event_id": 8, "note": "b", "person_id": "p1", "task_id": 4}]]]},
    {"table": "node_note", "chain": [["insert", {"event_id": 8, "note": "c", "person_id": "p1"}], ["select", "id,note"]]},
    {"table": "autopilot_state", "chain": [["select", "id", {"count": "exact"}], ["order", "state_bit"], ["range", 0, 2]]},
    {"table": "node_event", "chain": [["update", {"status": "failed"}], ["eq", "id", 999]]},
    {"table": "node_event", "chain": [["update", {"no_such_column": 1}], ["eq", "id", 7]]}
  ])");
  Json r = run_official(queries);
  ASSERT_EQ(r.size(), queries.size()) << r.dump();
  // Compares the whole error object, so a missing or additional field fails as well as a wrong
  // text. A failed query must also carry no data.
  auto error_is = [](const Json& got, int status, const Json& error) {
    EXPECT_EQ(got["status"], status) << got;
    EXPECT_EQ(got["error"], error) << got;
    EXPECT_TRUE(got["data"].is_null()) << got;
  };
  error_is(r[0], 400, {{"code", "42703"}, {"details", nullptr}, {"hint", nullptr},
                       {"message", "column autopilot_state.nope does not exist"}});
  error_is(r[1], 404, {{"code", "PGRST205"}, {"details", nullptr}, {"hint", nullptr},
                       {"message", "Could not find the table 'public.no_such_table' in the schema cache"}});
  EXPECT_EQ(r[2]["status"], 401);
  EXPECT_EQ(r[2]["error"]["message"], "Invalid API key");
  // "single" demands exactly one row. Notes 1 and 2 both belong to event 7, so the answer is an
  // error that gives the count.
  error_is(r[3], 406, {{"code", "PGRST116"}, {"details", "The result contains 2 rows"}, {"hint", nullptr},
                       {"message", "JSON object requested, multiple (or no) rows returned"}});
  EXPECT_EQ(r[4]["status"], 200);
  // With one match, "single" yields the object itself, not an array holding it.
  EXPECT_EQ(r[4]["data"], (Json{{"note", "second, & more"}}));
  // "maybeSingle" accepts no match: null data without an error.
  EXPECT_EQ(r[5]["status"], 200);
  EXPECT_TRUE(r[5]["data"].is_null()) << r[5];
  EXPECT_TRUE(r[5]["error"].is_null()) << r[5];
  // This insert has no select after it, so success is read from the status and the missing error.
  EXPECT_EQ(r[6]["status"], 201) << r[6];
  EXPECT_TRUE(r[6]["error"].is_null()) << r[6];
  EXPECT_EQ(r[7]["status"], 201) << r[7];
  // A select after the insert asks for the new row back. It comes as an array even for one row,
  // cut down to the two columns named.
  ASSERT_TRUE(r[7]["data"].is_array()) << r[7];
  ASSERT_EQ(r[7]["data"].size(), 1u);
  EXPECT_EQ(r[7]["data"][0]["note"], "c");
  EXPECT_EQ(r[7]["data"][0].size(), 2u) << r[7];
  EXPECT_EQ(r[8]["status"], 200);
  // The range includes both ends, so 0 to 2 is three rows.
  EXPECT_EQ(r[8]["data"], Json::parse(R"([{"id": 1}, {"id": 2}, {"id": 3}])"));
  // The exact count covers the whole table and ignores the range: 13 states, though three were
  // returned.
  EXPECT_EQ(r[8]["count"], 13);
  // An update that matches no row is still a success.
  EXPECT_EQ(r[9]["status"], 204);
  EXPECT_TRUE(r[9]["error"].is_null()) << r[9];
  // Row 7 exists, so the refusal is due to the unknown column and not to a filter without a match.
  EXPECT_EQ(r[10]["status"], 400);
  EXPECT_EQ(r[10]["error"]["code"], "PGRST204");

  // The array insert kept the columns of each row; a column missing from one
  // row but named by the other is null there.
  auto notes = sim::table_rows(*sim_, "node_note");
  // Two seeded notes, two from the array insert and one from the single insert, in that order.
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_EQ(notes[2]["note"], "a");
  EXPECT_TRUE(notes[2]["task_id"].is_null());
  EXPECT_EQ(notes[3]["task_id"], 4);
  // The id given back to the client is the one stored with the row.
  EXPECT_EQ(notes[4]["id"], r[7]["data"][0]["id"]);
}

}  // namespace
}  // namespace vt
