/*
 * Checks zone conversions and their text form with real Chicago clock changes and with fixed
 * offsets. The first test runs each wall time through both rules of from_local; the second pins
 * the names and the ISO writers of timeutil.
 */
#include "platform/time_zone.h"

#include <gtest/gtest.h>

#include "platform/time_util.h"

namespace vt {
namespace {

using namespace std::chrono;

TEST(TimeZone, WallClockTimesAroundAChangeFollowTheNamedRule) {
  auto chicago = TimeZone::locate("America/Chicago");
  ASSERT_TRUE(chicago) << chicago.error();
  // Builds a wall time by doing the arithmetic in sys_days and relabelling the count as local, so
  // no zone offset enters the input.
  auto local = [](sys_days day, hours h, minutes m) { return TimeZone::LocalTime{(day + h + m).time_since_epoch()}; };
  struct Case {
    const char* what;
    TimeZone::LocalTime wall;
    TimeZone::Instant before_change;
    TimeZone::Instant standard_time;
  } cases[] = {
      {"ordinary", local(sys_days{2026y / January / 15}, 6h, 0min), sys_days{2026y / January / 15} + 12h,
       sys_days{2026y / January / 15} + 12h},
      {"twice (clocks back)", local(sys_days{2026y / November / 1}, 1h, 30min),
       sys_days{2026y / November / 1} + 6h + 30min, sys_days{2026y / November / 1} + 7h + 30min},
      {"never (clocks forward)", local(sys_days{2026y / March / 8}, 2h, 30min),
       sys_days{2026y / March / 8} + 8h + 30min, sys_days{2026y / March / 8} + 8h + 30min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chicago->from_local(c.wall, LocalTimeRule::kBeforeChange), c.before_change) << c.what;
    // For 01:30 on 1 November the rules differ by an hour, 06:30 against 07:30 UTC; for the
    // skipped 02:30 both use -6 h and give 08:30.
    EXPECT_EQ(chicago->from_local(c.wall, LocalTimeRule::kStandardTime), c.standard_time) << c.what;
  }
  EXPECT_EQ(chicago->iso_format(sys_days{2026y / July / 15} + 12h + 1500us), "2026-07-15T07:00:00.001500-05:00");
  EXPECT_EQ(TimeZone::locate("Mars/Base").error().empty(), false);
}

TEST(TimeZone, FixedOffsetsAndTheOneIsoWriter) {
  EXPECT_EQ(TimeZone::utc().name(), "UTC");
  EXPECT_EQ(TimeZone::fixed(330min).name(), "UTC+05:30");
  EXPECT_EQ(TimeZone::fixed(-5h).name(), "UTC-05:00");
  const auto instant = sys_days{2025y / January / 15} + 15h + 4min + 5s;
  EXPECT_EQ(TimeZone::fixed(-6h).iso_format(instant), "2025-01-15T09:04:05-06:00");
  EXPECT_EQ(timeutil::iso_fields(floor<microseconds>(instant) + 123456us, ' '), "2025-01-15 15:04:05.123456");
  // Seconds appear in the offset text when there are some, as the 7 here; otherwise it ends after
  // the minutes.
  EXPECT_EQ(timeutil::offset_text(seconds{-(5 * 3600 + 30 * 60 + 7)}), "-05:30:07");
  EXPECT_EQ(timeutil::iso_utc(instant), "2025-01-15T15:04:05");
}

}  // namespace
}  // namespace vt
