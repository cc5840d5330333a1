// A text full of unfinished PEM blocks once made the search for the first block scan the rest
// of the text again from every BEGIN line: a certificate file of a few megabytes took minutes.
#include <gtest/gtest.h>

#include <string>

#include "libs/pki/pem.h"

namespace orvex {
namespace {

TEST(PemRegression, ManyUnfinishedBlocksBeforeTheRealOne) {
  std::string unfinished;
  for (int i = 0; i < 200000; ++i) unfinished += "-----BEGIN A-----\nQUJD\n";
  const std::string real = EncodePem("CERTIFICATE", "der bytes");
  const struct {
    const char* what;
    std::string text;
    const char* type;
    const char* bytes;
  } cases[] = {
      {"no END line at all", unfinished + real, "CERTIFICATE", "der bytes"},
      {"an END line of another type", unfinished + "-----END B-----\n" + real, "CERTIFICATE", "der bytes"},
      {"the last block finished", unfinished + "-----END A-----\n" + real, "A", "ABC"},
  };
  for (const auto& c : cases) {
    const auto block = FindFirstPemBlock(c.text);
    ASSERT_TRUE(block.has_value()) << c.what;
    EXPECT_EQ(block->type, c.type) << c.what;
    EXPECT_EQ(block->bytes, c.bytes) << c.what;
  }
}

TEST(PemRegression, ABlockEndsBeforeTheNextBeginLine) {
  const struct {
    const char* text;
    const char* type;  // nullptr: no block
  } cases[] = {
      {"-----BEGIN A-----\nQUJD\n-----BEGIN B-----\nQUJD\n-----END A-----\n", nullptr},
      {"-----BEGIN A-----\nQUJD\n-----BEGIN B-----\nQUJD\n-----END B-----\n", "B"},
      {"-----BEGIN A-----\nQUJD\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", "A"},
  };
  for (const auto& c : cases) {
    const auto block = FindFirstPemBlock(c.text);
    if (c.type == nullptr) {
      EXPECT_FALSE(block.has_value()) << c.text;
    } else {
      ASSERT_TRUE(block.has_value()) << c.text;
      EXPECT_EQ(block->type, c.type);
      EXPECT_EQ(block->bytes, "ABC");
    }
  }
}

}  // namespace
}  // namespace orvex
