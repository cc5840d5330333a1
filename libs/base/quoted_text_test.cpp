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

}  // namespace
}  // namespace orvex
