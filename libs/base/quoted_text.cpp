/*
 * Rewrites text received from a peer so that it can be shown on one line. Ordinary characters are
 * copied, invalid bytes and control or reordering characters become visible escapes, and the
 * output ends with a note once the limit would be passed. The other entry points fix the limit or
 * redact a secret first.
 */
#include "libs/base/quoted_text.h"

#include <cstdint>

#include "libs/base/secret_redaction.h"
#include "libs/base/utf8.h"

namespace orvex {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters a terminal may act on, or that reorder or break what follows them on screen.
bool MustEscape(uint32_t rune) {
  return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F) || rune == 0x200E || rune == 0x200F ||
         (rune >= 0x2028 && rune <= 0x202E) || (rune >= 0x2066 && rune <= 0x2069);
}

std::string ByteEscape(uint8_t byte) {
  switch (byte) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return std::string{'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
  }
}

std::string RuneEscape(uint32_t rune) {
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xF];
  return out;
}

}  // namespace

std::string ShownPeerText(std::string_view text, size_t limit) {
  std::string shown;
  size_t read = 0;
  while (read < text.size()) {
    uint32_t rune = 0;
    const size_t n = Utf8SequenceLength(text.substr(read), rune);
    std::string escaped;
    if (n == 0) {
      escaped = ByteEscape(static_cast<uint8_t>(text[read]));
    } else if (MustEscape(rune)) {
      escaped = rune < 0x80 ? ByteEscape(static_cast<uint8_t>(rune)) : RuneEscape(rune);
    }
    const size_t taken = n == 0 ? 1 : n;
    const size_t grows = escaped.empty() ? taken : escaped.size();
    // The limit counts output bytes without the note, while the note counts input bytes: "ab\ncd"
    // with limit 4 shows ab, the newline's two-character escape and "cut after 3 of 5 bytes".
    if (shown.size() + grows > limit) {
      return shown + " [cut after " + std::to_string(read) + " of " + std::to_string(text.size()) + " bytes]";
    }
    if (escaped.empty()) {
      shown.append(text.substr(read, taken));
    } else {
      shown += escaped;
    }
    read += taken;
  }
  return shown;
}

std::string QuotedBody(std::string_view text) { return ShownPeerText(text, kMaxQuotedBody); }

std::string QuotedPeerText(std::string_view text, std::string_view secret, size_t limit) {
  // Redaction comes first: escaping or cutting could alter or split the secret so that it would no
  // longer be recognised.
  return ShownPeerText(RedactSecret(text, secret), limit);
}

}  // namespace orvex
