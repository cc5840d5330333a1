/*
 * Table test of IsJsonValue(): each row pairs a text with the expected verdict, grouped by the
 * part of the grammar it exercises.
 */
#include "libs/log/json_validate.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

TEST(IsJsonValueTest, AcceptsExactlyOneValue) {
  struct Case {
    // A std::string, not a C string, because one row holds a NUL after its 1 and must keep both
    // bytes, and another is built at run time from 200,000 brackets.
    std::string text;
    bool valid;
  };
  // Texts such as "01", "truex" and "0x10" begin with a valid token, so they check that what
  // follows the value is refused too.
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
      {"5e4111", true},  // beyond a double, still JSON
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
      {std::string("1\0", 2), false},
      {std::string(100000, '[') + std::string(100000, ']'), true},
  };
  // The shown text is cut to 40 characters so that a failure of the deep nesting row does not
  // flood the report.
  for (const auto& c : cases) EXPECT_EQ(IsJsonValue(c.text), c.valid) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace orvex
