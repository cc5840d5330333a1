/*
 * Builds a PKCS#10 certificate request out of DER pieces, leaving key generation, key encoding and
 * signing to OpenSSL. A caller takes a key from GenerateRsaKey and a Name from
 * EncodeRequestSubject and hands both to SignRequest, which copies the Name in unchanged, signs
 * the assembled bytes and returns request and key as PEM. Failures come back through Result, and a
 * failed OpenSSL call is turned into text by OpenSslError on the same thread. Nothing is kept
 * between calls.
 */
#include "libs/pki/csr_builder.h"

#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "libs/base/utf8.h"
#include "libs/pki/der_writer.h"
#include "libs/pki/openssl_error.h"
#include "libs/pki/pem.h"

namespace orvex {

namespace {

constexpr std::string_view kCountryName = "2.5.4.6";
constexpr std::string_view kStateOrProvinceName = "2.5.4.8";
constexpr std::string_view kLocalityName = "2.5.4.7";
constexpr std::string_view kOrganizationName = "2.5.4.10";
constexpr std::string_view kOrganizationalUnitName = "2.5.4.11";
constexpr std::string_view kCommonName = "2.5.4.3";
constexpr std::string_view kEmailAddress = "1.2.840.113549.1.9.1";
// The agent's own attribute type naming the machine; the backend reads it from the request.
constexpr std::string_view kMachineIdAttribute = "1.6.9.6969";
constexpr std::string_view kExtensionRequest = "1.2.840.113549.1.9.14";
constexpr std::string_view kSubjectAltName = "2.5.29.17";
constexpr std::string_view kSha512WithRsa = "1.2.840.113549.1.1.13";

// Accepts the PrintableString alphabet, which lacks '@', '_' and '&' among others. Empty text
// passes, since no character fails.
bool IsPrintable(std::string_view text) {
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// AttributeTypeAndValue with the narrowest string type that holds the value.
Result<std::string> AttributeValue(std::string_view oid, std::string_view value) {
  // An empty value takes this path too and becomes an empty PrintableString (13 00). A value with
  // '@' in it, as in an email address, goes on to UTF8String.
  if (IsPrintable(value)) return der::Sequence({der::Oid(oid), der::Tlv(der::kPrintableString, value)});
  if (!IsValidUtf8(value)) return Fail("asn1: string not valid UTF-8");
  return der::Sequence({der::Oid(oid), der::Tlv(der::kUtf8String, value)});
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* ctx) const { OSSL_ENCODER_CTX_free(ctx); }
};

Result<std::string> PublicKeyInfo(EVP_PKEY& key) {
  // With a null output the call only measures, so the buffer can be sized exactly.
  int size = i2d_PUBKEY(&key, nullptr);
  if (size <= 0) return Fail(OpenSslError("encoding the public key"));
  std::string der(static_cast<size_t>(size), '\0');
  // i2d_PUBKEY moves the pointer it is given past the bytes it writes, so it gets this separate
  // one.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(&key, &out) != size) return Fail(OpenSslError("encoding the public key"));
  return der;
}

// PKCS#1 RSAPrivateKey, the form the agent stores in agent.key.
Result<std::string> Pkcs1PrivateKey(EVP_PKEY& key) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(&key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t size = 0;
  // OpenSSL can return a context even when no encoder fits the key and format, so the encoder
  // count is checked as well as the pointer.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &data, &size) != 1) {
    return Fail(OpenSslError("encoding the private key"));
  }
  std::string der(reinterpret_cast<char*>(data), size);
  // The encoder allocated this buffer and ownership passed to this function. It holds the private
  // key, so it is wiped as it is freed.
  OPENSSL_clear_free(data, size);
  return der;
}

// Leaves the RSA padding at OpenSSL's default, PKCS#1 v1.5, which must agree with the
// kSha512WithRsa identifier that SignRequest writes next to the signature.
Result<std::string> SignSha512(EVP_PKEY& key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t size = 0;
  // The null signature buffer makes EVP_DigestSign report the largest size a signature can take,
  // without signing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, &key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return Fail(OpenSslError("signing the certificate request"));
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail(OpenSslError("signing the certificate request"));
  }
  // The second call set size to the bytes really written, which may be fewer than the maximum.
  signature.resize(size);
  return signature;
}

}  // namespace

void EvpPkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<EvpPkeyPtr> GenerateRsaKey(unsigned bits) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  std::unique_ptr<BIGNUM, BnFree> exponent(BN_new());
  // The init must precede the three setters, which act on a context already prepared for key
  // generation. The set1 call copies the exponent, so this function still owns and frees its
  // BIGNUM.
  if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
    return Fail(OpenSslError("preparing RSA key generation"));
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) != 1) return Fail(OpenSslError("generating the RSA key"));
  return EvpPkeyPtr(key);
}

Result<std::string> EncodeRequestSubject(const settings::CsrSubject& subject, std::string_view machine_id) {
  struct Single {
    std::string_view oid, value;
  };
  // Sequence keeps this order, so it is the order of the RDNs in the Name.
  std::vector<Single> singles = {{kCountryName, subject.country},
                                 {kStateOrProvinceName, subject.province},
                                 {kLocalityName, subject.locality},
                                 {kOrganizationName, subject.organisation},
                                 {kOrganizationalUnitName, subject.organisational_unit}};
  // Only the common name depends on this test: with an empty machine_id the identifier attribute
  // below is still written, with an empty value.
  if (!machine_id.empty()) singles.push_back({kCommonName, machine_id});
  std::vector<std::string> rdns;
  for (const auto& [oid, value] : singles) {
    auto atv = AttributeValue(oid, value);
    if (!atv) return Fail(atv.error());
    rdns.push_back(der::SetOf({*atv}));
  }
  // One RDN with two values; SetOf puts them in DER order, which depends on their lengths.
  auto email = AttributeValue(kEmailAddress, subject.email);
  if (!email) return Fail(email.error());
  auto machine = AttributeValue(kMachineIdAttribute, machine_id);
  if (!machine) return Fail(machine.error());
  // Both encodings start with 30 and a length octet, so the shorter usually sorts first. A
  // 20-character email gives 11 + 2 + 20 = 33 content bytes; a 36-character machine_id gives 6 + 2
  // + 36 = 44 and follows it, while a 16-character one gives 24 and leads.
  rdns.push_back(der::SetOf({*email, *machine}));
  return der::Sequence(rdns);
}

Result<CsrAndKey> SignRequest(EVP_PKEY& key, std::string_view subject_der, std::string_view email) {
  // The alternative name is an IA5String, which is limited to ASCII, so a UTF-8 address that the
  // subject could hold is refused here.
  for (unsigned char c : email) {
    if (c >= 0x80) return Fail("x509: \"" + std::string(email) + "\" cannot be encoded as an IA5String");
  }
  auto spki = PublicKeyInfo(key);
  if (!spki) return Fail(spki.error());
  // Tag 0x81 is the implicit [1] choice of GeneralName, rfc822Name; it replaces the IA5String tag.
  std::string general_names = der::Sequence({der::Tlv(der::kContextPrimitive1, email)});
  std::string extensions =
      der::Sequence({der::Sequence({der::Oid(kSubjectAltName), der::Tlv(der::kOctetString, general_names)})});
  std::string extension_request = der::Sequence({der::Oid(kExtensionRequest), der::SetOf({extensions})});
  std::string attributes = der::SetOf({extension_request});
  // Only the identifier octet changes, from 0x31 to 0xa0; the length and content that SetOf wrote
  // stay valid.
  attributes[0] = static_cast<char>(der::kContextConstructed0);  // [0] IMPLICIT SET OF Attribute
  std::string request_info =
      der::Sequence({der::SmallInteger(0), std::string(subject_der), *spki, attributes});
  // The signature covers exactly these bytes, so the same string goes into the final request
  // without being encoded again.
  auto signature = SignSha512(key, request_info);
  if (!signature) return Fail(signature.error());
  std::string request = der::Sequence(
      {request_info, der::Sequence({der::Oid(kSha512WithRsa), der::Null()}), der::BitString(*signature)});
  auto private_key = Pkcs1PrivateKey(key);
  if (!private_key) return Fail(private_key.error());
  CsrAndKey out{EncodePem("CERTIFICATE REQUEST", request), EncodePem("RSA PRIVATE KEY", *private_key)};
  // The wipe has to come after EncodePem has read these bytes.
  OPENSSL_cleanse(private_key->data(), private_key->size());
  return out;
}

}  // namespace orvex
