#pragma once
// Text helpers. Lengths used for cutting count Unicode characters, not bytes.
#include <string>
#include <string_view>

namespace vt::text {

// Number of UTF-8 code points (invalid bytes count as one each).
size_t char_count(std::string_view s);
// The first `n` characters (never splits a multi-byte character).
std::string first_chars(std::string_view s, size_t n);
// The last `n` characters.
std::string last_chars(std::string_view s, size_t n);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view s);
// Leading and trailing white space removed (space, tab, CR, LF, FF, VT).
std::string trim(std::string_view s);
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace vt::text
