#include "platform/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonParse, DepthLimitCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {nested(3), 3, true},
      {nested(4), 3, false},
      {R"({"a":{"b":[1]}})", 3, true},
      {R"({"a":{"b":[[1]]}})", 3, false},
      {R"({"a":"[[[[[[[[[[{{{{{"})", 1, true},       // brackets in a string
      {R"({"a":"\"[[[[[","b":1})", 1, true},        // escaped quote keeps the string open
      {R"({"a":"\\","b":[[1]]})", 2, false},         // escaped backslash closes it
      {"]]]][[", 2, true},                           // stray closers never go negative
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_depth_violation(c.text, c.limit) == std::string_view::npos, c.within) << c.text;
}

TEST(JsonParse, TooDeepFailsLikeASyntaxErrorInBothModes) {
  const std::string body = R"({"node_referenced_id": )" + nested(10000) + R"(, "prompt": "x"})";
  EXPECT_TRUE(parse_json(body, /*allow_exceptions=*/false).is_discarded());
  EXPECT_TRUE(parse_ordered_json(body, false).is_discarded());
  EXPECT_THROW(parse_json(body), nlohmann::json::parse_error);
  // At the limit the document parses as usual.
  auto ok = parse_json(nested(kMaxJsonDepth));
  EXPECT_TRUE(ok.is_array());
  EXPECT_TRUE(parse_json("{\"a\": 1", false).is_discarded());
}

}  // namespace
}  // namespace vt
