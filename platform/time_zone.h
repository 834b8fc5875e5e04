#pragma once
// The one time-zone type: a zone of the IANA database (with its
// daylight-saving rules) or a fixed offset from UTC. Cheap to copy; the zone
// data belongs to the database, which lives as long as the process.
#include <chrono>
#include <string>

#include "platform/status.h"

namespace date {
class time_zone;
}  // namespace date

namespace vt {

// How a wall-clock time is read when the zone's clocks are changed around it:
// a time that occurs twice (clocks turned back) or not at all (clocks turned
// forward). Every caller names its rule; none is assumed.
enum class LocalTimeRule {
  // The period in force before the change: the earlier of two readings, and
  // a skipped time read with the offset before the change.
  kBeforeChange,
  // The zone's standard-time offset (the side without daylight saving) for
  // both kinds.
  kStandardTime,
};

class TimeZone {
 public:
  using Instant = std::chrono::system_clock::time_point;
  using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

  // UTC (fixed offset 0, named "UTC").
  TimeZone();
  static TimeZone utc();
  // A fixed offset east of UTC (negative for the Americas); named like
  // "UTC-05:00", or "UTC" for zero.
  static TimeZone fixed(std::chrono::seconds offset);
  // A zone of the IANA database; fails when the database does not know the
  // name or cannot be read.
  static Result<TimeZone> locate(const std::string& name);

  // The IANA name, or the text form of the offset; for log lines.
  const std::string& name() const { return name_; }
  bool is_fixed() const { return zone_ == nullptr; }

  // Offset from UTC in force at `instant` (local = UTC + offset).
  std::chrono::seconds offset_at(Instant instant) const;
  // The wall-clock time of this zone at `instant`.
  LocalTime to_local(Instant instant) const;
  // Reads a wall-clock date and time as local time of this zone.
  Instant from_local(LocalTime local, LocalTimeRule rule) const;

  // "YYYY-MM-DDTHH:MM:SS[.ffffff]+HH:MM" of `instant` in this zone.
  std::string iso_format(Instant instant) const;

  bool operator==(const TimeZone& other) const {
    return name_ == other.name_ && zone_ == other.zone_ && offset_ == other.offset_;
  }

 private:
  std::string name_ = "UTC";
  const date::time_zone* zone_ = nullptr;  // null for a fixed offset
  std::chrono::seconds offset_{0};         // used when zone_ is null
};

}  // namespace vt
