#include "libs/base/strings.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace orvex {
namespace {

TEST(IgnoringAsciiCaseTest, FoldsAsciiLettersOnly) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
    bool b_starts_a;  // whether `a` begins with `b`
  } cases[] = {
      {"Content-Type", "content-type", true, true},
      {"HTTPS://x", "https://", false, true},
      {"https:/", "https://", false, false},
      {"", "", true, true},
      {"abc", "", false, true},
      {"abc", "abd", false, false},
      {"ab", "abc", false, false},
      // Neighbours of the letters in ASCII are not letters: '@' ~ '`', '[' ~ '{'.
      {"@[", "`{", false, false},
      // Bytes past ASCII stay as they are, whatever their case in Latin-1 or UTF-8.
      {"\xc9", "\xe9", false, false},
      {"\xc3\x89", "\xc3\xa9", false, false},
      {"K", "\xe2\x84\xaa", false, false},  // the Kelvin sign folds to k only in Unicode
      {std::string("a\0b", 3), std::string("A\0B", 3), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(StartsWithIgnoringAsciiCase(c.a, c.b), c.b_starts_a) << c.a << " / " << c.b;
  }
}

TEST(TrimTest, DropsOnlyTheGivenBytesAtTheEnds) {
  const struct {
    const char* text;
    const char* blanks;
    const char* expected;
  } cases[] = {
      {" \t a b \r\n", " \t\r\n", "a b"},
      {"\va\f", " \t\r\n", "\va\f"},
      {"\va\f", " \t\n\r\v\f", "a"},
      {" \t ", " \t", ""},
      {"", " ", ""},
      {"x", "", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text, c.blanks), c.expected) << c.text;
}

// The two forms differ on purpose: each keeps the wording of the errors that use it.
TEST(SizeTextTest, BinaryUnitsAndMiBOrBytes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  const struct {
    int64_t bytes;
    const char* binary_units;
    const char* mib_or_bytes;
  } cases[] = {
      {0, "0 bytes", "0 MiB"},
      {1, "1 bytes", "1 bytes"},
      {1000, "1000 bytes", "1000 bytes"},
      {1024, "1 KiB", "1024 bytes"},
      {65536, "64 KiB", "65536 bytes"},
      {kMiB - 1024, "1023 KiB", "1047552 bytes"},
      {kMiB, "1 MiB", "1 MiB"},
      {kMiB + 1024, "1025 KiB", "1049600 bytes"},
      {256 * kMiB, "256 MiB", "256 MiB"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807 bytes", "9223372036854775807 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SizeInBinaryUnits(static_cast<size_t>(c.bytes)), c.binary_units) << c.bytes;
    EXPECT_EQ(SizeInMiBOrBytes(c.bytes), c.mib_or_bytes) << c.bytes;
  }
}

}  // namespace
}  // namespace orvex
