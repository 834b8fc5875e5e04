/*
 * Sends PostgREST-style requests over real HTTP to a simulator started for each test, and checks
 * both the answers and the rows left behind. The call helper builds the request, the simulator
 * works on its tables, and table_rows and supabase_requests then look past the HTTP layer at the
 * stored rows and the request log. Each test starts from the same three node_event rows. Within a
 * test the steps share those tables, so later expectations depend on the writes made before them.
 */
#include "sim/sim_supabase.h"

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/json.h"
#include "sim/platform_sim.h"

namespace vt::sim {
namespace {
// GoogleTest builds a new fixture object for each test, so sim_ and its rows are fresh and a write
// in one test cannot reach another.
class SimSupabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.start()); }

  http::Response call(const std::string& method, const std::string& table, http::Fields query = {},
                      const std::string& body = "", const std::string& prefer = "return=minimal",
                      const std::string& key = kSupabaseSimApiKey) {
    http::Request req;
    req.method = method;
    req.url = sim_.url(kSupabasePrefix) + "/rest/v1/" + table;
    req.query = std::move(query);
    req.headers = {{"apikey", key}, {"Content-Type", "application/json"}, {"Prefer", prefer}};
    req.body = body;
    return http::default_client()->send(req);
  }
  // Throws when the body is not JSON, so it suits answers that carry rows and not the empty body
  // of a minimal write.
  static Json rows(const http::Response& r) { return Json::parse(r.body); }

  // The created_at order differs from the id order on purpose: oldest first it is 3, 1, and then 2
  // with its null. A sort that was ignored would therefore show up.
  PlatformSim sim_{Json{{"supabase",
                         {{"node_event",
                           {{{"id", 1}, {"status", "new"}, {"person_id", "p"}, {"created_at", "2026-01-02"}},
                            {{"id", 2}, {"status", "done"}, {"person_id", "p"}, {"created_at", nullptr}},
                            {{"id", 3}, {"status", "new"}, {"person_id", "q"}, {"created_at", "2026-01-01"}}}}}}}};
};

TEST_F(SimSupabaseTest, SeededAndProvisionedTables) {
  EXPECT_EQ(table_rows(sim_, "node_event").size(), 3u);
  auto states = table_rows(sim_, "autopilot_state");
  // The seed names only node_event, so these 13 rows and the empty node_note come from the
  // simulator itself. state_bit counts from 1: index 12 holds bit 13.
  ASSERT_EQ(states.size(), 13u);
  EXPECT_EQ(states[0]["description"], "Launch");
  EXPECT_EQ(states[12]["state_bit"], 13);
  EXPECT_TRUE(table_rows(sim_, "node_note").empty());
}

TEST_F(SimSupabaseTest, ErrorsAsPostgrestGivesThem) {
  struct Case {
    std::string method, table;
    http::Fields query;
    std::string body, key;
    int status;
    // An empty code means the case checks the status and the message but no code.
    std::string code;
  } cases[] = {
      {"GET", "node_event", {{"select", "*"}}, "", "wrong", 401, ""},
      {"GET", "node_event", {{"select", "id,nope"}}, "", kSupabaseSimApiKey, 400, "42703"},
      {"GET", "node_event", {{"nope", "eq.1"}}, "", kSupabaseSimApiKey, 400, "42703"},
      {"GET", "node_event", {{"order", "nope.desc"}}, "", kSupabaseSimApiKey, 400, "42703"},
      {"POST", "node_note", {}, R"({"nope": 1})", kSupabaseSimApiKey, 400, "PGRST204"},
      {"PATCH", "node_event", {{"id", "eq.1"}}, R"({"nope": 1})", kSupabaseSimApiKey, 400, "PGRST204"},
      {"PATCH", "node_event", {}, "not json", kSupabaseSimApiKey, 400, "PGRST102"},
      {"GET", "no_table", {}, "", kSupabaseSimApiKey, 404, "PGRST205"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.table, c.query, c.body, "return=minimal", c.key);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.table << " " << r.body;
    // Parsing without exceptions lets a body that is not JSON fail the assertion below, with its
    // text printed, instead of aborting the test with a throw.
    auto body = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_TRUE(body.contains("message"));
    if (!c.code.empty()) {
      EXPECT_EQ(body["code"], c.code) << r.body;
    }
  }
  EXPECT_EQ(table_rows(sim_, "node_event")[0]["status"], "new");  // nothing changed
}

TEST_F(SimSupabaseTest, ReadsFilterOrderAndLimit) {
  auto r = call("GET", "node_event", {{"select", "id,status"}, {"person_id", "eq.p"}, {"order", "created_at.desc"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(rows(r), Json::parse(R"([{"id":2,"status":"done"},{"id":1,"status":"new"}])"));  // nulls first when desc
  // Ascending order puts nulls last, giving 3, 1, 2; the limit is applied after the sort and cuts
  // off 2.
  r = call("GET", "node_event", {{"select", "id"}, {"order", "created_at.asc"}, {"limit", "2"}});
  EXPECT_EQ(rows(r), Json::parse(R"([{"id":3},{"id":1}])"));
  r = call("GET", "node_event", {{"select", "id"}, {"id", "in.(1,3)"}, {"order", "id.desc"}});
  EXPECT_EQ(rows(r), Json::parse(R"([{"id":3},{"id":1}])"));
  r = call("GET", "node_event", {{"select", "id"}, {"created_at", "is.null"}});
  EXPECT_EQ(rows(r), Json::parse(R"([{"id":2}])"));
  // Several filters must all hold: gte.2 leaves rows 2 and 3, then neq.done drops 2.
  r = call("GET", "node_event", {{"select", "id"}, {"id", "gte.2"}, {"status", "neq.done"}});
  EXPECT_EQ(rows(r), Json::parse(R"([{"id":3}])"));
  r = call("GET", "node_event", {{"id", "eq.99"}});
  EXPECT_EQ(r.body, "[]");
}

TEST_F(SimSupabaseTest, WritesAnswerAsPostgrest) {
  auto r = call("POST", "node_note", {}, R"({"event_id": 1, "note": "a"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "");
  // An array body inserts its rows like a single object does. The id is 2 because the insert above
  // took 1, though neither body names an id.
  r = call("POST", "node_note", {}, R"([{"event_id": 2, "note": "b"}])", "return=representation");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(rows(r)[0]["id"], 2);
  EXPECT_EQ(rows(r)[0]["note"], "b");
  EXPECT_EQ(table_rows(sim_, "node_note").size(), 2u);

  r = call("PATCH", "node_event", {{"id", "eq.42"}}, R"({"status": "x"})");
  EXPECT_EQ(r.status, 204);  // no match is no error
  // Rows 1 and 3 are "new", so two come back; index 2 in the table is the row with id 3.
  r = call("PATCH", "node_event", {{"status", "eq.new"}}, R"({"status": "queued"})", "return=representation");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(rows(r).size(), 2u);
  EXPECT_EQ(table_rows(sim_, "node_event")[2]["status"], "queued");

  r = call("DELETE", "node_event", {{"id", "eq.1"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(table_rows(sim_, "node_event").size(), 2u);
  EXPECT_EQ(supabase_requests(sim_).back()["method"], "DELETE");
}

}  // namespace
}  // namespace vt::sim
