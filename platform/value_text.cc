/*
 * Turns JSON values into text in several forms: JSON in pure ASCII, quoted literals, plain text
 * and shortened log text. It also decides which values count as empty. The functions keep no
 * state; the writers append to a string and go down into containers by recursion. value_repr
 * leaves the unquoted scalars to value_text, while field_text and has_value apply value_text and
 * json_is_empty to one member of a record.
 */
#include "platform/value_text.h"

#include <string_view>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/text.h"

namespace vt {
namespace {

void append_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  auto unit = [&](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) unit(c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is one U+FFFD per byte.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    unsigned cp = 0;
    // The length test comes first because substr would silently shorten a sequence cut off at the
    // end of s. A stray continuation byte (80 to BF) has len 0 and fails at once.
    bool valid = len > 0 && i + len <= s.size() && text::is_valid_utf8(s.substr(i, len));
    if (valid) {
      cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += len;
    } else {
      cp = 0xFFFD;
      ++i;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  out += '"';
}

void append_json_text(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_escaped(out, it.key());
        out += ": ";
        append_json_text(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        append_json_text(out, v[i]);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      append_escaped(out, v.get_ref<const std::string&>());
      break;
    default:
      // Only values without text or members of their own reach this, so dump adds no unescaped
      // characters from strings.
      out += v.dump();
  }
}

}  // namespace

std::string quoted_literal(const std::string& text) {
  const char quote = text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    // The range test below needs the unsigned value: where char is signed, UTF-8 bytes are
    // negative and would pass as control characters.
    const auto byte = static_cast<unsigned char>(c);
    // The other kind of quote stays bare: a text holding both kinds is put in single quotes and
    // only its single quotes get a backslash.
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

std::string ascii_json_dump(const Json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

bool json_is_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const Json::string_t&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;  // binary values are not sent as JSON text
}

std::string log_text(const Json& v, size_t max_chars) {
  // With the replace handler, invalid UTF-8 inside a container becomes U+FFFD; the default handler
  // would throw.
  std::string text = v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text::char_count(text) <= max_chars) return text;
  std::string cut = text::first_chars(text, max_chars);
  // The limit counts characters but the note gives the bytes of the whole text: 100 two-byte
  // characters cut at 64 end in "(200 bytes)".
  return cut + "… (" + std::to_string(text.size()) + " bytes)";
}

std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::string value_repr(const Json& v) {
  if (v.is_string()) return quoted_literal(v.get<std::string>());
  if (v.is_object()) {
    std::string out = "{";
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The opening bracket is one character, so a greater size means an item is already written.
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

std::string field_text(const Json& record, const char* key, const std::string& missing) {
  // A member that is present but null is not missing: it gives "None".
  if (!record.is_object() || !record.contains(key)) return missing;
  return value_text(record.at(key));
}

bool has_value(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) && !json_is_empty(record.at(key));
}

}  // namespace vt
