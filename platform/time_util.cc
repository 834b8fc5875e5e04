/*
 * Turns instants into ISO-8601 text by adding a UTC offset to the instant and then printing the
 * result as if it were UTC. The iso_* functions all end in iso_fields, which does the calendar
 * split, and the local ones get their offset from machine_offset_at. The C library's local time
 * rules supply that offset and also drive format_local.
 */
#include "platform/time_util.h"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace vt::timeutil {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

std::string iso(std::chrono::system_clock::time_point t, bool utc) {
  // The offset is looked up for `t` itself, not for now, so a summer instant printed in winter
  // keeps its summer offset.
  const seconds offset = utc ? seconds{0} : machine_offset_at(std::chrono::floor<seconds>(t));
  return iso_fields(std::chrono::floor<microseconds>(t) + offset);
}

}  // namespace

std::string iso_fields(SysMicros fields, char separator) {
  using namespace std::chrono;
  // Floor rather than truncation keeps the time of day non-negative before 1970: one second before
  // the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(fields);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{fields - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (hms.subseconds().count() != 0) out += fmt::format(".{:06}", hms.subseconds().count());
  return out;
}

std::string offset_text(seconds offset) {
  long long total = offset.count();
  // The sign is taken before the absolute value, so the divisions below work on positive numbers:
  // -19800 gives '-', 5 and 30, hence "-05:30".
  const char sign = total < 0 ? '-' : '+';
  total = std::llabs(total);
  std::string out = fmt::format("{}{:02}:{:02}", sign, total / 3600, (total % 3600) / 60);
  if (total % 60 != 0) out += fmt::format(":{:02}", total % 60);
  return out;
}

std::string iso_with_offset(SysMicros instant, seconds offset) {
  return iso_fields(instant + offset) + offset_text(offset);
}

std::string iso_utc_with_offset(SysMicros instant) { return iso_with_offset(instant, seconds{0}); }

std::string iso_local(std::chrono::system_clock::time_point t) { return iso(t, false); }
std::string iso_utc(std::chrono::system_clock::time_point t) { return iso(t, true); }
std::string iso_local_now() { return iso_local(std::chrono::system_clock::now()); }
std::string iso_utc_now() { return iso_utc(std::chrono::system_clock::now()); }

seconds machine_offset_at(std::chrono::system_clock::time_point t, std::string* abbreviation) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // A null zone name becomes empty text, as a std::string cannot be assigned from null.
  if (abbreviation) *abbreviation = tm.tm_zone ? tm.tm_zone : "";
  return seconds{tm.tm_gmtoff};
}

std::string format_local(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  // strftime returns 0 when the text does not fit in the buffer, whose contents are then
  // unspecified; building from `n` yields an empty string in that case.
  return std::string(buf, n);
}

}  // namespace vt::timeutil
