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

#include <nlohmann/json.hpp>

namespace vt {

template <typename Json>
bool json_is_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.template get<bool>();
  if (v.is_number()) return v.template get<double>() == 0.0;
  if (v.is_string()) return v.template get_ref<const typename Json::string_t&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;  // binary values are not sent as JSON text
}

template <typename Json>
std::string value_text(const Json& v) {
  if (v.is_string()) return v.template get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.template get<bool>() ? "True" : "False";
  return v.dump();
}

// A text as a quoted literal: single quotes unless the text holds a single
// quote and no double one; the backslash, the quote, tab, newline, carriage
// return and other control characters escaped. Other bytes (UTF-8) unchanged.
std::string quoted_literal(const std::string& text);

template <typename Json>
std::string value_repr(const Json& v) {
  if (v.is_string()) return quoted_literal(v.template get<std::string>());
  if (v.is_object()) {
    std::string out = "{";
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (out.size() > 1) out += ", ";
      out += quoted_literal(it.key());
      out += ": ";
      out += value_repr(it.value());
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (const auto& item : v) {
      if (out.size() > 1) out += ", ";
      out += value_repr(item);
    }
    return out + "]";
  }
  return value_text(v);
}

// The JSON text form tools hand to a model: a blank after each comma and
// colon, members in their given order, every non-ASCII character as a \u
// escape (UTF-16 surrogate pairs above U+FFFF; invalid UTF-8 bytes become
// U+FFFD).
std::string ascii_json_dump(const nlohmann::ordered_json& value);

template <typename Json>
std::string field_text(const Json& record, const char* key, const std::string& missing = "") {
  if (!record.is_object() || !record.contains(key)) return missing;
  return value_text(record.at(key));
}

// The field exists and is not empty (json_is_empty).
template <typename Json>
bool has_value(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) && !json_is_empty(record.at(key));
}

}  // namespace vt
