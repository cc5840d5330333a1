#include "libs/pki/pem.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace orvex {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3f];
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 0x3f];
    out += kAlphabet[(v >> 12) & 0x3f];
    out += left == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

// Standard alphabet with padding; line breaks, blanks and tabs anywhere are ignored. Like the
// agent's other tools, bits left over in the last group are ignored rather than refused.
std::optional<std::string> DecodeBase64(std::string_view text) {
  static constexpr auto kValues = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
    return values;
  }();
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') symbols += c;
  }
  if (symbols.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(symbols.size() / 4 * 3);
  for (size_t i = 0; i < symbols.size(); i += 4) {
    bool last = i + 4 == symbols.size();
    int padding = 0;
    if (last && symbols[i + 3] == '=') padding = symbols[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int8_t d = k < 4 - padding ? kValues[static_cast<uint8_t>(symbols[i + k])] : 0;
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (padding < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// The bytes the searches of this thread looked at: a text a peer chose must cost work linear
// in its size, and the tests hold the searches to that.
thread_local size_t bytes_examined = 0;

// text.find(needle, from), counting the bytes it passes over.
size_t FindCounted(std::string_view text, std::string_view needle, size_t from) {
  const size_t at = text.find(needle, from);
  const size_t stop = at == std::string_view::npos ? text.size() : at + needle.size();
  bytes_examined += stop - std::min(from, stop);
  return at;
}

// The line starting at `pos` without its line break and trailing blanks, and where the next
// line starts.
std::pair<std::string_view, size_t> LineAt(std::string_view text, size_t pos) {
  size_t eol = FindCounted(text, "\n", pos);
  size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
  std::string_view line = text.substr(pos, (eol == std::string_view::npos ? text.size() : eol) - pos);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, next};
}

// The block whose BEGIN marker starts at `begin`, if it is well formed. `next_begin` is where
// the next BEGIN line starts (its line break), or npos.
std::optional<PemBlock> BlockAt(std::string_view text, size_t begin, size_t next_begin) {
  auto [type_line, pos] = LineAt(text, begin + kBegin.size());
  if (!type_line.ends_with(kDashes)) return std::nullopt;
  std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());
  bool headers = false;
  for (;;) {
    // The headers, as the body, end before the next BEGIN line (which may hold a ':'): each
    // BEGIN line's scan stays within its own stretch of text, so the search is linear.
    if (pos >= text.size() || pos > next_begin) return std::nullopt;
    auto [line, next] = LineAt(text, pos);
    if (line.find(':') == std::string_view::npos) break;
    headers = true;
    pos = next;
  }
  size_t body_end;
  size_t trailer;
  if (!headers && text.substr(pos).starts_with(kEnd)) {
    body_end = pos;
    trailer = pos + kEnd.size();
  } else {
    // A BEGIN line inside the body would make it malformed ('-' is not base64), so the END
    // line is looked for only before the next one: the search stays linear over a text
    // full of unfinished blocks.
    const std::string_view scope = text.substr(0, next_begin);
    size_t at = FindCounted(scope, "\n-----END ", pos);
    if (at == std::string_view::npos) return std::nullopt;
    body_end = at;
    trailer = at + 1 + kEnd.size();
  }
  auto [end_line, unused] = LineAt(text, trailer);
  if (end_line.size() != type.size() + kDashes.size() || !end_line.starts_with(type) ||
      !end_line.ends_with(kDashes)) {
    return std::nullopt;
  }
  auto bytes = DecodeBase64(text.substr(pos, body_end - pos));
  if (!bytes) return std::nullopt;
  return PemBlock{std::string(type), std::move(*bytes)};
}

}  // namespace

std::string EncodePem(std::string_view type, std::string_view der) {
  std::string body = Base64(der);
  std::string out;
  out.reserve(body.size() + body.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).append("\n");
  for (size_t i = 0; i < body.size(); i += 64) out.append(body.substr(i, 64)).append("\n");
  out.append(kEnd).append(type).append(kDashes).append("\n");
  return out;
}

namespace {

// Calls `each` with the block of every BEGIN line (nullopt for a malformed one) until it
// returns false. A BEGIN marker counts only at the start of a line.
template <typename Each>
void ForEachBeginLine(std::string_view text, Each each) {
  size_t begin = text.starts_with(kBegin) ? 0 : FindCounted(text, "\n-----BEGIN ", 0);
  while (begin != std::string_view::npos) {
    if (text[begin] == '\n') ++begin;
    const size_t next_begin = FindCounted(text, "\n-----BEGIN ", begin);
    if (!each(BlockAt(text, begin, next_begin))) return;
    begin = next_begin;
  }
}

}  // namespace

std::optional<PemBlock> FindFirstPemBlock(std::string_view text) {
  std::optional<PemBlock> found;
  ForEachBeginLine(text, [&](std::optional<PemBlock> block) {
    found = std::move(block);
    return !found;
  });
  return found;
}

std::optional<std::vector<PemBlock>> ParsePemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  bool malformed = false;
  ForEachBeginLine(text, [&](std::optional<PemBlock> block) {
    if (!block) {
      malformed = true;
      return false;
    }
    blocks.push_back(std::move(*block));
    return true;
  });
  if (malformed) return std::nullopt;
  return blocks;
}

size_t PemBytesExaminedForTesting() { return bytes_examined; }

}  // namespace orvex
