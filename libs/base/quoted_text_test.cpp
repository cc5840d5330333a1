#include "libs/base/quoted_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

// A refusal's body in an error message: whole while short, else its first 64 KiB, never half
// a character, and marked as cut.
TEST(QuotedBody, LongBodiesAreCutAtACharacterBoundaryAndMarked) {
  const std::string ascii = std::string(kMaxQuotedBody - 1, 'a');
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"short", "denied", "denied"},
      {"exactly the limit", std::string(kMaxQuotedBody, 'b'), std::string(kMaxQuotedBody, 'b')},
      {"one byte more", std::string(kMaxQuotedBody + 1, 'c'),
       std::string(kMaxQuotedBody, 'c') + " [cut after 65536 of 65537 bytes]"},
      {"a character across the limit", ascii + euro + "tail", ascii + " [cut after 65535 of 65542 bytes]"},
      {"a character ending at the limit", std::string(kMaxQuotedBody - 3, 'd') + euro + "tail",
       std::string(kMaxQuotedBody - 3, 'd') + euro + " [cut after 65536 of 65540 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuotedBody(c.text), c.expected);
  }
}

// The secret goes before the cut: a cut through it would leave its first part in the clear.
TEST(QuotedPeerText, RedactsTheSecretThenCuts) {
  const std::string secret = "Otp-5b1e Kq73";
  const std::string filler(kMaxQuotedBody - 5, 'a');
  const struct {
    const char* name;
    std::string text;
    std::string quoted;
  } cases[] = {
      {"short, encoded", "/x/Otp%2D5b1e+Kq73?t=Otp-5b1e%20Kq73", "/x/[redacted]?t=[redacted]"},
      {"across the cut", filler + secret + "tail", filler + "[reda [cut after 65536 of 65545 bytes]"},
      {"no secret, long", std::string(kMaxQuotedBody + 1, 'b'),
       std::string(kMaxQuotedBody, 'b') + " [cut after 65536 of 65537 bytes]"},
      {"no secret given", "Otp-5b1e Kq73", "Otp-5b1e Kq73"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotedPeerText(c.text, c.name == std::string("no secret given") ? "" : secret), c.quoted)
        << c.name;
  }
}

// What a terminal would act on (an escape sequence that sets the title, clears the screen or
// changes colours; a C1 CSI; text reversed by a bidirectional override; a byte that is no
// UTF-8) is shown as an escape; what is printable stays as it is.
TEST(ShownPeerText, ControlCharactersAreShownNeverActedOn) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"printable, non-ASCII too", "Slow Down \u20ac caf\u00e9 \\x1b", "Slow Down \u20ac caf\u00e9 \\x1b"},
      {"title, clear screen, colours", "\x1b]0;owned\x07\x1b[2J\x1b[31mred",
       "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mred"},
      {"line breaks, tab, NUL, DEL", std::string("a\r\nb\tc\0d\x7f", 9), "a\\r\\nb\\tc\\x00d\\x7f"},
      {"C1 CSI and NEL", "\u009b2J\u0085", "\\u009b2J\\u0085"},
      {"bidirectional override and line separator", "ok\u202etxt.exe\u2028", "ok\\u202etxt.exe\\u2028"},
      {"bytes that are no UTF-8",
       "\x9b\xc0\xaf"
       "end\xe2\x82",
       "\\x9b\\xc0\\xafend\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = ShownPeerText(c.text, kMaxShortPeerText);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(ShownPeerText(shown, kMaxShortPeerText), shown) << "shown twice";
    EXPECT_EQ(QuotedBody(c.text), c.shown);
  }
}

// A short text is cut after kMaxShortPeerText bytes as shown, never inside an escape; the
// counts are of the peer's bytes.
TEST(ShownPeerText, CutsAfterTheLimitNeverInsideAnEscape) {
  const std::string filler(kMaxShortPeerText - 2, 'a');
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"exactly the limit", std::string(kMaxShortPeerText, 'b'), std::string(kMaxShortPeerText, 'b')},
      {"100 KB", std::string(100 * 1000, 'c'),
       std::string(kMaxShortPeerText, 'c') + " [cut after 256 of 100000 bytes]"},
      {"an escape across the limit", filler + "\x1b[2J", filler + " [cut after 254 of 258 bytes]"},
      {"an escape ending at the limit", filler + "\n", filler + "\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownPeerText(c.text, kMaxShortPeerText), c.shown);
  }
}

}  // namespace
}  // namespace orvex
