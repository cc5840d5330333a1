// A text full of unfinished PEM blocks once made the search for the first block scan the rest
// of the text again from every BEGIN line: a certificate file of a few megabytes took minutes.
// So did BEGIN lines holding a ':', which the scan of header lines took for headers.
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

// A BEGIN line is never a header line: headers end before the next BEGIN line as the body does.
TEST(PemRegression, BeginLinesThatLookLikeHeaders) {
  std::string header_like;
  while (header_like.size() < (size_t{1} << 20)) header_like += "-----BEGIN a:-----\n";
  const std::string real = EncodePem("CERTIFICATE", "der bytes");
  const struct {
    const char* what;
    std::string text;
    const char* type;  // nullptr: no block
  } cases[] = {
      {"1 MiB of them before a block", header_like + real, "CERTIFICATE"},
      {"1 MiB of them, the last one finished", header_like + "QUJD\n-----END a:-----\n", "a:"},
      {"one inside the headers of a block",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n-----BEGIN a:-----\nQUJD\n-----END A-----\n", nullptr},
      {"headers, then the body", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\nQUJD\n-----END A-----\n", "A"},
  };
  for (const auto& c : cases) {
    const auto block = FindFirstPemBlock(c.text);
    if (c.type == nullptr) {
      EXPECT_FALSE(block.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(block.has_value()) << c.what;
    EXPECT_EQ(block->type, c.type) << c.what;
  }
  EXPECT_FALSE(ParsePemBlocks(header_like + real).has_value());
}

}  // namespace
}  // namespace orvex
