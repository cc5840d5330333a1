/*
 * Builds JSON text by appending to a string. Keys and string values go through AppendJsonString,
 * which escapes them one byte or one UTF-8 sequence at a time, so malformed input still gives
 * valid UTF-8 output. String and Bool both end in Raw, which places the commas and takes its value
 * as finished JSON, without checking it.
 */
#include "libs/common/json_writer.h"

#include <cstdint>

namespace orvex {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0 when the bytes
// are not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
size_t ValidSequenceLength(std::string_view s, uint32_t& rune) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t n;
  uint32_t min;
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
  // The lead byte cannot rule out everything: E0 80 80 has a legal lead yet decodes to 0, below
  // its min of 0x800. E2 82 AC passes, growing from 0x2 to 0x82 to 0x20AC.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

void AppendUnicodeEscape(std::string& out, uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t n = ValidSequenceLength(text.substr(i), rune);
    if (n == 0) {
      // Only one byte is skipped, so a valid character after a bad byte survives; a text cut off
      // after E2 82 gives two replacements.
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      AppendUnicodeEscape(out, rune);
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonString(out, text);
  return out;
}

JsonObjectWriter& JsonObjectWriter::Raw(std::string_view key, std::string_view json_value) {
  // A length above 1 means a member already follows the opening brace.
  if (out_.size() > 1) out_ += ',';
  AppendJsonString(out_, key);
  out_ += ':';
  out_ += json_value;
  return *this;
}

JsonObjectWriter& JsonObjectWriter::String(std::string_view key, std::string_view value) {
  return Raw(key, JsonString(value));
}

JsonObjectWriter& JsonObjectWriter::Bool(std::string_view key, bool value) {
  return Raw(key, value ? "true" : "false");
}

}  // namespace orvex
