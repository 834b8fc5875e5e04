/*
 * Checks the client that fetches stored credentials for a person's plugins and for a node, using a
 * simulated platform in place of the real one. The fixture passes the plugin base URL through the
 * configuration and the node base URL through the environment, each with its own path prefix, so a
 * request shows which setting it followed. The tests then call the service and compare its result
 * with the requests the simulator recorded and the log lines captured.
 */
#include "services/brevane_service.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/json.h"
#include "platform/log.h"
#include "setup_config.h"
#include "sim/platform_sim.h"
#include "tests/test_support.h"

namespace vt {
namespace {
class BrevaneServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the get_config().set calls below, which a later reset would discard.
    reset_config_for_testing();
    sim_ = std::make_unique<sim::PlatformSim>(Json{
        {"node_credentials", {{"node-1", {{"openai_key", "sk-node"}, {"aws_region", "eu-west-1"}}}}},
        {"plugin_credentials", {{"person-1", {{"zapier_api_key", "zap-1"}}}}}});
    ASSERT_TRUE(sim_->start());
    // The token is cleared here and in the configuration, so a test starts without one whatever
    // the shell holds; tests that need a token set it themselves.
    env_.unset("BREVANE_TOKEN").set("BREVANE_CREDENTIALS_BASE_URL", sim_->url(sim::kCredentialsPrefix));
    get_config().set("BREVANE_BASE_URL", sim_->url(sim::kBrevanePrefix));
    get_config().set("BREVANE_TOKEN", "");
  }
  void TearDown() override { reset_config_for_testing(); }

  // Must stay above cwd_, whose initialiser reads dir_.path().
  testing::TempDir dir_;
  testing::ScopedCwd cwd_{dir_.path()};
  env::ScopedEnv env_;
  std::unique_ptr<sim::PlatformSim> sim_;
};

TEST_F(BrevaneServiceTest, without_a_token_nothing_is_sent) {
  log::Capture logs;
  BrevaneService sut;
  EXPECT_EQ(sut.get_current_token(), "");
  EXPECT_FALSE(sut.get_plugin_secure_credentials("person-1"));
  EXPECT_FALSE(sut.get_node_secure_credentials("node-1"));
  // An empty list shows that both calls gave up before the network, not that the simulator refused
  // them.
  EXPECT_TRUE(sim_->requests().empty());
  EXPECT_TRUE(logs.has(spdlog::level::err, "BREVANE_TOKEN not configured")) << logs.dump();
}

TEST_F(BrevaneServiceTest, sends_the_environment_token_bare_to_each_base_url) {
  get_config().set("BREVANE_TOKEN", "settings-token");
  BrevaneService sut;
  EXPECT_EQ(sut.get_current_token(), "settings-token");
  // Set after the service is made and different from the configured token: finding it in both
  // requests proves that the token is looked up at each call, environment first.
  env_.set("BREVANE_TOKEN", "env-token");

  auto plugin = sut.get_plugin_secure_credentials("person-1");
  ASSERT_TRUE(plugin);
  EXPECT_EQ((*plugin)["zapier_api_key"], "zap-1");
  // The base URL was read when the service was made; the node call never uses it.
  get_config().set("BREVANE_BASE_URL", "http://127.0.0.1:9");
  auto node = sut.get_node_secure_credentials("node-1");
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)["openai_key"], "sk-node");

  auto plugin_reqs = sim_->requests_to(std::string(sim::kBrevanePrefix) + "/plugin-secure-credentials/person/person-1", "GET");
  auto node_reqs = sim_->requests_to(std::string(sim::kCredentialsPrefix) + "/node-secure-credentials/node/node-1", "GET");
  // ASSERT, because the loop below indexes element 0 of both lists.
  ASSERT_EQ(plugin_reqs.size(), 1u);
  ASSERT_EQ(node_reqs.size(), 1u);
  for (const auto& r : {plugin_reqs[0], node_reqs[0]}) {
    EXPECT_EQ(r.header("Authorization"), "env-token");
    EXPECT_EQ(r.header("accept"), "application/json");
  }
}

TEST_F(BrevaneServiceTest, failures_give_null_and_one_error_line) {
  env_.set("BREVANE_TOKEN", "t");
  struct Case {
    const char* name;
    std::function<void(sim::PlatformSim&)> arrange;
    bool node_call;
    std::string id;
  };
  // Nothing undoes an arrangement between cases, so order counts: the last one repoints the node
  // base URL, and a node case after it would miss the simulator.
  const std::vector<Case> cases = {
      {"unknown person (404)", [](sim::PlatformSim&) {}, false, "nobody"},
      {"unknown node (404)", [](sim::PlatformSim&) {}, true, "no-node"},
      {"reply that is not JSON",
       [](sim::PlatformSim& s) {
         s.inject({"GET", std::string(sim::kBrevanePrefix) + "/plugin-secure-credentials", 200, "<html>oops</html>",
                   "text/html"});
       },
       false, "person-1"},
      {"server error",
       [](sim::PlatformSim& s) { s.inject({"GET", std::string(sim::kCredentialsPrefix) + "/node-secure", 503}); },
       true, "node-1"},
      {"no connection", [](sim::PlatformSim&) { env::set("BREVANE_CREDENTIALS_BASE_URL", "http://127.0.0.1:9"); },
       true, "node-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*sim_);
    BrevaneService sut;
    // Starts after the constructor, so only lines logged by the call count towards the single
    // record expected.
    log::Capture logs;
    auto result = c.node_call ? sut.get_node_secure_credentials(c.id) : sut.get_plugin_secure_credentials(c.id);
    EXPECT_FALSE(result);
    const std::string prefix = c.node_call ? "Error fetching node credentials for node " + c.id + ": "
                                           : "Error fetching plugin credentials for person " + c.id + ": ";
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << logs.dump();
    EXPECT_EQ(records[0].level, spdlog::level::err);
    // With start position 0, rfind can match only at index 0, which makes this a starts-with test;
    // the rest of the message varies with the cause.
    EXPECT_EQ(records[0].message.rfind(prefix, 0), 0u) << records[0].message;
  }
}

TEST_F(BrevaneServiceTest, a_missing_person_id_asks_nothing) {
  // With a token present, the empty id is the only reason left to stop the call.
  env_.set("BREVANE_TOKEN", "t");
  log::Capture logs;
  BrevaneService sut;
  EXPECT_FALSE(sut.get_plugin_secure_credentials(""));
  EXPECT_TRUE(sim_->requests().empty());
  EXPECT_TRUE(logs.contains("Error fetching plugin credentials for person : no person ID given"));
}

}  // namespace
}  // namespace vt
