#include "libs/base/quoted_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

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
