#include "libs/log/json_formatter.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

// A field's value is embedded as it is, so only a text that is exactly one JSON value
// (RFC 8259) may pass: anything else would break the line.
TEST(JsonFormatterTest, FieldValuesMustBeExactlyOneJsonValue) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      // Scalars and their strict forms.
      {"true", true},
      {"null", true},
      {"nul", false},
      {"truex", false},
      {"0", true},
      {"-0.5e+10", true},
      {"01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"NaN", false},
      {"0x10", false},
      // Beyond a double's range, still JSON; what follows such a number still counts.
      {"5e4111", true},
      {"-1e400", true},
      {std::string(400, '9'), true},
      {R"([1e999, {"a": -2E+999}, "1e999"])", true},
      {"1e999x", false},
      {"1e999e5", false},
      {"[1e999", false},
      {"[1e999,]", false},
      {"1e999 2", false},
      // Strings: escapes, control bytes, UTF-8 and surrogate pairs.
      {R"("a\"b\\c\/\b\f\n\r\t")", true},
      {"\"\\x\"", false},
      {"\"\t\"", false},
      {"\"unterminated", false},
      {"\"\xc3\xa9\"", true},
      {"\"\xc3\"", false},
      {"\"\xed\xa0\x80\"", false},
      {R"("\ud83d\ude00")", true},
      {R"("\ud83d")", false},
      {R"("\ude00")", false},
      {R"("\ud83dx")", false},
      {R"("\u00e9")", true},
      {R"("\u00g9")", false},
      {R"("a\"1e999")", true},
      // Containers, separators and surrounding space.
      {R"( {"a" : [1, {"b":[]}, "c"], "d":{}} )", true},
      {"[]", true},
      {"{}", true},
      {"[1,]", false},
      {"[,1]", false},
      {R"({"a":1,})", false},
      {R"({"a"})", false},
      {R"({1:2})", false},
      {"[1 2]", false},
      {"[1}", false},
      {R"({"a":1])", false},
      {"[[]", false},
      {"[]]", false},
      {"1 2", false},
      {"", false},
      {"  ", false},
      {"/* note */ 1", false},
      // A NUL byte ends no text, and a byte order mark is no white space.
      {std::string("1\0", 2), false},
      {std::string("{}\0garbage", 10), false},
      {"\xEF\xBB\xBF{}", false},
      {std::string(100000, '[') + std::string(100000, ']'), true},
  };
  JsonFormatter formatter;
  for (const auto& c : cases) {
    Record record{.message = "m", .time = WallTime(), .fields = {{"v", c.text}}};
    const auto line = formatter.Format(record);
    if (c.valid) {
      ASSERT_TRUE(line.has_value()) << c.text.substr(0, 40);
      EXPECT_TRUE(line->starts_with("{\"level\":\"info\",\"msg\":\"m\",\"time\":")) << *line;
      EXPECT_TRUE(line->ends_with(",\"v\":" + c.text + "}\n")) << c.text.substr(0, 40);
    } else {
      ASSERT_FALSE(line.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(line.error().Text(), "failed to marshal fields to JSON, field \"v\" holds no JSON value");
    }
  }
}

}  // namespace
}  // namespace orvex
