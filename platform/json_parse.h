#pragma once
// JSON parsing for input from outside the process (HTTP bodies, MCP lines,
// model and cloud answers, settings files, recordings). Same contract as
// Json::parse (a parse_error, or a discarded value when exceptions are off;
// a repeated member keeps its first place and its last value), plus two
// bounds an attacker cannot push past:
//   - nesting: a document nested deeper than `max_depth` fails like a syntax
//     error before any value is built, so no later recursive copy,
//     comparison or dump can run out of stack on it;
//   - members: an object is read in time linear in its members (the library's
//     own reader searches the members already read for every new one, which
//     makes a 4 MB body of distinct keys cost minutes).
#include <cstddef>
#include <string_view>

#include "platform/json.h"

namespace vt {

inline constexpr std::size_t kMaxJsonDepth = 256;

// Offset of the first bracket that opens level max_depth + 1, or npos when the
// text stays within the limit. Brackets inside strings do not count. Linear.
std::size_t json_depth_violation(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

Json parse_json(std::string_view text, bool allow_exceptions = true,
                std::size_t max_depth = kMaxJsonDepth);

}  // namespace vt
