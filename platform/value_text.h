#pragma once
// How values read from outside (request bodies, cloud and store answers) are
// judged and written as text wherever the peers see them (notes, prompts,
// printed lines): one definition, so that every module agrees.
//   json_is_empty  "missing or empty": null, false, 0, "", [] and {}
//   value_text     a scalar as the peers print one: text unchanged, None,
//                  True/False, numbers (and containers) as JSON
//   value_repr     a value as the peers write a literal: texts quoted and
//                  escaped, {'key': value}, [a, b], None, True/False
//   field_text     a record's field as value_text, a stand-in when missing
//   ascii_json_dump  JSON as the peers dump it for a model: a blank after
//                  each comma and colon, members in their order, every
//                  non-ASCII character as a \u escape
#include <string>

#include "platform/json.h"

namespace vt {

bool json_is_empty(const Json& v);

std::string value_text(const Json& v);

// A text as a quoted literal: single quotes unless the text holds a single
// quote and no double one; the backslash, the quote, tab, newline, carriage
// return and other control characters escaped. Other bytes (UTF-8) unchanged.
std::string quoted_literal(const std::string& text);

std::string value_repr(const Json& v);

// The JSON text form tools hand to a model: a blank after each comma and
// colon, members in their given order, every non-ASCII character as a \u
// escape (UTF-16 surrogate pairs above U+FFFF; invalid UTF-8 bytes become
// U+FFFD).
std::string ascii_json_dump(const Json& value);

std::string field_text(const Json& record, const char* key, const std::string& missing = "");

// A caller's value (a node ID, a person ID) as a log line shows it: text
// unchanged, other values as JSON, cut after `max_chars` characters with the
// size left out, so that long values named by anonymous callers cannot make
// each request cost kilobytes of log.
std::string log_text(const Json& v, size_t max_chars = 64);

// The field exists and is not empty (json_is_empty).
bool has_value(const Json& record, const char* key);

}  // namespace vt
