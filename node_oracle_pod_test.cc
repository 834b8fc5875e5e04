// The autopilot's node oracle against a node host of this build: the pod path
// end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app.h"
#include "config/autopilot_config.h"
#include "platform/env.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "services/autopilot_service/autopilot_node_oracle_service.h"
#include "services/autopilot_service/orchestrator_service.h"
#include "sim/platform_sim.h"
#include "sim/sim_supabase.h"
#include "tests/test_support.h"

namespace vt {
namespace {
// The whole pod path: a real node host started here accepts the task on its
// extended route, works on it in the background and leaves its notes on the
// event in the simulated node_note table.
TEST(NodeOraclePod, RoundTripToARealNodeHostEndsInANote) {
  Json seed = {{"node_instances",
                {{{"node_instance_id", "n-pod"}, {"person_id", "p-1"}, {"node_name", "Pod node"},
                  {"node_ref_id", "ref-p"}, {"server_pod_id", "pod-host"}}}}};
  auto sim = std::make_unique<sim::PlatformSim>(seed);
  ASSERT_TRUE(sim->start());
  env::ScopedEnv env;
  env.set("BREVANE_TOKEN", "tok-1").set("BREVANE_DEFAULT_BASE_URL", sim->url(sim::kBrevanePrefix));
  const std::string saved_person = AutopilotConfig::PERSON_ID;
  AutopilotConfig::PERSON_ID = " p-1 ";
  struct Restore {
    std::string person;
    ~Restore() { AutopilotConfig::PERSON_ID = person; }
  } restore{saved_person};
  auto orchestrator = std::make_unique<OrchestratorService>();
  orchestrator->_current_session_id = "session_1234abcd";

  env.set("SUPABASE_URL", sim->url(sim::kSupabasePrefix))
      .set("SUPABASE_ANON_KEY", sim::kSupabaseSimApiKey)
      .set("OPENAI_BASE_URL", sim->url(sim::kOpenAIPrefix) + "/v1")
      .set("OPENAI_API_KEY", "sk-pod")
      .set("SECRET_KEY", "a test secret")
      .unset("ENCRYPTION_KEY");
  AppOptions options;
  options.app_dir = testing::source_dir().string();
  options.threads = 8;
  App host(options);
  server::BackgroundServer runner(host.server());
  int port = runner.start();
  ASSERT_GT(port, 0);
  sim->with_data([&](Json& d) {
    d["server_pods"].push_back({{"pod_id", "pod-host"}, {"pod_url", "http://127.0.0.1:" + std::to_string(port)}});
    return 0;
  });

  AutopilotNodeOracleService oracle(*orchestrator);
  std::string answer = oracle.handle_request("n-pod", "Say hello", std::string("pod-host"), std::string("41"),
                                             std::string("401"));
  auto accepted = Json::parse(answer);
  EXPECT_EQ(accepted["status"], "success") << answer;
  EXPECT_EQ(accepted["event_id"], "401");
  EXPECT_EQ(answer.find(": "), answer.find(':')) << "the tools' JSON text form";

  // The in-progress note carries the event ID as sent, the answer's note as a number.
  std::vector<Json> notes;
  for (int i = 0; i < 200 && notes.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    notes.clear();
    for (const auto& row : sim::table_rows(*sim, "node_note"))
      if (row.value("event_id", Json()) == Json(401) || row.value("event_id", Json()) == Json("401"))
        notes.push_back(row);
  }
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0]["note"].get<std::string>().find("Task 41 in progress"), std::string::npos) << notes[0].dump();
  EXPECT_FALSE(notes[1]["note"].get<std::string>().empty());
  runner.stop();
}

}  // namespace
}  // namespace vt
