/*
 * Compares text with ASCII letters folded, trims it and words byte counts. The prefix test cuts
 * `text` to the prefix's length and leaves the rest to the equality test, so both fold alike.
 */
#include "libs/base/strings.h"

#include <algorithm>

namespace orvex {
namespace {

constexpr size_t kKiB = size_t{1} << 10;
constexpr size_t kMiB = size_t{1} << 20;

// Not std::tolower: its answer for bytes past ASCII depends on the process's locale.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  // Only blanks, or empty: an empty view at the end of `text`. Past this line a byte to keep
  // exists, so find_last_not_of finds one.
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string SizeInBinaryUnits(size_t bytes) {
  // MiB goes first, as a whole number of MiB is also one of KiB: 1048576 would read "1024 KiB".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string SizeInMiBOrBytes(int64_t bytes) {
  // Signed, so that a negative count is not converted to unsigned in the division.
  constexpr auto kSignedMiB = static_cast<int64_t>(kMiB);
  if (bytes % kSignedMiB == 0) return std::to_string(bytes / kSignedMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace orvex
