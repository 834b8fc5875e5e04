/*
 * Converts between instants and wall-clock time for a database zone or a fixed offset. Conversions
 * to local time go through offset_at, which asks the zone when there is one and otherwise uses the
 * stored offset; from_local works backwards and needs a rule, since a wall time may match two
 * instants or none.
 */
#include "platform/time_zone.h"

#include <date/tz.h>

#include "platform/time_util.h"

namespace vt {

TimeZone::TimeZone() = default;

TimeZone TimeZone::utc() { return TimeZone(); }

TimeZone TimeZone::fixed(std::chrono::seconds offset) {
  TimeZone tz;
  tz.offset_ = offset;
  tz.name_ = offset.count() == 0 ? "UTC" : "UTC" + timeutil::offset_text(offset);
  return tz;
}

Result<TimeZone> TimeZone::locate(const std::string& name) {
  try {
    TimeZone tz;
    tz.zone_ = date::locate_zone(name);
    tz.name_ = name;
    return tz;
  } catch (const std::exception& e) {
    return Status::failure(e.what());
  }
}

std::chrono::seconds TimeZone::offset_at(Instant instant) const {
  if (!zone_) return offset_;
  // Floor rather than a cast, so that an instant before 1970 with a fraction stays in its own
  // second.
  return zone_->get_info(std::chrono::floor<std::chrono::seconds>(instant)).offset;
}

TimeZone::LocalTime TimeZone::to_local(Instant instant) const {
  return LocalTime{std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch() +
                                                                          offset_at(instant))};
}

TimeZone::Instant TimeZone::from_local(LocalTime local, LocalTimeRule rule) const {
  std::chrono::seconds offset = offset_;
  if (zone_) {
    auto secs = date::local_seconds{std::chrono::floor<std::chrono::seconds>(local.time_since_epoch())};
    const date::local_info info = zone_->get_info(secs);
    // `first` is the period in force before any change at this wall time.
    offset = info.first.offset;
    // Chicago's 01:30 on 2026-11-01 occurs twice: first has offset -5 h and save 1 h, second has
    // -6 h and save 0, so second is taken and the instant is 07:30 UTC.
    if (rule == LocalTimeRule::kStandardTime && info.result != date::local_info::unique) {
      if (info.first.save.count() == 0) offset = info.first.offset;
      else if (info.second.save.count() == 0) offset = info.second.offset;
      else offset = info.first.offset - info.first.save;
    }
  }
  return Instant{std::chrono::duration_cast<Instant::duration>(local.time_since_epoch() - offset)};
}

std::string TimeZone::iso_format(Instant instant) const {
  return timeutil::iso_with_offset(std::chrono::floor<std::chrono::microseconds>(instant), offset_at(instant));
}

}  // namespace vt
