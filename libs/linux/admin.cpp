/*
 * Decides whether the process runs as root from what id -u prints: IsRoot drops the last character
 * and ParseDecimal reads the rest. A failed run, empty output or anything but a plain integer
 * counts as not root.
 */
#include "libs/linux/admin.h"

#include <cstdint>
#include <string>

#include "libs/linux/program_runner.h"

namespace orvex {
namespace {

// A decimal integer: an optional sign and digits, nothing else, within 64 bits.
bool ParseDecimal(std::string_view text, int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // A magnitude of 2^63 is let through here because -9223372036854775808 needs it; the check
    // after the loop refuses it without a minus sign.
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(c - '0'), &magnitude) ||
        magnitude > (uint64_t{1} << 63)) {
      return false;
    }
  }
  if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

bool IsRoot() {
  std::string out;
  if (!RunProgram({"id", "-u"}, &out)) return false;
  if (out.empty()) return false;
  out.pop_back();  // the line end id prints
  int64_t uid = 0;
  return ParseDecimal(out, uid) && uid == 0;
}

}  // namespace orvex
