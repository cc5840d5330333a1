/*
 * Decodes one sequence at a time; validation repeats that step, cutting off each accepted sequence
 * until the text is empty or a step returns 0.
 */
#include "libs/base/utf8.h"

namespace orvex {

size_t Utf8SequenceLength(std::string_view s, uint32_t& rune) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, rune = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, rune = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum 0x800, so it is refused here.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    uint32_t rune;
    const size_t n = Utf8SequenceLength(text, rune);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace orvex
