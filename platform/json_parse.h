#pragma once
// JSON parsing for input from outside the process (HTTP bodies, MCP lines,
// model and cloud answers, settings files). Same contract as
// nlohmann::basic_json::parse, plus a nesting limit: a document nested deeper
// than `max_depth` fails like any other syntax error (a parse_error, or a
// discarded value when exceptions are off) before any value is built, so no
// later recursive copy, comparison or dump can run out of stack on it.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vt {

inline constexpr std::size_t kMaxJsonDepth = 256;

// Offset of the first bracket that opens level max_depth + 1, or npos when the
// text stays within the limit. Brackets inside strings do not count. Linear.
std::size_t json_depth_violation(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

template <class BasicJson>
BasicJson parse_json_as(std::string_view text, bool allow_exceptions = true,
                        std::size_t max_depth = kMaxJsonDepth) {
  if (auto at = json_depth_violation(text, max_depth); at != std::string_view::npos) {
    if (allow_exceptions)
      throw BasicJson::parse_error::create(
          101, at + 1, "syntax error: nesting deeper than " + std::to_string(max_depth) + " levels",
          nullptr);
    return BasicJson(BasicJson::value_t::discarded);
  }
  return BasicJson::parse(text, nullptr, allow_exceptions);
}

inline nlohmann::json parse_json(std::string_view text, bool allow_exceptions = true,
                                 std::size_t max_depth = kMaxJsonDepth) {
  return parse_json_as<nlohmann::json>(text, allow_exceptions, max_depth);
}

inline nlohmann::ordered_json parse_ordered_json(std::string_view text, bool allow_exceptions = true,
                                                 std::size_t max_depth = kMaxJsonDepth) {
  return parse_json_as<nlohmann::ordered_json>(text, allow_exceptions, max_depth);
}

}  // namespace vt
