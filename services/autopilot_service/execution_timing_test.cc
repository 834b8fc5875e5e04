/*
 * Checks the wait-time computation and the stepped sleep against fixed moments. Most tests build a
 * WaitContext by hand, pass `now` as a UTC text through at(), and compare the seconds or the
 * captured log lines. The sleep tests run on a FakeClock, whose recorded sleeps show the steps
 * taken; a last one uses the real clock. Log texts are compared literally, so a change of wording
 * in calculate_wait_time shows up here.
 */
#include "services/autopilot_service/execution_timing.h"

#include <map>

#include <date/date.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/log.h"

namespace vt::timing {
namespace {

using namespace std::chrono;

// A zone of the database; an unknown name throws, as a failing user zone does.
TimeZone named(const std::string& name) {
  auto zone = TimeZone::locate(name);
  if (!zone) throw std::runtime_error(zone.error());
  return *zone;
}

// Takes the parsed fields as UTC and ignores an offset in the text, so callers pass times without
// one.
system_clock::time_point at(const std::string& utc_text) {
  return system_clock::time_point{parse_iso8601(utc_text).fields.time_since_epoch()};
}

// One row of the zone table: the two settings and the machine's offset decide how execution_time
// is read, and expected_seconds counts from now_utc.
struct ZoneCase {
  const char* name;
  const char* user_setting;
  const char* server_setting;
  int machine_offset_hours;
  const char* now_utc;
  const char* execution_time;
  double expected_seconds;
};

TEST(ExecutionTimingTest, reads_times_in_the_zone_the_settings_choose) {
  // Chicago is at -06:00 in January, so 09:00 is 15:00 UTC, 7 hours after 08:00; in July it is at
  // -05:00 and the wait is 6 hours. The clock skips 02:30 on 2025-03-09; at -06:00 it becomes
  // 08:30 UTC, half an hour ahead. On 2025-11-02 the hour of 01:30 comes twice, and standard time
  // gives 07:30 UTC; the daylight reading, 06:30, would already be past.
  const ZoneCase cases[] = {
      {"chicago winter", "America/Chicago", "UTC", 0, "2025-01-15T08:00:00", "2025-01-15T09:00:00", 7 * 3600},
      {"chicago summer", "America/Chicago", "UTC", 0, "2025-07-15T08:00:00", "2025-07-15T09:00:00", 6 * 3600},
      {"both utc uses the machine offset", "UTC", "UTC", -5, "2025-01-15T08:00:00", "2025-01-15T09:00:00", 6 * 3600},
      {"machine offset whatever the date", "UTC", "UTC", -6, "2025-01-15T08:00:00", "2025-07-15T09:00:00",
       181.0 * 86400 + 7 * 3600},
      {"both named zones use the machine", "America/Chicago", "America/New_York", 1, "2025-01-15T08:00:00",
       "2025-01-15T10:00:00", 3600},
      {"only the user zone utc", "UTC", "America/Chicago", 0, "2025-01-15T08:00:00", "2025-01-15T10:00:00", 7200},
      {"server zone must be exactly UTC", "America/Chicago", "utc", 0, "2025-01-15T08:00:00",
       "2025-01-15T10:00:00", 7200},
      {"zulu keeps its offset", "America/Chicago", "UTC", -5, "2025-01-15T08:00:00", "2025-01-15T09:00:00Z", 3600},
      {"explicit offset", "UTC", "UTC", -5, "2025-01-15T06:00:00", "2025-01-15T09:00:00+02:00", 3600},
      {"explicit offset past", "America/Chicago", "UTC", 0, "2025-01-15T08:00:00", "2025-01-15T09:00:00+02:00", 0},
      {"compact offset and fraction", "UTC", "UTC", 0, "2025-01-15T08:00:00", "2025-01-15T09:30:00.5-0100",
       2.5 * 3600 + 0.5},
      {"spring gap read as standard time", "America/Chicago", "UTC", 0, "2025-03-09T08:00:00",
       "2025-03-09T02:30:00", 1800},
      {"autumn fold read as standard time", "America/Chicago", "UTC", 0, "2025-11-02T07:00:00",
       "2025-11-02T01:30:00", 1800},
      {"unparseable", "America/Chicago", "UTC", 0, "2025-01-15T08:00:00", "soon", 0},
      {"invalid date", "America/Chicago", "UTC", 0, "2025-01-15T08:00:00", "2025-02-30T09:00:00", 0},
      {"empty", "America/Chicago", "UTC", 0, "2025-01-15T08:00:00", "", 0},
  };
  auto logger = log::get("timing_test");
  for (const auto& c : cases) {
    WaitContext context;
    context.user_timezone_setting = c.user_setting;
    context.server_timezone_setting = c.server_setting;
    std::string user = c.user_setting;
    // The zone is looked up only when the callback runs, so rows that read the time by its own
    // offset or the machine's never reach named().
    context.user_zone = [user] { return named(user); };
    context.machine_offset = hours{c.machine_offset_hours};
    double got = calculate_wait_time(c.execution_time, at(c.now_utc), context, *logger);
    EXPECT_NEAR(got, c.expected_seconds, 1e-6) << c.name;
  }
}

// Pins both edges: a difference of exactly -1 s counts as within a second, while exactly +1 s is
// waited for. With both settings "UTC" the user zone is not consulted, so a null callback will do.
TEST(ExecutionTimingTest, thresholds_and_their_debug_lines) {
  WaitContext context{"UTC", "UTC", nullptr, seconds{0}, "UTC"};
  auto logger = log::get("timing_test");
  auto now = at("2025-01-15T08:00:00");
  struct {
    const char* text;
    double expected;
    const char* line;
  } cases[] = {
      {"2025-01-15T08:00:00.5", 0, "  Execution time is within 1 second, executing immediately"},
      {"2025-01-15T07:59:59", 0, "  Execution time is within 1 second, executing immediately"},
      {"2025-01-15T08:00:01", 1.0, "  Will wait 1.000 seconds"},
      {"2025-01-15T07:59:58", 0, "  Execution time has passed by 2.000 seconds"},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so that a line logged for one case is not looked for among those of
    // another.
    log::Capture capture;
    EXPECT_DOUBLE_EQ(calculate_wait_time(c.text, now, context, *logger), c.expected) << c.text;
    EXPECT_TRUE(capture.has(spdlog::level::debug, c.line)) << c.text << "\n" << capture.dump();
  }
}

// Compares the whole list, so order and number of lines matter too. The text carries no offset,
// hence "None" for the parsed time, while the zone-aware line shows the -06:00 that Chicago
// supplied.
TEST(ExecutionTimingTest, debug_lines_name_both_times) {
  WaitContext context{"America/Chicago", "UTC", [] { return named("America/Chicago"); }, seconds{0}, "UTC"};
  log::Capture capture;
  calculate_wait_time("2025-01-15T09:00:00", at("2025-01-15T08:00:00"), context, *log::get("timing_test"));
  std::vector<std::string> messages;
  for (const auto& r : capture.records()) messages.push_back(r.message);
  std::vector<std::string> expected = {
      "Simplified timezone calculation debug:",
      "  Configuration - User timezone: America/Chicago",
      "  Configuration - Server timezone: UTC",
      "  Raw execution time: 2025-01-15T09:00:00",
      "  Parsed execution time: 2025-01-15 09:00:00 (tzinfo: None)",
      "  Current local time: 2025-01-15 08:00:00+00:00 (tzinfo: UTC)",
      "  Execution time (timezone-aware): 2025-01-15 09:00:00-06:00",
      "  Execution time (UTC): 2025-01-15T15:00:00+00:00",
      "  Current time (UTC): 2025-01-15T08:00:00+00:00",
      "  Time difference: 25200.000000 seconds (7.00 hours)",
      "  Will wait 25200.000 seconds",
  };
  EXPECT_EQ(messages, expected);
}

TEST(ExecutionTimingTest, bad_text_and_bad_user_zone_warn) {
  auto logger = log::get("timing_test");
  {
    log::Capture capture;
    // The null user zone plays no part here: parsing fails before a zone is chosen, so the parse
    // warning and the two settings are all that is logged.
    WaitContext context{"America/Chicago", "UTC", nullptr, seconds{0}, "UTC"};
    EXPECT_EQ(calculate_wait_time("soon", at("2025-01-15T08:00:00"), context, *logger), 0.0);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 3u) << capture.dump();
    EXPECT_EQ(records[0].message,
              "Failed to parse execution time 'soon' with timezone awareness: Invalid isoformat string: 'soon'");
    EXPECT_EQ(records[1].message, "  User timezone: America/Chicago");
    EXPECT_EQ(records[2].message, "  Server timezone: UTC");
    for (const auto& r : records) EXPECT_EQ(r.level, spdlog::level::warn);
  }
  {
    log::Capture capture;
    // The zone name is unknown, so the callback throws and the machine's offset steps in: 09:00 at
    // -05:00 is 14:00 UTC, 6 hours after 08:00.
    WaitContext context{"Mars/Base", "UTC", [] { return named("Mars/Base"); }, hours{-5}, "EST"};
    EXPECT_NEAR(calculate_wait_time("2025-01-15T09:00:00", at("2025-01-15T08:00:00"), context, *logger), 6 * 3600,
                1e-6);
    EXPECT_TRUE(capture.contains("Error applying user timezone, using local timezone: ")) << capture.dump();
  }
}

TEST(ExecutionTimingTest, fixed_zones_and_offsets_print_like_the_peers) {
  EXPECT_EQ(TimeZone::utc().name(), "UTC");
  EXPECT_EQ(TimeZone::fixed(hours{-5}).name(), "UTC-05:00");
  EXPECT_EQ(named("America/Chicago").name(), "America/Chicago");
  EXPECT_EQ(timeutil::iso_with_offset(parse_iso8601("2025-01-15T15:04:05.123456").fields, hours{-6}),
            "2025-01-15T09:04:05.123456-06:00");
  // Hour 25 reads as two digits and fails the range check; the lone "+" fails because no hour
  // digits follow it.
  EXPECT_THROW(parse_iso8601("2025-01-15T25:00:00"), std::invalid_argument);
  EXPECT_THROW(parse_iso8601("2025-01-15T10:00:00+"), std::invalid_argument);
}

TEST(ExecutionTimingTest, wait_sleeps_in_shrinking_steps_and_ends_exactly_on_time) {
  FakeClock clock(at("2025-01-15T08:00:00.123456"));
  auto target = clock.now() + seconds{90};
  ASSERT_TRUE(sleep_until(clock, target, nullptr));
  EXPECT_EQ(clock.now(), target);
  std::map<long long, int> steps;
  for (auto d : clock.sleeps()) steps[d.count()]++;
  // From 90 s down to 60 s takes 6 steps of 5 s, down to 10 s takes 50 of 1 s, down to 1 s takes
  // 90 of 0.1 s, and the last second takes 100 of 0.01 s. Keys are microseconds.
  std::map<long long, int> expected = {{5000000, 6}, {1000000, 50}, {100000, 90}, {10000, 100}};
  EXPECT_EQ(steps, expected);
}

// The stop is requested before the wait begins, so it must return false without a single sleep.
TEST(ExecutionTimingTest, wait_ends_early_only_when_cancelled) {
  FakeClock clock;
  StopSignal cancel;
  cancel.request_stop();
  EXPECT_FALSE(sleep_until(clock, clock.now() + hours{2}, &cancel));
  EXPECT_TRUE(clock.sleeps().empty());
}

// Lateness depends on the machine's load; the bound only catches a wait that
// sleeps in coarse steps (a whole poll interval) instead of to the target.
TEST(ExecutionTimingTest, real_wait_is_never_early_and_not_a_step_late) {
  auto clock = real_clock();
  for (int i = 0; i < 3; ++i) {
    auto target = system_clock::now() + milliseconds{150};
    ASSERT_TRUE(sleep_until(*clock, target, nullptr));
    auto late = system_clock::now() - target;
    // sleep_until returns true only after it has read a time at or past the target, so the
    // lateness cannot be negative unless the wall clock is set back in between.
    EXPECT_GE(late.count(), 0);
    EXPECT_LT(late, milliseconds{500});
  }
}

}  // namespace
}  // namespace vt::timing
