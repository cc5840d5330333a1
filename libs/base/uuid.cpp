/*
 * Fills 16 bytes from the kernel, overwrites the version and variant bits, then writes them as
 * dashed hexadecimal.
 */
#include "libs/base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace orvex {

Result<std::string> NewRandomUUID() {
  uint8_t bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop resumes
    // at the first unfilled byte.
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("getrandom", errno));
    }
    filled += static_cast<size_t>(n);
  }
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace orvex
