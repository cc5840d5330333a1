// A minimal DER writer: just enough ASN.1 to build a certificate request byte for byte
// (names with multi-valued RDNs, private attribute types, explicit string types).
// Pure functions on values: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::der {

/// Universal tags (and the context-specific forms used by a request) as full identifier octets.
enum Tag : uint8_t {
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kNull = 0x05,
  kObjectIdentifier = 0x06,
  kUtf8String = 0x0c,
  kPrintableString = 0x13,
  kIa5String = 0x16,
  kSequence = 0x30,
  kSet = 0x31,
  kContextConstructed0 = 0xa0,
  kContextPrimitive1 = 0x81,
};

/// One TLV: identifier octet, definite length in its shortest form, then `content`.
std::string Tlv(uint8_t tag, std::string_view content);

/// A SEQUENCE of already encoded elements, in the given order.
std::string Sequence(const std::vector<std::string>& elements);

/// A SET OF: the encoded elements sorted ascending as octet strings, as DER requires
/// whatever order they were given in.
std::string SetOf(std::vector<std::string> elements);

/// An OBJECT IDENTIFIER from its dotted form ("1.2.840.113549.1.9.1"). The text must be a
/// well-formed OID with at least two arcs; callers pass constants only.
std::string Oid(std::string_view dotted);

/// A small non-negative INTEGER.
std::string SmallInteger(uint32_t value);

/// A BIT STRING with no unused bits.
std::string BitString(std::string_view bytes);

std::string Null();

}  // namespace orvex::der
