#pragma once
// Time texts used across the system.
#include <chrono>
#include <string>

namespace vt::timeutil {

// ISO-8601 without zone: "YYYY-MM-DDTHH:MM:SS.ffffff"; the fraction and its point
// are left out when it is zero (the common isoformat convention peers expect).
std::string iso_local(std::chrono::system_clock::time_point t);
std::string iso_utc(std::chrono::system_clock::time_point t);
std::string iso_local_now();
std::string iso_utc_now();

// strftime in local time.
std::string format_local(std::chrono::system_clock::time_point t, const char* format);

}  // namespace vt::timeutil
