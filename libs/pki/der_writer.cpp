/*
 * Encodes ASN.1 values as DER strings that nest by concatenation: each builder prepares its
 * content and passes it to Tlv, which adds the tag and length. Constructed types take elements
 * that are already encoded, so a structure is built from the inside out.
 */
#include "libs/pki/der_writer.h"

#include <algorithm>
#include <charconv>

namespace orvex::der {

namespace {

// Below 128 the length is its own single octet. Above that, the first octet is 0x80 plus the count
// of length octets: 256 gives 82 01 00.
std::string Length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string octets;
  for (; n > 0; n >>= 8) octets.insert(octets.begin(), static_cast<char>(n & 0xff));
  return std::string(1, static_cast<char>(0x80 | octets.size())) + octets;
}

// Base-128 digits, most significant first, all but the last with the high bit set.
void AppendArc(std::string& out, uint64_t arc) {
  // For 6969 the low seven bits give 39, and the remaining 54 gives b6, so the result is b6 39.
  std::string digits(1, static_cast<char>(arc & 0x7f));
  for (arc >>= 7; arc > 0; arc >>= 7) digits.insert(digits.begin(), static_cast<char>(0x80 | (arc & 0x7f)));
  out += digits;
}

}  // namespace

std::string Tlv(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  out += Length(content.size());
  out += content;
  return out;
}

std::string Sequence(const std::vector<std::string>& elements) {
  std::string content;
  for (const auto& e : elements) content += e;
  return Tlv(kSequence, content);
}

std::string SetOf(std::vector<std::string> elements) {
  // Octet-wise unsigned comparison; a shorter encoding that is a prefix sorts first.
  std::sort(elements.begin(), elements.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  std::string content;
  for (const auto& e : elements) content += e;
  return Tlv(kSet, content);
}

std::string Oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  const char* p = dotted.data();
  const char* end = dotted.data() + dotted.size();
  while (p < end) {
    uint64_t arc = 0;
    auto [next, ec] = std::from_chars(p, end, arc);
    // Parsing stops at the first arc that is not a number or overflows; the arcs read before it
    // are kept.
    if (ec != std::errc()) break;
    arcs.push_back(arc);
    p = next < end ? next + 1 : next;  // skip the dot
  }
  std::string content;
  if (arcs.size() >= 2) {
    // The first two arcs share one number: 1.6 becomes 46 (2e), and 2.999 becomes 1079, which
    // takes two octets (88 37).
    AppendArc(content, arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) AppendArc(content, arcs[i]);
  }
  return Tlv(kObjectIdentifier, content);
}

std::string SmallInteger(uint32_t value) {
  std::string content;
  // The loop body runs at least once, so zero still gets the one content octet an INTEGER needs.
  do {
    content.insert(content.begin(), static_cast<char>(value & 0xff));
    value >>= 8;
  } while (value > 0);
  // A set high bit would read as negative: prefix a zero octet.
  if (static_cast<unsigned char>(content[0]) & 0x80) content.insert(content.begin(), '\0');
  return Tlv(kInteger, content);
}

std::string BitString(std::string_view bytes) {
  // The leading octet counts the unused bits in the last byte, zero for whole bytes.
  std::string content(1, '\0');
  content += bytes;
  return Tlv(kBitString, content);
}

std::string Null() { return Tlv(kNull, ""); }

}  // namespace orvex::der
