// ISO-8601 date-times and time-zone names, as event times and settings give them.
#include <cstdint>
#include <exception>

#include "fuzz/fuzz_support.h"
#include "services/autopilot_service/execution_timing.h"

VT_FUZZ_TARGET(iso_time_fuzz) {
  vt::fuzz::quiet_logs();
  std::string_view text = vt::fuzz::as_text(data, size);
  // Only std::invalid_argument counts as a refusal of the text. Another exception type would
  // escape the target and be reported as a failure.
  try {
    auto parsed = vt::timing::parse_iso8601(text);
    (void)vt::timeutil::iso_utc_with_offset(parsed.fields);
    if (parsed.offset) (void)vt::timeutil::iso_with_offset(parsed.fields, *parsed.offset);
  } catch (const std::invalid_argument&) {
  }
  // The same input also serves as a zone name, cut to 128 bytes. Shorter input is taken whole, and
  // empty input gives an empty name.
  if (auto zone = vt::TimeZone::locate(std::string(text.substr(0, 128)))) {
    (void)zone->name();
    (void)zone->offset_at(vt::TimeZone::Instant{});
    for (auto rule : {vt::LocalTimeRule::kBeforeChange, vt::LocalTimeRule::kStandardTime})
      (void)zone->from_local(vt::TimeZone::LocalTime{}, rule);
  }
  return 0;
}
