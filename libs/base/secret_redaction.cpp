#include "libs/base/secret_redaction.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvex {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// The value of `digits` hexadecimal digits at `at`, either case; nullopt when not all are.
std::optional<uint32_t> HexAt(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at; i < at + digits; ++i) {
    const char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | d;
  }
  return value;
}

struct CodePoint {
  uint32_t value;
  size_t length;  // bytes of its UTF-8 sequence
};

// The code point whose UTF-8 sequence starts at `at`; nullopt for a byte that starts none.
std::optional<CodePoint> Utf8At(std::string_view s, size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  size_t length;
  uint32_t value;
  if (lead < 0x80) return CodePoint{lead, 1};
  if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > s.size()) return std::nullopt;
  for (size_t i = at + 1; i < at + length; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) != 0x80) return std::nullopt;
    value = value << 6 | (c & 0x3f);
  }
  return CodePoint{value, length};
}

// The character a JSON short escape ("\n", "\/", ...) stands for, or nullopt.
std::optional<char> ShortEscape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

// A partial match: `matched` bytes of the secret are covered by the text up to `end`.
struct Progress {
  size_t matched;
  size_t end;
  bool operator==(const Progress&) const = default;
};

// Every way the next character of the secret (at p.matched) can appear at p.end.
void Advance(std::string_view text, std::string_view secret, Progress p, std::vector<Progress>& next) {
  const size_t at = p.end;
  if (at >= text.size()) return;
  const char wanted = secret[p.matched];
  const char c = text[at];
  if (c == wanted || (c == '+' && wanted == ' ')) next.push_back({p.matched + 1, at + 1});
  if (c == '%' && HexAt(text, at + 1, 2) == static_cast<unsigned char>(wanted)) {
    next.push_back({p.matched + 1, at + 3});
  }
  if (c != '\\' || at + 1 >= text.size()) return;
  if (ShortEscape(text[at + 1]) == wanted) next.push_back({p.matched + 1, at + 2});
  if (text[at + 1] != 'u') return;
  const auto unit = HexAt(text, at + 2, 4);
  const auto code_point = Utf8At(secret, p.matched);
  if (!unit || !code_point) return;
  if (code_point->value < 0x10000) {
    if (*unit == code_point->value) next.push_back({p.matched + code_point->length, at + 6});
    return;
  }
  const uint32_t offset = code_point->value - 0x10000;
  const uint32_t high = 0xd800 + (offset >> 10), low = 0xdc00 + (offset & 0x3ff);
  if (*unit == high && text.substr(at + 6, 2) == "\\u" && HexAt(text, at + 8, 4) == low) {
    next.push_back({p.matched + code_point->length, at + 12});
  }
}

// The end of the longest occurrence of `secret` that starts at `start`, or nullopt.
std::optional<size_t> OccurrenceAt(std::string_view text, std::string_view secret, size_t start) {
  const char first = text[start];
  if (first != secret[0] && first != '+' && first != '%' && first != '\\') return std::nullopt;
  std::optional<size_t> longest;
  std::vector<Progress> open{{0, start}}, next;
  while (!open.empty()) {
    next.clear();
    for (const Progress& p : open) {
      if (p.matched == secret.size()) {
        longest = std::max(longest.value_or(0), p.end);
        continue;
      }
      Advance(text, secret, p, next);
    }
    // Different ways to the same place need not be followed twice.
    std::sort(next.begin(), next.end(), [](const Progress& a, const Progress& b) {
      return a.matched != b.matched ? a.matched < b.matched : a.end < b.end;
    });
    next.erase(std::unique(next.begin(), next.end()), next.end());
    open.swap(next);
  }
  return longest;
}

}  // namespace

std::string RedactSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (auto end = OccurrenceAt(text, secret, at)) {
      out += kRedacted;
      at = *end;
    } else {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace orvex
