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

namespace date {
class time_zone;
}
namespace spdlog {
class logger;
}

namespace vt {
class Clock;
class StopSignal;
}  // namespace vt

namespace vt::timing {

using SysMicros = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// A time zone as the autopilot settings give it: a zone of the IANA database
// (with its daylight-saving rules) or a fixed offset from UTC.
struct Zone {
  const date::time_zone* tz = nullptr;  // null: the fixed offset below applies
  std::chrono::seconds fixed_offset{0};

  static Zone utc() { return Zone{}; }
  static Zone fixed(std::chrono::seconds offset) { return Zone{nullptr, offset}; }
  // Throws std::runtime_error when the database does not know the name.
  static Zone named(const std::string& iana_name);

  // The IANA name, or the offset's text form ("UTC", "UTC-05:00").
  std::string name() const;
  // UTC offset in force at an instant.
  std::chrono::seconds offset_at(SysMicros instant) const;
  // Reads wall-clock fields (given as if they were UTC) as a time of this zone.
  // A wall-clock time that occurs twice or not at all is read with the zone's
  // standard-time offset.
  SysMicros from_local(SysMicros wall_fields) const;
};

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

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+HH:MM" for an instant shown at an offset.
std::string iso_with_offset(SysMicros instant, std::chrono::seconds offset);
// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string iso_utc_with_offset(SysMicros instant);
// "+HH:MM" / "-HH:MM".
std::string offset_text(std::chrono::seconds offset);

// Everything the wait-time computation reads besides the execution time.
struct WaitContext {
  std::string user_timezone_setting;    // USER_TIMEZONE as configured
  std::string server_timezone_setting;  // SERVER_TIMEZONE as configured
  // The user's zone; called only when a time without offset is read in it.
  // May throw: the machine's offset is then used, with a warning.
  std::function<Zone()> user_zone;
  std::chrono::seconds machine_offset{0};  // the machine's current UTC offset
  std::string machine_zone_name = "UTC";   // its abbreviation, for the debug line
};

// The machine's current UTC offset and zone abbreviation at `now`.
std::chrono::seconds machine_offset_at(std::chrono::system_clock::time_point now,
                                       std::string* abbreviation = nullptr);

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
