#pragma once
// When a scheduled event runs: reading its execution time text in the right
// time zone, the seconds until then, and the stepped wait for that moment.
// Pure functions over an explicit "now" and zone, so that every zone case can
// be tested without touching the machine's clock or time zone.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time_util.h"
#include "platform/time_zone.h"

namespace spdlog {
class logger;
}

namespace vt {
class Clock;
class StopSignal;
}  // namespace vt

namespace vt::timing {

using SysMicros = timeutil::SysMicros;

// A parsed ISO-8601 date and time: the wall-clock fields (held as if they
// were UTC) and the offset when the text carried one ("Z" counts as +00:00).
struct ParsedTime {
  SysMicros fields;
  std::optional<std::chrono::seconds> offset;
};

// Accepts "YYYY-MM-DD", optionally followed by "T" or a blank and
// "HH:MM[:SS[.f…]]", optionally followed by "Z" or "±HH[:MM[:SS]]" / "±HHMM".
// Throws std::invalid_argument("Invalid isoformat string: '{text}'") otherwise.
ParsedTime parse_iso8601(std::string_view text);

// Everything the wait-time computation reads besides the execution time.
struct WaitContext {
  std::string user_timezone_setting;    // USER_TIMEZONE as configured
  std::string server_timezone_setting;  // SERVER_TIMEZONE as configured
  // The user's zone; called only when a time without offset is read in it,
  // and read with the standard-time rule. May throw: the machine's offset is
  // then used, with a warning.
  std::function<TimeZone()> user_zone;
  std::chrono::seconds machine_offset{0};  // the machine's current UTC offset
  std::string machine_zone_name = "UTC";   // its abbreviation, for the debug line
};

// Seconds from `now` until the execution time; 0 when it is empty, within a
// second, past, or unreadable. Logs its reasoning to `log` (debug lines,
// warnings on errors). Never throws.
double calculate_wait_time(const std::string& execution_time_str, std::chrono::system_clock::time_point now,
                           const WaitContext& context, spdlog::logger& log);

// The sleep step for a remaining wait: 5 s above a minute, 1 s above ten
// seconds, 0.1 s above one second, 0.01 s for the last second.
std::chrono::microseconds wait_step(std::chrono::microseconds remaining);

// Sleeps on `clock` until its wall clock reaches `target`, in shrinking steps,
// so the return comes just after the target and never before it. Returns false
// when `cancel` (optional) was signalled first.
bool sleep_until(Clock& clock, std::chrono::system_clock::time_point target, StopSignal* cancel);

}  // namespace vt::timing
