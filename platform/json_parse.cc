#include "platform/json_parse.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vt {

std::size_t json_depth_violation(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

namespace {

// Builds the document from the library's event reader. Members are appended
// to the object's vector directly; a repeated key is found by a short scan in
// small objects and through a hash index once an object grows past a few
// members, so reading stays linear however many members an object has.
class OrderedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit OrderedBuilder(bool allow_exceptions) : allow_exceptions_(allow_exceptions) {}

  bool failed() const { return failed_; }
  Json take() { return std::move(root_); }

  // The reader's events.
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Open& top = open_.back();
    auto& members = static_cast<Members&>(top.value->get_ref<Json::object_t&>());
    slot_ = find_member(top, members, name);
    if (slot_) return true;  // repeated: its first place, the value read next
    if (members.size() >= kIndexFrom) top.index.emplace(name, members.size());
    members.emplace_back(std::move(name), Json());
    slot_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    failed_ = true;
    if (allow_exceptions_) {
      // The reader reports bad syntax as a parse_error and a number too large
      // for a double as out_of_range, as Json::parse would throw them.
      if (error.id / 100 == 4) throw static_cast<const Json::out_of_range&>(error);
      throw static_cast<const Json::parse_error&>(error);
    }
    return false;
  }

 private:
  using Members = Json::object_t::Container;
  static constexpr std::size_t kIndexFrom = 16;

  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // built once the object is large
  };

  Json* find_member(Open& top, Members& members, const std::string& name) {
    if (members.size() < kIndexFrom) {
      for (auto& member : members)
        if (member.first == name) return &member.second;
      return nullptr;
    }
    if (top.index.empty())
      for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
    auto it = top.index.find(name);
    return it == top.index.end() ? nullptr : &members[it->second].second;
  }

  // Where the next value goes: the root, the end of the open array, or the
  // member slot the last key made.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *open_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  // A container's place stays put while it is open: only its own members
  // are added until it closes.
  bool open(Json&& empty) {
    open_.push_back({place(std::move(empty)), {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  bool allow_exceptions_;
  bool failed_ = false;
  Json root_;
  Json* slot_ = nullptr;
  std::vector<Open> open_;
};

}  // namespace

Json parse_json(std::string_view text, bool allow_exceptions, std::size_t max_depth) {
  if (auto at = json_depth_violation(text, max_depth); at != std::string_view::npos) {
    if (allow_exceptions)
      throw Json::parse_error::create(
          101, at + 1, "syntax error: nesting deeper than " + std::to_string(max_depth) + " levels",
          nullptr);
    return Json(Json::value_t::discarded);
  }
  OrderedBuilder builder(allow_exceptions);
  const bool read = Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true);
  if (!read || builder.failed()) return Json(Json::value_t::discarded);
  return builder.take();
}

}  // namespace vt
