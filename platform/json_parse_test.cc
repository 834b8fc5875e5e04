/*
 * Holds the project's JSON parser to the behaviour of the library it wraps. Valid texts go through
 * both parsers and must give equal values, while broken or too deep ones must throw in one mode
 * and come back discarded in the other. The depth check is also tested by itself, on raw text that
 * need not be valid JSON.
 */
#include "platform/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

// The closers mirror the openers, so the deepest point equals `levels`: nested(3) is "[[[]]]".
std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonParse, DepthLimitCountsOnlyBracketsOutsideStrings) {
  // `within` means that no violation is reported; where one was found is not checked. Objects and
  // arrays count alike: {"a":{"b":[1]}} is two objects and an array, so depth 3.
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
  // Apart from its depth the text is well formed, so only the limit can make it fail.
  const std::string body = R"({"node_referenced_id": )" + nested(10000) + R"(, "prompt": "x"})";
  EXPECT_TRUE(parse_json(body, /*allow_exceptions=*/false).is_discarded());
  EXPECT_THROW(parse_json(body), Json::parse_error);
  // At the limit the document parses as usual.
  auto ok = parse_json(nested(kMaxJsonDepth));
  EXPECT_TRUE(ok.is_array());
  EXPECT_TRUE(parse_json("{\"a\": 1", false).is_discarded());
}

TEST(JsonParse, ReadsAsTheLibraryDoesKeepingMemberOrder) {
  // The long integers are the ends of the unsigned and signed 64-bit ranges, where a detour
  // through double would lose digits.
  const char* documents[] = {
      R"({"b": 1, "a": [true, false, null], "c": {"z": -0.5, "y": "\u00e9\n"}})",
      R"([18446744073709551615, -9223372036854775808, 1e-3, 12.5e2, "x"])",
      R"("just a text")",
      "  42  ",
      "{}",
      "[[], {}]",
  };
  for (const char* text : documents) {
    const Json mine = parse_json(text);
    EXPECT_EQ(mine, Json::parse(text)) << text;
    EXPECT_EQ(mine.dump(), Json::parse(text).dump()) << text;
  }
  // Compared with a literal, so the test would notice even if both parsers sorted the members.
  EXPECT_EQ(parse_json(R"({"b": 1, "a": 2})").dump(), R"({"b":1,"a":2})");
}

TEST(JsonParse, RepeatedMemberKeepsItsFirstPlaceAndLastValueInSmallAndLargeObjects) {
  // With 3 members the repeats of k1 and k0 overwrite in place: the size stays 3 and the last
  // member is still k2 with value 2. Fewer than 3 would make back() one of the overwritten
  // members.
  for (int members : {3, 40, 5000}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += R"("k1": "again", "k0": {"inner": [1]}})";
    const Json value = parse_json(text);
    ASSERT_EQ(value.size(), static_cast<std::size_t>(members)) << members;
    auto it = value.begin();
    EXPECT_EQ(it.key(), "k0");
    EXPECT_EQ(it.value(), Json::parse(R"({"inner": [1]})"));
    ++it;
    EXPECT_EQ(it.key(), "k1");
    EXPECT_EQ(it.value(), "again");
    EXPECT_EQ(value.back(), members - 1);
    EXPECT_EQ(value, Json::parse(text)) << members;
  }
}

TEST(JsonParse, ErrorsMatchTheLibrary) {
  for (const char* text : {"{\"a\": 1", "[1,]", "", "{\"a\" 1}", "[1] x", "nul"}) {
    EXPECT_TRUE(parse_json(text, false).is_discarded()) << text;
    EXPECT_THROW(parse_json(text), Json::parse_error) << text;
  }
  // The grammar allows 1e400 but a double can't hold it, hence a different exception type; the
  // mode without exceptions discards it like a syntax error.
  EXPECT_THROW(parse_json("1e400"), Json::out_of_range);
  EXPECT_TRUE(parse_json("[1e400]", false).is_discarded());
}

}  // namespace
}  // namespace vt
