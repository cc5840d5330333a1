// What the fuzzers share: the input as text, and a failed property check that stops the run
// with a message libFuzzer keeps beside the crashing input. Each fuzzer runs on one thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/console.h"

namespace orvex::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Aborts with `what` when `ok` is false; libFuzzer then saves the input as a finding.
inline void Check(bool ok, std::string_view what) {
  if (ok) return;
  WriteStderr("property violated: " + std::string(what) + "\n");
  std::abort();
}

/// The parts of `text` between NUL bytes (an empty text gives one empty part).
inline std::vector<std::string> SplitOnNul(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t nul = text.find('\0', start);
    parts.emplace_back(
        text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) return parts;
    start = nul + 1;
  }
}

/// Well-formed UTF-8 by the table of valid byte ranges, written apart from the program's own
/// decoders so that the two can be checked against each other.
inline bool IsWellFormedUtf8(std::string_view text) {
  const auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const auto at = [&](size_t k) -> unsigned char {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (b0 <= 0x7F) {
      i += 1;
    } else if (in(b0, 0xC2, 0xDF) && in(at(1), 0x80, 0xBF)) {
      i += 2;
    } else if ((b0 == 0xE0 && in(at(1), 0xA0, 0xBF)) || (in(b0, 0xE1, 0xEC) && in(at(1), 0x80, 0xBF)) ||
               (b0 == 0xED && in(at(1), 0x80, 0x9F)) || (in(b0, 0xEE, 0xEF) && in(at(1), 0x80, 0xBF))) {
      if (!in(at(2), 0x80, 0xBF)) return false;
      i += 3;
    } else if ((b0 == 0xF0 && in(at(1), 0x90, 0xBF)) || (in(b0, 0xF1, 0xF3) && in(at(1), 0x80, 0xBF)) ||
               (b0 == 0xF4 && in(at(1), 0x80, 0x8F))) {
      if (!in(at(2), 0x80, 0xBF) || !in(at(3), 0x80, 0xBF)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace orvex::fuzz
