/*
 * Compares the JSON encoder's output with complete expected texts: first single strings, valid and
 * broken, then whole objects.
 */
#include "libs/base/json_writer.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

struct EscapeCase {
  const char* name;
  // Carries its own length, so that the row of control characters can begin with a NUL.
  std::string input;
  std::string expected;  // the literal, quotes included
};

TEST(JsonStringTest, EscapesAsTheRecordsRequire) {
  const EscapeCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ascii and DEL stay", "abc 123 ~\x7f", "\"abc 123 ~\x7f\""},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      // Stored state files and log consumers expect the six-character forms of these two.
      {"backspace and form feed in hex", "\b\f", R"("\u0008\u000c")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1f\x0b", 4),
       R"("\u0000\u0001\u001f\u000b")"},
      {"html characters", "<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid multi-byte text stays", "caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"literal replacement character stays", "\uFFFD", "\"\uFFFD\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte form", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"sequence cut by the end", "ok\xe2\x82", R"("ok\ufffd\ufffd")"},
      {"sequence cut by ascii", "\xf0\x9f\x98<", R"("\ufffd\ufffd\ufffd\u003c")"},
      {"separator split is invalid", "\xe2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.input), c.expected) << c.name;
  }
}

TEST(JsonObjectWriterTest, KeepsOrderAndEscapesKeys) {
  JsonObjectWriter object;
  // The "<" in the key is escaped as in a value, while Raw puts its text in unchanged, so the
  // nested object is not quoted.
  object.String("z<", "1").Bool("a", false).Raw("m", "{\"k\":[1]}");
  EXPECT_EQ(object.Finish(), R"({"z\u003c":"1","a":false,"m":{"k":[1]}})");
  EXPECT_EQ(JsonObjectWriter().Finish(), "{}");
}

}  // namespace
}  // namespace orvex
