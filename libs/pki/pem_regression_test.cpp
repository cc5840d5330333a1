// A text full of unfinished PEM blocks once made the search for the first block scan the rest
// of the text again from every BEGIN line: a certificate file of a few megabytes took minutes.
// So did BEGIN lines holding a ':', which the scan of header lines took for headers (10 s for
// 1 MiB). The work of each search is counted, so that neither comes back, on any machine.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "libs/pki/pem.h"

namespace orvex {
namespace {

// A linear search looks at each byte a few times; the quadratic ones looked at each byte of
// these texts tens of thousands of times.
constexpr size_t kLooksPerByte = 4;

// Runs `search` on `text` and checks the bytes it looked at.
template <typename Search>
auto WithLinearWork(const std::string& text, Search search) {
  const size_t before = PemBytesExaminedForTesting();
  auto result = search(text);
  EXPECT_LE(PemBytesExaminedForTesting() - before, kLooksPerByte * text.size())
      << "bytes looked at, for a text of " << text.size();
  return result;
}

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
    SCOPED_TRACE(c.what);
    const auto block = WithLinearWork(c.text, FindFirstPemBlock);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, c.type);
    EXPECT_EQ(block->bytes, c.bytes);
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
    SCOPED_TRACE(c.what);
    const auto block = WithLinearWork(c.text, FindFirstPemBlock);
    if (c.type == nullptr) {
      EXPECT_FALSE(block.has_value());
      continue;
    }
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, c.type);
  }
  EXPECT_FALSE(WithLinearWork(header_like + real, ParsePemBlocks).has_value());
}

}  // namespace
}  // namespace orvex
