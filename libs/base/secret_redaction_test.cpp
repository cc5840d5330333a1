#include "libs/base/secret_redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

// A secret with a character of each kind that the encodings treat differently: a slash, a
// blank, a character JSON encoders may escape for HTML, a tab, and two- and four-byte UTF-8.
const std::string kSecret = "Ke/y 7<é\t😀";

TEST(RedactSecret, EveryFormOfTheSecretIsReplaced) {
  const std::string forms[] = {
      kSecret,
      R"(Ke/y 7\u003cé\t😀)",                       // JSON, HTML characters escaped
      R"(Ke/y 7<\u00e9\t\ud83d\ude00)",            // JSON, ASCII only
      R"(Ke\/y 7\u003C\u00E9\u0009\uD83D\uDE00)",  // JSON, every escape it allows
      "Ke%2Fy%207%3C%C3%A9%09%F0%9F%98%80",        // percent-encoded
      "Ke%2fy+7%3c%c3%a9%09%f0%9f%98%80",          // lower case, '+' for the blank
      "Ke%2Fy 7\\u003c%C3%A9\t😀",                  // a mix
  };
  for (const std::string& form : forms) {
    EXPECT_EQ(RedactSecret("denied: " + form + " (was " + form + form + ")", kSecret),
              "denied: [redacted] (was [redacted][redacted])")
        << form;
  }
}

TEST(RedactSecret, TextWithoutTheWholeSecretIsKept) {
  const std::string texts[] = {
      "Ke/y 7<é\t",                   // the last character missing
      R"(Ke/y 7<\u00e9\t\ud83d)",     // half a surrogate pair
      R"(Ke/y 7<\u00e9\t\ud83d\u)",   // an escape cut short at the end
      "Ke%2Fy%207%3C%C3%A9%09%F0%9",  // a percent sign without its two digits
      "Ke/Y 7<é\t😀",                  // another letter case is another secret
      "%\\+",
      "",
  };
  for (const std::string& text : texts) EXPECT_EQ(RedactSecret(text, kSecret), text) << text;
  EXPECT_EQ(RedactSecret("any text", ""), "any text");
}

}  // namespace
}  // namespace orvex
