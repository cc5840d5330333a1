/*
 * Checks the DER writer against expected encodings written out in hex, and IsValidUtf8 against
 * accepted and rejected byte strings. The cases sit at the edges where an encoding changes form,
 * such as lengths 127 and 128, so a slip in one branch shows up as a differing octet.
 */
#include "libs/pki/der_writer.h"

#include <gtest/gtest.h>

#include "libs/base/utf8.h"
#include "libs/pki/csr_builder.h"

namespace orvex {
namespace {

// Takes the bytes as unsigned char, since a negative char shifted right would index outside
// kDigits.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

TEST(DerWriter, LengthsInTheirShortestForm) {
  const std::pair<size_t, const char*> cases[] = {{0, "0400"},     {127, "047f"},     {128, "048180"},
                                                  {255, "0481ff"}, {256, "04820100"}, {65536, "0483010000"}};
  for (const auto& [size, header] : cases) {
    SCOPED_TRACE(size);
    // The content is cut off again below, leaving only the tag and length octets to compare, even
    // for 65536 bytes.
    std::string tlv = der::Tlv(der::kOctetString, std::string(size, 'x'));
    EXPECT_EQ(Hex(tlv.substr(0, tlv.size() - size)), header);
  }
}

TEST(DerWriter, ObjectIdentifiersAndIntegers) {
  // SmallInteger(128) needs the extra 00, because 80 alone would read as -128; 127 does not.
  const std::pair<std::string, const char*> cases[] = {
      {der::Oid("1.2.840.113549.1.9.1"), "06092a864886f70d010901"},
      {der::Oid("1.6.9.6969"), "06042e09b639"},
      {der::Oid("2.5.29.17"), "0603551d11"},
      {der::Oid("2.999.3"), "0603883703"},  // first two arcs above 127 together
      {der::SmallInteger(0), "020100"},
      {der::SmallInteger(127), "02017f"},
      {der::SmallInteger(128), "02020080"},
      {der::SmallInteger(65537), "0203010001"},
  };
  for (const auto& [encoded, hex] : cases) EXPECT_EQ(Hex(encoded), hex);
}

// DER orders a SET OF by its encodings as unsigned octet strings, a prefix first.
TEST(DerWriter, SetOfSortsUnsignedWithPrefixesFirst) {
  // A signed comparison would put 80 first, as -128. The length octet 05 is the sum of the four
  // elements, 1 + 2 + 1 + 1.
  EXPECT_EQ(Hex(der::SetOf({"\x80", "\x7f\x01", "\x7f", "\x01"})),
            "310501"
            "7f"
            "7f01"
            "80");
}

TEST(IsValidUtf8, RejectsWhatAStrictDecoderRejects) {
  // The texts are C strings, so a case with an embedded zero byte would be cut short there.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x94\x91", true},  // 2, 3 and 4 bytes
      {"\xf4\x8f\xbf\xbf", true},                             // U+10FFFF
      {"\x80", false},                                        // lone continuation byte
      {"ab\xc3", false},                                      // truncated
      {"\xe2\x82", false},                                    // truncated
      {"\xc0\xaf", false},                                    // overlong '/'
      {"\xe0\x80\xaf", false},                                // overlong
      {"\xed\xa0\x80", false},                                // surrogate
      {"\xf4\x90\x80\x80", false},                            // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},                        // five-byte form
      {"\xc3\x28", false},                                    // bad continuation
  };
  // A failure prints the text in hex, as many of these byte strings are not readable as text.
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUtf8(text), valid) << Hex(text);
}

}  // namespace
}  // namespace orvex
