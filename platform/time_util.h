#pragma once
// Time texts used across the system.
#include <chrono>
#include <string>

namespace vt::timeutil {

using SysMicros = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The one ISO-8601 writer; every time text of the system is made here.
// "YYYY-MM-DD<separator>HH:MM:SS[.ffffff]" of wall-clock fields held as if
// they were UTC; the fraction is left out when it is zero.
std::string iso_fields(SysMicros fields, char separator = 'T');
// "+HH:MM" / "-HH:MM", with ":SS" when the offset has seconds.
std::string offset_text(std::chrono::seconds offset);
// "YYYY-MM-DDTHH:MM:SS[.ffffff]+HH:MM" for an instant shown at an offset.
std::string iso_with_offset(SysMicros instant, std::chrono::seconds offset);
// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string iso_utc_with_offset(SysMicros instant);

// ISO-8601 without zone: "YYYY-MM-DDTHH:MM:SS.ffffff"; the fraction and its point
// are left out when it is zero (the common isoformat convention peers expect).
std::string iso_local(std::chrono::system_clock::time_point t);
std::string iso_utc(std::chrono::system_clock::time_point t);
std::string iso_local_now();
std::string iso_utc_now();

// The machine's UTC offset at `t`, and its zone abbreviation ("CST") when
// asked for.
std::chrono::seconds machine_offset_at(std::chrono::system_clock::time_point t, std::string* abbreviation = nullptr);

// strftime in local time.
std::string format_local(std::chrono::system_clock::time_point t, const char* format);

}  // namespace vt::timeutil
