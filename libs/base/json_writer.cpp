/*
 * Encodes text as JSON by appending to one growing string. A literal alternates between runs of
 * plain bytes, copied whole, and single characters that are escaped, replaced or, as valid UTF-8,
 * copied. The object writer keeps its object open, without the closing brace, so that members can
 * still be added.
 */
#include "libs/base/json_writer.h"

#include <cstdint>

#include "libs/base/utf8.h"

namespace orvex {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t code) {
  out += "\\u";
  // Gives exactly four digits, so code must not exceed 0xFFFF; 0x2028 gives 2, 0, 2, 8, from the
  // top four bits down.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Bytes that go out as they are: printable ASCII but for the quote, the backslash and markup.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  // text must not view into out, whose storage may move here.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Runs of plain bytes are copied in one go: most text is nothing else.
    size_t plain = i;
    while (plain < text.size() && IsPlain(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendUnicodeEscape(out, c);  // markup and the other control characters
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t n = Utf8SequenceLength(text.substr(i), rune);
    if (n == 0) {
      // Only one byte is passed over and the rest is examined again, so the cut sequence E2 82
      // gives two replacements.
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
  // out_ starts as "{", so a size of 1 means that there is no member yet and no comma is due.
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
