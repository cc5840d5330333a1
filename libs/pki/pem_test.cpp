#include "libs/pki/pem.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvex {
namespace {

// Sizes around the 3-byte groups and the 48-byte (64-character) lines.
TEST(EncodePem, LinesOf64AndBackAgain) {
  for (size_t size : {0, 1, 2, 3, 47, 48, 49, 96, 100}) {
    SCOPED_TRACE(size);
    std::string bytes;
    for (size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 151 + 7) & 0xff);
    std::string text = EncodePem("TEST DATA", bytes);
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.front(), "-----BEGIN TEST DATA-----");
    EXPECT_EQ(all.back(), "-----END TEST DATA-----");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(all.size() - 2, (size * 4 / 3 + 63) / 64);
    for (size_t i = 1; i + 1 < all.size(); ++i)
      EXPECT_EQ(all[i].size(), i + 2 < all.size() ? 64u : (size + 2) / 3 * 4 - (i - 1) * 64);
    auto block = FindFirstPemBlock(text);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, "TEST DATA");
    EXPECT_EQ(block->bytes, bytes);
  }
}

TEST(FindFirstPemBlock, WhichBlockCounts) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;  // type, bytes
  };
  const std::string abc = "-----BEGIN A-----\nQUJD\n-----END A-----\n";  // "ABC"
  const std::string de = "-----BEGIN B-----\nREU=\n-----END B-----\n";   // "DE"
  const Case cases[] = {
      {"text before", "notes: x\n\n" + abc, std::pair{"A", "ABC"}},
      {"first of two", abc + de, std::pair{"A", "ABC"}},
      {"marker inside a line is no block", "x-----BEGIN A-----\nQUJD\n-----END A-----\n" + de,
       std::pair{"B", "DE"}},
      {"block without its END passed over", "-----BEGIN A-----\nQUJD\n" + de, std::pair{"B", "DE"}},
      {"body that is not base64 passed over", "-----BEGIN A-----\nQU*D\n-----END A-----\n" + de,
       std::pair{"B", "DE"}},
      {"END of another type", "-----BEGIN A-----\nQUJD\n-----END C-----\n", std::nullopt},
      {"text after the END marker", "-----BEGIN A-----\nQUJD\n-----END A-----x\n", std::nullopt},
      {"header lines skipped",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X\n\nQUJD\n-----END A-----\n",
       std::pair{"A", "ABC"}},
      {"CRLF and trailing blanks", "-----BEGIN A-----  \r\nQU\r\nJD\r\n-----END A-----\r\n",
       std::pair{"A", "ABC"}},
      {"no newline at the end", "-----BEGIN A-----\nQUJD\n-----END A-----", std::pair{"A", "ABC"}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", std::pair{"A", ""}},
      {"padding in the middle", "-----BEGIN A-----\nQQ==QUJD\n-----END A-----\n", std::nullopt},
      {"no block", "just text\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = FindFirstPemBlock(c.text);
    ASSERT_EQ(block.has_value(), c.expected.has_value());
    if (!block) continue;
    EXPECT_EQ(block->type, c.expected->first);
    EXPECT_EQ(block->bytes, c.expected->second);
  }
}

TEST(ParsePemBlocks, EveryBlockOrNothing) {
  const std::string abc = "-----BEGIN A-----\nQUJD\n-----END A-----\n";
  const std::string de = "-----BEGIN B-----\nREU=\n-----END B-----\n";
  using Blocks = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    std::string text;
    std::optional<Blocks> expected;  // type and bytes of each block
  } cases[] = {
      {"two blocks, text around them", "notes\n" + abc + "\nmore\n" + de + "end",
       Blocks{{"A", "ABC"}, {"B", "DE"}}},
      {"no block", "just text\n", Blocks{}},
      {"a block without its END", abc + "-----BEGIN B-----\nREU=\n", std::nullopt},
      {"a body that is not base64", "-----BEGIN A-----\nQU*D\n-----END A-----\n" + de, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto blocks = ParsePemBlocks(c.text);
    ASSERT_EQ(blocks.has_value(), c.expected.has_value());
    if (!blocks) continue;
    Blocks got;
    for (const auto& b : *blocks) got.emplace_back(b.type, b.bytes);
    EXPECT_EQ(got, *c.expected);
  }
}

}  // namespace
}  // namespace orvex
