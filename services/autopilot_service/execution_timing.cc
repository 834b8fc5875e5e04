/*
 * Turns the text of an execution time into seconds to wait, and waits for a moment in small steps.
 * parse_iso8601 walks the text with a Cursor and yields wall-clock fields plus an optional offset.
 * calculate_wait_time then settles which zone those fields belong to, brings both moments to UTC
 * microseconds and subtracts them. The waiting half works on an absolute target instead:
 * sleep_until asks wait_step for the length of each step and reads the clock again after it.
 */
#include "services/autopilot_service/execution_timing.h"

#include <cmath>
#include <stdexcept>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/clock.h"

namespace vt::timing {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Python-like display of a date-time: "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]".
std::string display(SysMicros fields, std::optional<seconds> offset) {
  std::string out = timeutil::iso_fields(fields, ' ');
  if (offset) out += timeutil::offset_text(*offset);
  return out;
}

// A read position over a borrowed text, which must outlive it. A take or digits call that fails
// leaves the position where it was, so the parser can try one separator and then another at the
// same spot.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly n decimal digits.
  std::optional<int> digits(size_t n) {
    if (i_ + n > s_.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    return v;
  }
  size_t pos() const { return i_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

ParsedTime parse_iso8601(std::string_view text) {
  auto fail = [&]() -> std::invalid_argument {
    return std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
  };
  Cursor c(text);
  auto y = c.digits(4);
  if (!y || !c.take('-')) throw fail();
  auto mo = c.digits(2);
  if (!mo || !c.take('-')) throw fail();
  auto d = c.digits(2);
  if (!d) throw fail();
  // Two digits can still be month 13 or day 30 of February; ok() checks the date against the
  // calendar, so "2025-02-30" is refused here.
  date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                           date::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) throw fail();
  ParsedTime out;
  out.fields = SysMicros{date::sys_days{ymd}.time_since_epoch()};
  if (c.done()) return out;
  if (!c.take('T') && !c.take(' ')) throw fail();
  auto h = c.digits(2);
  if (!h || !c.take(':')) throw fail();
  auto mi = c.digits(2);
  if (!mi) throw fail();
  int s = 0;
  long long micros = 0;
  if (c.take(':')) {
    auto sv = c.digits(2);
    if (!sv) throw fail();
    s = *sv;
    if (c.take('.') || c.take(',')) {
      int n = 0;
      // Each digit weighs a tenth of the one before, so ".5" gives 500000 microseconds and
      // ".123456" gives 123456. Digits after the sixth are consumed but dropped, which cuts the
      // fraction instead of rounding it.
      long long scale = 100000;
      while (c.peek() >= '0' && c.peek() <= '9') {
        if (n < 6) micros += (c.peek() - '0') * scale;
        scale /= 10;
        ++n;
        c.take(c.peek());
      }
      if (n == 0) throw fail();
    }
  }
  if (*h > 23 || *mi > 59 || s > 59) throw fail();
  out.fields += std::chrono::hours{*h} + std::chrono::minutes{*mi} + seconds{s} + microseconds{micros};
  if (c.done()) return out;
  if (c.take('Z')) {
    out.offset = seconds{0};
  } else {
    int sign = c.take('+') ? 1 : (c.take('-') ? -1 : 0);
    if (sign == 0) throw fail();
    auto oh = c.digits(2);
    if (!oh) throw fail();
    int om = 0, os = 0;
    // The first separator fixes the style for the rest: after "+05:30" seconds need another colon,
    // while after "+0530" they must follow directly, as in "+053015".
    bool colon = c.take(':');
    if (!c.done()) {
      auto v = c.digits(2);
      if (!v) throw fail();
      om = *v;
      if (colon ? c.take(':') : !c.done()) {
        auto w = c.digits(2);
        if (!w) throw fail();
        os = *w;
      }
    }
    if (*oh > 23 || om > 59 || os > 59) throw fail();
    // The sign covers the whole sum: "-01:30" is -(3600 + 1800) = -5400 seconds.
    out.offset = seconds{sign * (*oh * 3600 + om * 60 + os)};
  }
  if (!c.done()) throw fail();
  return out;
}

double calculate_wait_time(const std::string& execution_time_str, std::chrono::system_clock::time_point now,
                           const WaitContext& context, spdlog::logger& log) {
  if (execution_time_str.empty()) return 0.0;
  try {
    ParsedTime parsed = parse_iso8601(execution_time_str);
    // The parsed time has microsecond precision, so `now` is cut to the same. Cutting down can
    // lengthen the wait by less than a microsecond but not shorten it.
    auto now_us = date::floor<microseconds>(now);

    SysMicros execution_utc;
    seconds execution_offset{0};
    if (parsed.offset) {
      execution_offset = *parsed.offset;
      // Wall-clock time is UTC plus the offset, so the offset is taken away: 09:00 at +02:00 is
      // 07:00 UTC.
      execution_utc = parsed.fields - execution_offset;
    } else {
      // The settings are compared as plain text, case included: a server setting of "utc" does not
      // select the user's zone.
      bool in_user_zone =
          context.user_timezone_setting != "UTC" && context.server_timezone_setting == "UTC";
      bool done = false;
      if (in_user_zone) {
        try {
          // Caught just below, so a callback that is not set takes the same path as one that
          // throws: a warning, then the machine's offset.
          if (!context.user_zone) throw std::runtime_error("no user time zone");
          TimeZone zone = context.user_zone();
          execution_utc = date::floor<microseconds>(
              zone.from_local(TimeZone::LocalTime{parsed.fields.time_since_epoch()}, LocalTimeRule::kStandardTime));
          // On this path the offset only feeds the debug line; the UTC moment is already known.
          execution_offset = zone.offset_at(execution_utc);
          done = true;
        } catch (const std::exception& e) {
          log.warn("Error applying user timezone, using local timezone: {}", e.what());
        }
      }
      // Reached when the settings do not select the user's zone and also when reading in it
      // failed. The offset is the machine's current one, whatever the date in the text.
      if (!done) {
        execution_offset = context.machine_offset;
        execution_utc = parsed.fields - execution_offset;
      }
    }

    double difference = std::chrono::duration<double>(execution_utc - now_us).count();
    log.debug("Simplified timezone calculation debug:");
    log.debug("  Configuration - User timezone: {}", context.user_timezone_setting);
    log.debug("  Configuration - Server timezone: {}", context.server_timezone_setting);
    log.debug("  Raw execution time: {}", execution_time_str);
    log.debug("  Parsed execution time: {} (tzinfo: {})", display(parsed.fields, parsed.offset),
              parsed.offset ? TimeZone::fixed(*parsed.offset).name() : "None");
    log.debug("  Current local time: {} (tzinfo: {})",
              display(now_us + context.machine_offset, context.machine_offset), context.machine_zone_name);
    log.debug("  Execution time (timezone-aware): {}", display(execution_utc + execution_offset, execution_offset));
    log.debug("  Execution time (UTC): {}", timeutil::iso_utc_with_offset(execution_utc));
    log.debug("  Current time (UTC): {}", timeutil::iso_utc_with_offset(now_us));
    log.debug("  Time difference: {:.6f} seconds ({:.2f} hours)", difference, difference / 3600.0);

    // Both branches return 0 and differ in the logged line. Exactly -1.0 still counts as within a
    // second, while exactly 1.0 is waited for.
    if (difference < -1.0) {
      log.debug("  Execution time has passed by {:.3f} seconds", std::fabs(difference));
      return 0.0;
    }
    if (difference < 1.0) {
      log.debug("  Execution time is within 1 second, executing immediately");
      return 0.0;
    }
    log.debug("  Will wait {:.3f} seconds", difference);
    return difference;
  } catch (const std::exception& e) {
    log.warn("Failed to parse execution time '{}' with timezone awareness: {}", execution_time_str, e.what());
    log.warn("  User timezone: {}", context.user_timezone_setting);
    log.warn("  Server timezone: {}", context.server_timezone_setting);
    return 0.0;
  }
}

// The bounds are strict: with exactly 60 s left the step is already 1 s, with exactly 10 s it is
// 0.1 s.
microseconds wait_step(microseconds remaining) {
  using std::chrono::milliseconds;
  if (remaining > seconds{60}) return seconds{5};
  if (remaining > seconds{10}) return seconds{1};
  if (remaining > seconds{1}) return milliseconds{100};
  return milliseconds{10};
}

bool sleep_until(Clock& clock, std::chrono::system_clock::time_point target, StopSignal* cancel) {
  while (true) {
    auto now = clock.now();
    // The target is checked before the stop signal, so a moment already reached returns true even
    // when a stop was requested.
    if (now >= target) return true;
    if (cancel && cancel->stop_requested()) return false;
    // Round up so that a sub-microsecond remainder still sleeps rather than spins.
    auto remaining = std::chrono::ceil<microseconds>(target - now);
    // The smaller value keeps the last step from passing the target: with 4 ms left it sleeps 4
    // ms, not 10.
    auto step = std::min(remaining, wait_step(remaining));
    if (cancel) {
      if (!cancel->sleep_for(clock, step)) return false;
    } else {
      clock.sleep_for(step);
    }
  }
}

}  // namespace vt::timing
