/*
 * Pins the text forms, the emptiness test and the record helpers with sample values and their
 * exact output. One row of the first test carries a value through value_text, value_repr and
 * json_is_empty, so the three are checked on the same input.
 */
#include "platform/value_text.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace vt {
namespace {
// Expected texts are what the peers' own printing gives for the same values
// (checked against Python's str() and repr()).
TEST(ValueText, TextsAsThePeersWriteThem) {
  struct Case {
    Json value;
    std::string text;
    // Quoting follows the content: it's gets double quotes, while a text with both kinds keeps
    // single ones and escapes the inner single quote.
    std::string repr;
    bool empty;
  } cases[] = {
      {nullptr, "None", "None", true},
      {true, "True", "True", false},
      {false, "False", "False", true},
      {0, "0", "0", true},
      {0.0, "0.0", "0.0", true},
      {42, "42", "42", false},
      {-1.5, "-1.5", "-1.5", false},
      {"", "", "''", true},
      {"plain", "plain", "'plain'", false},
      {"it's", "it's", "\"it's\"", false},
      {"a\"b", "a\"b", "'a\"b'", false},
      {"a'b\"c", "a'b\"c", "'a\\'b\"c'", false},
      {"tab\there\nnl\r\x01\x7f\\", "tab\there\nnl\r\x01\x7f\\", "'tab\\there\\nnl\\r\\x01\\x7f\\\\'", false},
      {"h\xc3\xa9llo", "h\xc3\xa9llo", "'h\xc3\xa9llo'", false},
      {Json::array(), "[]", "[]", true},
      {Json::object(), "{}", "{}", true},
      {Json{{"b", 1}, {"a", nullptr}, {"c", {true, "x"}}}, R"({"b":1,"a":null,"c":[true,"x"]})",
       "{'b': 1, 'a': None, 'c': [True, 'x']}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(value_text(c.value), c.text);
    EXPECT_EQ(value_repr(c.value), c.repr);
    EXPECT_EQ(json_is_empty(c.value), c.empty);
    EXPECT_EQ(json_is_empty(Json(c.value)), c.empty);  // both JSON types agree
  }
}

TEST(ValueText, AsciiJsonDumpHasBlanksAfterSeparatorsAndEscapesNonAscii) {
  auto v = Json::parse(R"({"b": [1, 2.5, true, null], "a": "Zoë 😀 \"q\"\n\u0001", "c": {}, "d": []})");
  EXPECT_EQ(ascii_json_dump(v),
            R"({"b": [1, 2.5, true, null], "a": "Zo\u00eb \ud83d\ude00 \"q\"\n\u0001", "c": {}, "d": []})");
  EXPECT_EQ(ascii_json_dump(Json(std::string("a\xff" "b"))), R"("a\ufffdb")");
}

TEST(ValueText, FieldsOfARecord) {
  Json record = {{"id", 7}, {"task_id", nullptr}, {"summary", ""}};
  EXPECT_EQ(field_text(record, "id", "None"), "7");
  EXPECT_EQ(field_text(record, "task_id", "missing"), "None");  // present but null
  EXPECT_EQ(field_text(record, "absent", "missing"), "missing");
  // A string is no object, so field_text answers with the fallback before it looks for a key.
  EXPECT_EQ(field_text(Json("not a record"), "id", "missing"), "missing");
  EXPECT_TRUE(has_value(record, "id"));
  EXPECT_FALSE(has_value(record, "task_id"));
  EXPECT_FALSE(has_value(record, "summary"));
  EXPECT_FALSE(has_value(record, "absent"));
}

}  // namespace
}  // namespace vt
