// ISO-8601 date-times and time-zone names, as event times and settings give them.
#include <cstdint>
#include <exception>

#include "fuzz/fuzz_support.h"
#include "services/autopilot_service/execution_timing.h"

VT_FUZZ_TARGET(iso_time_fuzz) {
  vt::fuzz::quiet_logs();
  std::string_view text = vt::fuzz::as_text(data, size);
  try {
    auto parsed = vt::timing::parse_iso8601(text);
    (void)vt::timing::iso_utc_with_offset(parsed.fields);
    if (parsed.offset) (void)vt::timing::iso_with_offset(parsed.fields, *parsed.offset);
  } catch (const std::invalid_argument&) {
  }
  try {
    auto zone = vt::timing::Zone::named(std::string(text.substr(0, 128)));
    (void)zone.name();
    (void)zone.offset_at(vt::timing::SysMicros{});
    (void)zone.from_local(vt::timing::SysMicros{});
  } catch (const std::exception&) {
  }
  return 0;
}
