#pragma once
// What the log does to every message before any sink sees it (platform/log.cc):
// line breaks and other control characters are escaped (\n, \r, \xHH, \uHHHH),
// so that a logged value cannot start a line of its own, and a message longer
// than kMaxMessageBytes is cut with a note of how much was left out. The ring
// of recent requests keeps its values the same way.
#include <cstddef>
#include <string>
#include <string_view>

namespace vt::log {

inline constexpr size_t kMaxMessageBytes = 4096;

// True when sanitize() would change the message.
bool needs_sanitizing(std::string_view message);
std::string sanitize(std::string_view message, size_t max_bytes = kMaxMessageBytes);

}  // namespace vt::log
