#include "config/autopilot_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/process.h"
#include "tests/test_support.h"

namespace vt {
namespace {
using namespace std::chrono;
using namespace std::chrono_literals;

class AutopilotConfigTest : public ::testing::Test {
 protected:
  // Resetting before as well as after protects these tests from values left by others in the same
  // binary, and the others from these.
  void SetUp() override { AutopilotConfig::reset_for_testing(); }
  void TearDown() override { AutopilotConfig::reset_for_testing(); }

  // A store with only the defaults, then the given values.
  static std::unique_ptr<SetupConfig> store(const std::vector<std::pair<std::string, std::string>>& values = {}) {
    // Destroyed on return, so the store handed back outlives the TempDir it was built from.
    testing::TempDir dir;
    ::testing::internal::CaptureStdout();
    // Output from the constructor is captured and dropped, to keep the test log readable.
    auto s = std::make_unique<SetupConfig>(dir.str());
    ::testing::internal::GetCapturedStdout();
    // Applied after construction, so these values replace the defaults without passing through a
    // .env file.
    for (const auto& [k, v] : values) s->set(k, v);
    return s;
  }
  // Returns what f wrote to standard output. GoogleTest allows one stdout capture at a time, so f
  // must not call store() or printed() itself.
  static std::string printed(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(AutopilotConfigTest, DefaultsWhenNoFileSetsTheKeys) {
  AutopilotConfig::CYCLE_INTERVAL = 1;  // proves load() writes it
  // The temporary store lives until the end of this statement, which is enough because load()
  // leaves its results in the static members.
  ASSERT_TRUE(AutopilotConfig::load(*store()).ok());
  // The expected values differ from the fallback texts in load(), which are 100, 20, 3600, 1 and
  // true for this and the next four checks. They therefore show that the store's own defaults take
  // precedence.
  EXPECT_EQ(AutopilotConfig::CYCLE_INTERVAL, 30);
  EXPECT_FALSE(AutopilotConfig::MAX_CYCLES);
  EXPECT_EQ(AutopilotConfig::MAX_CYCLE_DURATION, 300);
  EXPECT_EQ(AutopilotConfig::CLEANUP_DAYS, 0);
  EXPECT_FALSE(AutopilotConfig::SUPABASE_ENABLED);
  EXPECT_EQ(AutopilotConfig::FAILURE_BACKOFF_MULTIPLIER, 2.0);
  EXPECT_EQ(AutopilotConfig::BREVANE_BASE_URL, kDefaultBrevaneBaseUrl);
  EXPECT_EQ(AutopilotConfig::USER_TIMEZONE, "America/Chicago");
  EXPECT_TRUE(AutopilotConfig::PERSON_ID.empty());
}

// The rows pin down how the readers differ. " 45 " is 45 for the interval, which is trimmed, but "
// 5" is no limit for MAX_CYCLES, which is not; "-3" is a valid integer, yet "-1" again means no
// limit. Booleans accept "true" in any case and take the rest as false, and the token keeps its
// spaces.
TEST_F(AutopilotConfigTest, Conversions) {
  struct Case {
    std::string key, text;
    // Evaluated after the load. Comparing an empty optional with 0 gives false, so the "0" row
    // does tell a stored zero from no limit.
    std::function<bool()> holds;
  } cases[] = {
      {"AUTOPILOT_MAX_CYCLES", "0", [] { return AutopilotConfig::MAX_CYCLES == 0; }},
      {"AUTOPILOT_MAX_CYCLES", "12", [] { return AutopilotConfig::MAX_CYCLES == 12; }},
      {"AUTOPILOT_MAX_CYCLES", "-1", [] { return !AutopilotConfig::MAX_CYCLES; }},
      {"AUTOPILOT_MAX_CYCLES", "ten", [] { return !AutopilotConfig::MAX_CYCLES; }},
      {"AUTOPILOT_MAX_CYCLES", " 5", [] { return !AutopilotConfig::MAX_CYCLES; }},
      {"AUTOPILOT_AUTO_RESTART", "TRUE", [] { return AutopilotConfig::AUTO_RESTART_ON_FAILURE; }},
      {"AUTOPILOT_AUTO_RESTART", "1", [] { return !AutopilotConfig::AUTO_RESTART_ON_FAILURE; }},
      {"AUTOPILOT_AUTO_RESTART", "yes", [] { return !AutopilotConfig::AUTO_RESTART_ON_FAILURE; }},
      {"AUTOPILOT_ENABLE_PAUSE", "", [] { return !AutopilotConfig::ENABLE_PAUSE_BETWEEN_CYCLES; }},
      {"AUTOPILOT_SUPABASE_ENABLED", "True", [] { return AutopilotConfig::SUPABASE_ENABLED; }},
      {"AUTOPILOT_CYCLE_INTERVAL", " 45 ", [] { return AutopilotConfig::CYCLE_INTERVAL == 45; }},
      {"AUTOPILOT_CYCLE_INTERVAL", "-3", [] { return AutopilotConfig::CYCLE_INTERVAL == -3; }},
      {"AUTOPILOT_CYCLE_INTERVAL", "1_000", [] { return AutopilotConfig::CYCLE_INTERVAL == 1000; }},
      {"AUTOPILOT_BACKOFF_MULTIPLIER", "1.5", [] { return AutopilotConfig::FAILURE_BACKOFF_MULTIPLIER == 1.5; }},
      {"AUTOPILOT_BACKOFF_MULTIPLIER", "3", [] { return AutopilotConfig::FAILURE_BACKOFF_MULTIPLIER == 3.0; }},
      {"AUTOPILOT_LOG_LEVEL", "debug", [] { return AutopilotConfig::LOG_LEVEL == "DEBUG"; }},
      {"BREVANE_TOKEN", " tok ", [] { return AutopilotConfig::BREVANE_TOKEN == " tok "; }},
      {"ENCRYPTION_KEY", "k", [] { return AutopilotConfig::ENCRYPTION_KEY == "k"; }},
  };
  for (const auto& c : cases) {
    // Clears what the previous row loaded, so a row cannot pass on an old value.
    AutopilotConfig::reset_for_testing();
    // A failed load ends the test here, since the values checked next would then mean nothing; a
    // failed check below lets the other rows run.
    ASSERT_TRUE(AutopilotConfig::load(*store({{c.key, c.text}})).ok()) << c.key << "=" << c.text;
    EXPECT_TRUE(c.holds()) << c.key << "=" << c.text;
  }
}

// The last row has 20 digits, more than long long can hold (its largest value has 19), so
// MAX_CYCLES gives an error there although other unreadable texts mean no limit. The empty
// BREVANE_TIMEOUT shows that an empty stored text is not replaced by the fallback.
TEST_F(AutopilotConfigTest, TextsThatDoNotConvertAreReportedNotThrown) {
  struct Case {
    std::string key, text, message;
  } cases[] = {
      {"AUTOPILOT_CYCLE_INTERVAL", "abc", "Invalid setting AUTOPILOT_CYCLE_INTERVAL: 'abc' is not an integer"},
      {"AUTOPILOT_MAX_FAILURES", "2.5", "Invalid setting AUTOPILOT_MAX_FAILURES: '2.5' is not an integer"},
      {"BREVANE_TIMEOUT", "", "Invalid setting BREVANE_TIMEOUT: '' is not an integer"},
      {"AUTOPILOT_BACKOFF_MULTIPLIER", "fast", "Invalid setting AUTOPILOT_BACKOFF_MULTIPLIER: 'fast' is not a number"},
      {"AUTOPILOT_MAX_CYCLES", "99999999999999999999",
       "Invalid setting AUTOPILOT_MAX_CYCLES: '99999999999999999999' is not an integer"},
  };
  for (const auto& c : cases) {
    Status loaded = AutopilotConfig::load(*store({{c.key, c.text}}));
    EXPECT_FALSE(loaded.ok()) << c.key;
    EXPECT_EQ(loaded.message(), c.message);
  }
}

TEST_F(AutopilotConfigTest, BrevaneUrlsAndHeaders) {
  AutopilotConfig::BREVANE_BASE_URL = "http://h.example/api//";
  // Both slashes at the end of the base and both at the start of the path go, and a single one
  // joins the parts.
  EXPECT_EQ(AutopilotConfig::get_brevane_api_url("//x/y"), "http://h.example/api/x/y");
  // The slash at the end of the path must survive the joining.
  EXPECT_EQ(AutopilotConfig::get_brevane_list_events_url(), "http://h.example/api/node-task-events/");
  EXPECT_EQ(AutopilotConfig::get_brevane_create_events_url(),
            "http://h.example/api/node-task-events/generate/task/events");
  AutopilotConfig::BREVANE_TOKEN = "tok";
  auto headers = AutopilotConfig::get_brevane_headers();
  EXPECT_EQ(headers, (std::map<std::string, std::string>{
                         {"accept", "application/json"}, {"Authorization", "tok"}, {"Content-Type", "application/json"}}));
  // The token is set but PERSON_ID is still empty, and both are required; the same check turns
  // true once the person is set.
  EXPECT_FALSE(AutopilotConfig::is_brevane_configured());
  AutopilotConfig::set_person_id("  p-1 \t");
  EXPECT_EQ(AutopilotConfig::PERSON_ID, "p-1");
  EXPECT_TRUE(AutopilotConfig::is_brevane_configured());
  AutopilotConfig::set_node_ids(" n ", " h\n");
  EXPECT_EQ(AutopilotConfig::NODE_ID, "n");
  EXPECT_EQ(AutopilotConfig::NODE_HOST_AUTOPILOT_ID, "h");
}

TEST_F(AutopilotConfigTest, Validation) {
  using V = std::vector<std::string>;
  // In the order validate_config() adds them, so the list can be inserted as one block below.
  const V id_warnings = {
      "PERSON_ID not set - will be prompted at autopilot startup",
      "NODE_ID not loaded from database - call load_node_ids() after setting PERSON_ID",
      "NODE_HOST_AUTOPILOT_ID not loaded from database - call load_node_ids() after setting PERSON_ID"};
  // Everything configured: nothing to report.
  AutopilotConfig::BREVANE_TOKEN = "t";
  AutopilotConfig::ENCRYPTION_KEY = "k";
  AutopilotConfig::set_person_id("p");
  AutopilotConfig::set_node_ids("n", "h");
  auto ok = AutopilotConfig::validate_config();
  EXPECT_EQ(ok.errors, V{});
  EXPECT_EQ(ok.warnings, V{});

  // Also empties the token, the key and the identity values set above, which brings all five
  // warnings back.
  AutopilotConfig::reset_for_testing();
  // Each number is set just below its minimum: 1 for the first three, then 10 and 5.
  AutopilotConfig::CYCLE_INTERVAL = 0;
  AutopilotConfig::MAX_CYCLES = 0;
  AutopilotConfig::MAX_CONSECUTIVE_FAILURES = 0;
  AutopilotConfig::HEALTH_CHECK_INTERVAL = 9;
  AutopilotConfig::BREVANE_TIMEOUT = 4;
  auto bad = AutopilotConfig::validate_config();
  // Compared as whole vectors, so the order counts too. The timeout error comes last because its
  // check follows those of the token and the identity values.
  EXPECT_EQ(bad.errors, (V{"CYCLE_INTERVAL must be at least 1 second", "MAX_CYCLES must be positive or None",
                           "MAX_CONSECUTIVE_FAILURES must be at least 1",
                           "HEALTH_CHECK_INTERVAL must be at least 10 seconds",
                           "BREVANE_TIMEOUT must be at least 5 seconds"}));
  V warnings = {"BREVANE_TOKEN not configured - Brevane API integration will not work"};
  warnings.insert(warnings.end(), id_warnings.begin(), id_warnings.end());
  warnings.push_back("ENCRYPTION_KEY not configured - Conversation messages will not be encrypted");
  EXPECT_EQ(bad.warnings, warnings);

  // The lowest accepted values pass; no limit is not an error.
  AutopilotConfig::reset_for_testing();
  AutopilotConfig::CYCLE_INTERVAL = 1;
  AutopilotConfig::MAX_CONSECUTIVE_FAILURES = 1;
  AutopilotConfig::HEALTH_CHECK_INTERVAL = 10;
  AutopilotConfig::BREVANE_TIMEOUT = 5;
  // Warnings are left out on purpose of the comparison: after the reset the token, key and
  // identity values are empty and would be listed.
  EXPECT_EQ(AutopilotConfig::validate_config().errors, V{});
}

TEST_F(AutopilotConfigTest, SummaryOrderAndPrintedForms) {
  // With one ID filled and the other empty, the two entries derived from them must differ:
  // orchestrator_configured is true, node_host_autopilot_configured false.
  AutopilotConfig::set_node_ids("n", "");
  auto s = AutopilotConfig::get_config_summary();
  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (const auto& [k, v] : s.items()) {
    keys.push_back(k);
    values.push_back(AutopilotConfig::format_summary_value(v));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "cycle_interval", "max_cycles", "auto_restart", "max_failures", "pause_enabled", "log_level",
                      "brevane_configured", "orchestrator_configured", "node_host_autopilot_configured",
                      "orchestrator_context_notes", "supabase_enabled", "supabase_configured",
                      "encryption_configured", "user_timezone", "server_timezone"}));
  // Matches the keys above by position. MAX_CYCLES is unset after the reset and prints as "None";
  // a numeric value is checked separately below.
  EXPECT_EQ(values, (std::vector<std::string>{"30", "None", "True", "3", "True", "INFO", "False", "True", "False",
                                              "10", "False", "False", "False", "America/Chicago", "UTC"}));
  AutopilotConfig::MAX_CYCLES = 7;
  // A new summary is needed because s was filled before MAX_CYCLES changed.
  EXPECT_EQ(AutopilotConfig::format_summary_value(AutopilotConfig::get_config_summary()["max_cycles"]), "7");
}

TEST_F(AutopilotConfigTest, TimeZonesFromTheDatabase) {
  auto user = AutopilotConfig::get_user_timezone();
  EXPECT_EQ(user.name(), "America/Chicago");
  EXPECT_FALSE(user.is_fixed());
  // Noon UTC in winter and in summer, so that the two sides of daylight saving time are covered: 6
  // and 5 hours behind UTC.
  auto jan = sys_days{2026y / January / 15} + 12h;
  auto jul = sys_days{2026y / July / 15} + 12h;
  EXPECT_EQ(user.offset_at(jan), -6h);
  EXPECT_EQ(user.offset_at(jul), -5h);
  // 12:00 UTC less 5 hours is 07:00, and 1500 microseconds print as six digits, .001500.
  EXPECT_EQ(user.iso_format(jul + 1500us), "2026-07-15T07:00:00.001500-05:00");
  EXPECT_EQ(user.to_local(jan).time_since_epoch(), (jan - 6h).time_since_epoch());
  // Wall-clock readings: ordinary, twice-occurring (clocks back), skipped (clocks forward).
  auto local = [](sys_days d, hours h, minutes m) { return TimeZone::LocalTime{(d + h + m).time_since_epoch()}; };
  // 06:00 on the wall in January is 6 hours behind UTC, which leads back to 12:00 UTC.
  EXPECT_EQ(user.from_local(local(sys_days{2026y / January / 15}, 6h, 0min), LocalTimeRule::kBeforeChange), jan);
  // Clocks go back that night, so 1:30 happens at 06:30 UTC and again at 07:30 UTC; kBeforeChange
  // selects the earlier.
  EXPECT_EQ(user.from_local(local(sys_days{2026y / November / 1}, 1h, 30min), LocalTimeRule::kBeforeChange),
            sys_days{2026y / November / 1} + 6h + 30min);  // first 1:30, CDT
  // Clocks jump from 2:00 to 3:00, so 2:30 does not exist. Using the offset from before the
  // change, 2:30 plus 6 hours is 08:30 UTC.
  EXPECT_EQ(user.from_local(local(sys_days{2026y / March / 8}, 2h, 30min), LocalTimeRule::kBeforeChange),
            sys_days{2026y / March / 8} + 8h + 30min);  // read with CST
  EXPECT_EQ(AutopilotConfig::get_server_timezone().name(), "UTC");
  EXPECT_EQ(AutopilotConfig::get_server_timezone().offset_at(jul), 0s);

  AutopilotConfig::USER_TIMEZONE = "Mars/Base";
  AutopilotConfig::SERVER_TIMEZONE = "Mars/Base";
  TimeZone fallback;
  auto out = printed([&] { fallback = AutopilotConfig::get_user_timezone(); });
  EXPECT_EQ(fallback.name(), "UTC");
  // rfind with position 0 tests for a prefix; the wording of the error that follows is left open.
  EXPECT_EQ(out.rfind("Warning: Invalid user timezone 'Mars/Base', falling back to UTC. Error: ", 0), 0u) << out;
  // The quoted name starts at position 32, so a search from 40 skips it and finds the name only if
  // the error text repeats it.
  EXPECT_NE(out.find("Mars/Base", 40), std::string::npos) << out;
  out = printed([&] { fallback = AutopilotConfig::get_server_timezone(); });
  EXPECT_EQ(fallback.name(), "UTC");
  EXPECT_EQ(out, "");
}

TEST_F(AutopilotConfigTest, TimeZonesWithoutADatabase) {
  AutopilotConfig::set_timezone_database_available_for_testing(false);
  auto clock = std::make_shared<FakeClock>();
  // The clock is shared with the code under test, so set_now() in the loop takes effect without
  // installing it again.
  AutopilotConfig::set_clock_for_testing(clock);
  AutopilotConfig::USER_TIMEZONE = "Europe/Paris";  // not consulted
  struct Case {
    sys_days day;
    std::string name;
    hours offset;
  } cases[] = {{sys_days{2026y / March / 15}, "UTC-05:00", -5h},
               {sys_days{2026y / October / 15}, "UTC-05:00", -5h},
               {sys_days{2026y / November / 15}, "UTC-06:00", -6h},
               {sys_days{2026y / February / 15}, "UTC-06:00", -6h}};
  for (const auto& c : cases) {
    // Noon in the middle of a month falls in that month in whatever zone the host uses, which
    // matters because the code takes the month from local time.
    clock->set_now(c.day + 12h);
    auto tz = AutopilotConfig::get_user_timezone();
    EXPECT_TRUE(tz.is_fixed());
    EXPECT_EQ(tz.name(), c.name);
    EXPECT_EQ(tz.offset_at(c.day), c.offset);
    // Crosses midnight: 01:00 UTC is 20:00 or 19:00 on the day before, and converting back must
    // restore the same instant.
    EXPECT_EQ(tz.from_local(tz.to_local(c.day + 1h), LocalTimeRule::kBeforeChange), c.day + 1h);
  }
  EXPECT_EQ(AutopilotConfig::get_server_timezone().name(), "UTC");
  // 330 minutes are 5 hours and 30 minutes, which checks the plus sign and the minutes in the
  // name.
  EXPECT_EQ(TimeZone::fixed(330min).name(), "UTC+05:30");
}

// The outcomes of load_node_ids, its lookup standing in for the state store
// (the store's own lookup is tested with the store).
TEST_F(AutopilotConfigTest, LoadNodeIdsOutcomes) {
  std::vector<std::string> asked;
  // Captured by reference, so changing it later alters the answers of the lookup already
  // installed.
  bool available = true;
  AutopilotConfig::set_node_ids_lookup([&](const std::string& person, std::shared_ptr<http::Client>) {
    asked.push_back(person);
    AutopilotConfig::NodeIdsAnswer answer;
    answer.available = available;
    // Just "p1" gets ids; other names leave them empty, which is the outcome for an unknown
    // person.
    if (person == "p1") answer.ids = std::make_pair(std::string("n-new"), std::string("2"));
    if (person == "boom") throw std::runtime_error("store exploded");
    return answer;
  });
  EXPECT_EQ(printed([] { AutopilotConfig::load_node_ids(); }), "⚠️  Cannot load node IDs - PERSON_ID not set\n");
  // Without a person the function returns before it asks the lookup.
  EXPECT_TRUE(asked.empty());

  AutopilotConfig::set_person_id("p1");
  EXPECT_EQ(printed([] { AutopilotConfig::load_node_ids(); }),
            "✅ Loaded node IDs from database: NODE_ID=n-new, NODE_HOST_AUTOPILOT_ID=2\n");
  EXPECT_EQ(AutopilotConfig::NODE_ID, "n-new");
  EXPECT_EQ(AutopilotConfig::NODE_HOST_AUTOPILOT_ID, "2");

  // The argument overrides the PERSON_ID "p1" set above, as the name in the message shows.
  EXPECT_EQ(printed([] { AutopilotConfig::load_node_ids("nobody"); }),
            "⚠️  No node IDs found in database for person nobody\n");
  EXPECT_EQ(AutopilotConfig::NODE_ID, "n-new");  // kept
  EXPECT_EQ(printed([] { AutopilotConfig::load_node_ids("boom"); }),
            "❌ Error loading node IDs from database: store exploded\n");
  // "p1" still gets ids in the answer, so this shows that they are ignored when the service is not
  // available.
  available = false;
  EXPECT_EQ(printed([] { AutopilotConfig::load_node_ids("p1"); }),
            "⚠️  Cannot load node IDs - Supabase service not available\n");
  // Four questions for five calls: the first had no person. The last entry shows that the lookup
  // is asked even when its answer says not available.
  EXPECT_EQ(asked, (std::vector<std::string>{"p1", "nobody", "boom", "p1"}));

  // The lambda refers to local variables of this test and reset_for_testing() does not remove it,
  // so it must go before they do. This also covers the case with no lookup installed.
  AutopilotConfig::set_node_ids_lookup(nullptr);
  EXPECT_EQ(printed([] { AutopilotConfig::load_node_ids("p1"); }),
            "⚠️  Cannot load node IDs - Supabase service not available\n");
}

TEST_F(AutopilotConfigTest, DefaultEnvFileIsWrittenOnce) {
  testing::TempDir dir;
  // create_default_env_file() writes to the relative path ".env", so the test has to move into its
  // own folder first.
  testing::ScopedCwd cwd(dir.path());
  EXPECT_EQ(printed(create_default_env_file), "Created default .env file with autopilot configuration\n");
  const std::string text = testing::read_file(dir.path() / ".env");
  // One fewer than the 34 lines of the template, since the last line has no newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 33);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("# Autopilot Engine Configuration\nAUTOPILOT_CYCLE_INTERVAL=30\n", 0), 0u);
  EXPECT_NE(text.find("\n\n# Brevane API Configuration\nBREVANE_BASE_URL=" + std::string(kDefaultBrevaneBaseUrl) +
                      "\nBREVANE_TOKEN=your_brevane_token_here\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nAUTOPILOT_SUPABASE_ENABLED=true\n\n# Encryption Configuration\n"), std::string::npos);
  // The expected ending is exactly 30 characters long, counting its leading newline.
  EXPECT_EQ(text.substr(text.size() - 30), "\nAUTOPILOT_SERVER_TIMEZONE=UTC");
  EXPECT_EQ(printed(create_default_env_file), ".env file already exists\n");
  EXPECT_EQ(testing::read_file(dir.path() / ".env"), text);
}

// The settings check program, run for real in a folder of its own.
TEST_F(AutopilotConfigTest, CheckProgramPrintsItsReport) {
  const auto program = testing::bin_dir() / "autopilot-config-check";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "not built: " << program;
  testing::TempDir dir;
  auto run = [&] {
    proc::Spec spec{program.string(), {}};
    spec.cwd = dir.str();
    return proc::default_launcher()->run(spec, 30s);
  };
  auto ok = run();
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind("ℹ️  Using default configuration (no config file found)\n✅ Configuration is valid\n"
                         "⚠️ Configuration warnings:\n  - BREVANE_TOKEN not configured",
                         0),
            0u)
      << ok.out;
  EXPECT_NE(ok.out.find("\n\nCurrent configuration:\n  cycle_interval: 30\n  max_cycles: None\n"), std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("  server_timezone: UTC\n"), std::string::npos);

  dir.write(".env", "AUTOPILOT_HEALTH_CHECK=5\n");
  auto errors = run();
  EXPECT_EQ(errors.exit_code, 1) << "errors reported, so the check fails";
  EXPECT_NE(errors.out.find("❌ Configuration errors:\n  - HEALTH_CHECK_INTERVAL must be at least 10 seconds\n"
                            "⚠️ Configuration warnings:\n"),
            std::string::npos)
      << errors.out;
  EXPECT_EQ(errors.out.find("Current configuration:"), std::string::npos);

  dir.write(".env", "AUTOPILOT_CYCLE_INTERVAL=abc\n");
  auto bad = run();
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.out.find("❌ Invalid setting AUTOPILOT_CYCLE_INTERVAL: 'abc' is not an integer\n"),
            std::string::npos)
      << bad.out;
}

}  // namespace
}  // namespace vt
