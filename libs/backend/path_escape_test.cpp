/*
 * Checks the escaping of single values and then the filling of a template, comparing whole
 * strings.
 */
#include "libs/backend/path_escape.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(PathEscape, KeepsExactlyTheSegmentCharacters) {
  const struct {
    // std::string rather than const char*, so that the row with a NUL byte keeps all three bytes.
    std::string in, out;
  } cases[] = {
      {"x/y z", "x%2Fy%20z"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"$&+:=@", "$&+:=@"},
      {"?#[]!'()*,;%", "%3F%23%5B%5D%21%27%28%29%2A%2C%3B%25"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.out) << c.in;
}

TEST(PathEscape, ReplacesEveryPlaceholderOfEachParameter) {
  // The value of "other" is itself "{id}" and must come out with its braces escaped; "{unset}" has
  // no parameter and stays.
  EXPECT_EQ(
      ExpandPathParameters("https://h/a/{id}/b/{id}/{other}/{unset}/", {{"id", "x/y"}, {"other", "{id}"}}),
      "https://h/a/x%2Fy/b/x%2Fy/%7Bid%7D/{unset}/");
}

}  // namespace
}  // namespace orvex
