/*
 * Cuts and checks UTF-8 text held as plain bytes. Counting and cutting step through the text with
 * seq_len, which tolerates broken input, while is_valid_utf8 decodes strictly and rejects it. The
 * trimming, case and prefix helpers work on single bytes.
 */
#include "platform/text.h"

#include <cctype>

namespace vt::text {
namespace {

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the sequence that starts at s[i], at least 1.
size_t seq_len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3.
  // A stray continuation byte falls through to 1.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end counts as a single byte, so callers always advance and never
  // step past the end.
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k)
    if (!is_cont(static_cast<unsigned char>(s[i + k]))) return 1;
  return len;
}

}  // namespace

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += seq_len(s, i)) ++n;
  return n;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += seq_len(s, i);
  return std::string(s.substr(0, i));
}

std::string last_chars(std::string_view s, size_t n) {
  size_t total = char_count(s);
  if (total <= n) return std::string(s);
  // For "héllo" and n = 2, skip is 3 characters, which take 4 bytes, leaving "lo".
  size_t skip = total - n, i = 0;
  for (size_t k = 0; k < skip; ++k) i += seq_len(s, i);
  return std::string(s.substr(i));
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    else if ((c >> 5) == 6) { len = 2; cp = c & 0x1F; }
    else if ((c >> 4) == 14) { len = 3; cp = c & 0x0F; }
    else if ((c >> 3) == 30) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if (!is_cont(d)) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Well-formed bit patterns can still be invalid: overlong forms (C0 80 decodes to 0, below
    // 0x80), values past 0x10FFFF and surrogates.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  // Empty or all-blank text stops here, so both positions used below exist.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  // The cast matters because std::toupper is undefined for negative values, which bytes from 0x80
  // up become where char is signed.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first, since the subtraction would wrap around for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace vt::text
