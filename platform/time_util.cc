#include "platform/time_util.h"

#include <ctime>

#include <fmt/format.h>

namespace vt::timeutil {
namespace {

std::string iso(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) out += fmt::format(".{:06}", micros);
  return out;
}

}  // namespace

std::string iso_local(std::chrono::system_clock::time_point t) { return iso(t, false); }
std::string iso_utc(std::chrono::system_clock::time_point t) { return iso(t, true); }
std::string iso_local_now() { return iso_local(std::chrono::system_clock::now()); }
std::string iso_utc_now() { return iso_utc(std::chrono::system_clock::now()); }

std::string format_local(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace vt::timeutil
