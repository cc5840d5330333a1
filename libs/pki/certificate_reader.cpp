/*
 * Reads PEM certificates, private keys and certificate requests with OpenSSL and answers questions
 * about them: the common name, the validity dates, whether a certificate or request belongs to a
 * key, whether a chain vouches for a certificate. Certificate text is split into PEM blocks and
 * each block used goes through ParseCertificate, while keys go through ReadPrivateKey. OpenSSL
 * objects sit in unique_ptrs with a matching deleter, so an early return on an error frees them.
 * Calls share no state but OpenSSL's per-thread error queue, which the parsing steps empty before
 * they start.
 */
#include "libs/pki/certificate_reader.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <memory>

#include "libs/pki/openssl_error.h"
#include "libs/pki/pem.h"
#include "libs/tree/tree_file.h"

namespace orvex {

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// The subject's common name as UTF-8; when several are present the last one counts.
Result<std::string> CommonName(X509& cert) {
  X509_NAME* subject = X509_get_subject_name(&cert);
  int index = -1;
  // Starting from -1 searches from the first entry, and passing i back continues after it, until a
  // negative result ends the loop. With common names at entries 1 and 3, index ends as 3.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    index = i;
  }
  // A subject without a common name is a success with an empty string, so callers that need a name
  // must test for that themselves.
  if (index < 0) return std::string();
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the UTF-8 buffer and the caller owns it, hence the copy into name before
  // OPENSSL_free. The length is the returned size, not a terminator, so a NUL inside the value is
  // kept.
  int size = ASN1_STRING_to_UTF8(&utf8, value);
  if (size < 0) return Fail(OpenSslError("x509: cannot read the common name"));
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(size));
  OPENSSL_free(utf8);
  return name;
}

using X509Ptr = std::unique_ptr<X509, X509Free>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The block's bytes as one X.509 certificate, with nothing after it.
Result<X509Ptr> ParseCertificate(const PemBlock& block) {
  // The error queue keeps entries until they are read or cleared; one left by an earlier call
  // would otherwise still be there when this parse fails.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
  const auto* end = p + block.bytes.size();
  // d2i_X509 moves p past the DER it consumed, which is why end is computed first. If a 900-byte
  // certificate sits in a 903-byte block, p stops 3 bytes short of end and the block is refused.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size())));
  if (!cert) return Fail(OpenSslError("x509: malformed certificate"));
  if (p != end) return Fail("x509: trailing data");
  return cert;
}

// `source` names where the text came from, for the error when it holds no PEM block.
Result<X509Ptr> FirstCertificate(std::string_view pem_text, std::string_view source) {
  // The block's type is not looked at here; a block that holds something else fails in
  // ParseCertificate.
  auto block = FindFirstPemBlock(pem_text);
  if (!block) {
    std::string text = "no PEM certificate found";
    if (!source.empty()) text += " in " + std::string(source);
    return Fail(std::move(text));
  }
  return ParseCertificate(*block);
}

Result<std::string> CommonNameOfFirst(std::string_view pem_text, std::string_view source) {
  auto cert = FirstCertificate(pem_text, source);
  if (!cert) return Fail(cert.error());
  return CommonName(**cert);
}

// Never asks for a pass phrase (OpenSSL's default would read one from the terminal).
extern "C" int NoPassPhrase(char*, int, int, void*) { return 0; }

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<PkeyPtr> ReadPrivateKey(std::string_view key_pem, std::string_view key_source) {
  ERR_clear_error();
  std::string what = "no usable private key";
  if (!key_source.empty()) what += " in " + std::string(key_source);
  // The BIO reads key_pem in place without copying it, so the text must stay alive until the key
  // is parsed. The parsed key does not refer to it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return Fail(OpenSslError(what));
  // With NoPassPhrase as the callback, an encrypted key ends in the error below instead of a
  // prompt that would block the program.
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr));
  if (!key) return Fail(OpenSslError(what));
  return key;
}

std::string NameText(X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // Taking ASN1_STRFLGS_ESC_MSB out of the RFC 2253 flags leaves non-ASCII letters as UTF-8
  // instead of backslash escapes. A name that cannot be printed gives an empty string, not an
  // error.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before bio is destroyed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

Result<std::chrono::system_clock::time_point> TimeOf(const ASN1_TIME* time) {
  struct tm broken_down {};
  if (ASN1_TIME_to_tm(time, &broken_down) != 1) return Fail(OpenSslError("x509: unreadable validity date"));
  // The broken-down time is in UTC; timegm reads it so, where mktime would shift it by the local
  // time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&broken_down));
}

struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

// `key_source` names where the key came from, for the error when it holds none.
Result<bool> Certifies(std::string_view certificate_pem, std::string_view key_pem,
                       std::string_view key_source) {
  auto cert = FirstCertificate(certificate_pem, "");
  if (!cert) return Fail(cert.error());
  auto key = ReadPrivateKey(key_pem, key_source);
  if (!key) return Fail(key.error());
  // 1: the same public key; 0: another one; below 0: another kind of key altogether.
  return EVP_PKEY_eq(X509_get0_pubkey(cert->get()), key->get()) == 1;
}

}  // namespace

Result<std::string> CommonNameOfFirstCertificate(std::string_view pem_text) {
  return CommonNameOfFirst(pem_text, "");
}

// Checks form only: each block must be labelled CERTIFICATE and parse, and the first bad one ends
// the check. Whether the certificates sign one another is not examined; CheckChainedBy verifies
// signatures.
Status CheckCertificateChain(std::string_view pem_text) {
  const auto blocks = ParsePemBlocks(pem_text);
  if (!blocks) return Fail("malformed PEM block");
  if (blocks->empty()) return Fail("no PEM certificate found");
  for (const PemBlock& block : *blocks) {
    if (block.type != "CERTIFICATE") return Fail("PEM block of type " + block.type + " is no certificate");
    if (auto cert = ParseCertificate(block); !cert) return Fail(cert.error());
  }
  return {};
}

Result<bool> CertifiesKey(std::string_view certificate_pem, std::string_view key_pem) {
  return Certifies(certificate_pem, key_pem, "");
}

Result<bool> CertifiesAgentKey(const AgentTree& tree, std::string_view certificate_pem) {
  const std::string key_file = tree.KeyFile();
  auto key = ReadTreeFile(key_file, tree);
  if (!key) return Fail(key.error());
  auto matches = Certifies(certificate_pem, *key, key_file);
  // Wipes the key text once the comparison is done, whether it succeeded or failed.
  // OPENSSL_cleanse is used because a plain memset before destruction may be optimized away.
  OPENSSL_cleanse(key->data(), key->size());
  return matches;
}

Result<std::string> GetVantiroIDFromCert(const AgentTree& tree) {
  const std::string cert_file = tree.CertFile();
  auto text = ReadTreeFile(cert_file, tree);
  if (!text) return Fail(text.error());
  return CommonNameOfFirst(*text, cert_file);
}

// An unreadable date fails the whole description, while an unprintable name only leaves its field
// empty.
Result<CertificateFacts> DescribeFirstCertificate(std::string_view pem_text) {
  auto cert = FirstCertificate(pem_text, "");
  if (!cert) return Fail(cert.error());
  auto not_before = TimeOf(X509_get0_notBefore(cert->get()));
  if (!not_before) return Fail(not_before.error());
  auto not_after = TimeOf(X509_get0_notAfter(cert->get()));
  if (!not_after) return Fail(not_after.error());
  return CertificateFacts{.subject = NameText(X509_get_subject_name(cert->get())),
                          .issuer = NameText(X509_get_issuer_name(cert->get())),
                          .not_before = *not_before,
                          .not_after = *not_after};
}

Status CheckChainedBy(std::string_view certificate_pem, std::string_view chain_pem) {
  auto cert = FirstCertificate(certificate_pem, "");
  if (!cert) return Fail(cert.error());
  const auto blocks = ParsePemBlocks(chain_pem);
  if (!blocks || blocks->empty()) return Fail("no PEM certificate found in the chain");
  std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
  if (!store) return Fail(OpenSslError("x509: no certificate store"));
  for (const PemBlock& block : *blocks) {
    auto ca = ParseCertificate(block);
    if (!ca) return Fail(ca.error());
    // The store takes its own reference to the certificate, so ca may be released at the end of
    // each pass.
    if (X509_STORE_add_cert(store.get(), ca->get()) != 1) return Fail(OpenSslError("x509: chain not usable"));
  }
  // Any certificate of the chain may end it (an intermediate as well as the root), and the
  // dates are the caller's to report.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  // The context borrows the store and the certificate. Being declared last, it is destroyed first,
  // while both still exist.
  std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert->get(), nullptr) != 1) {
    return Fail(OpenSslError("x509: cannot verify"));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    return Fail(std::string("x509: ") + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  // Even a successful verification can leave entries in the error queue; they are dropped here so
  // that later calls do not find them.
  ERR_clear_error();
  return {};
}

Result<PrivateKeyFacts> DescribePrivateKey(std::string_view key_pem) {
  auto key = ReadPrivateKey(key_pem, "");
  if (!key) return Fail(key.error());
  const int id = EVP_PKEY_get_base_id(key->get());
  // OpenSSL's short name for RSA is "rsaEncryption", so RSA is named by hand; other kinds keep
  // OpenSSL's name, and an id it has no name for becomes "unknown".
  const char* type = id == EVP_PKEY_RSA ? "RSA" : OBJ_nid2sn(id);
  return PrivateKeyFacts{.type = type != nullptr ? type : "unknown", .bits = EVP_PKEY_get_bits(key->get())};
}

Result<bool> RequestIsForKey(std::string_view csr_pem, std::string_view key_pem) {
  auto block = FindFirstPemBlock(csr_pem);
  if (!block) return Fail("no PEM certificate request found");
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
      d2i_X509_REQ(nullptr, &p, static_cast<long>(block->bytes.size())), X509_REQ_free);
  if (!request) return Fail(OpenSslError("x509: malformed certificate request"));
  auto key = ReadPrivateKey(key_pem, "");
  if (!key) return Fail(key.error());
  // Only a result of 1 means the same public key. A different key, or one of another kind, is the
  // answer false rather than an error. Both getters' keys stay owned by request and key.
  return EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), key->get()) == 1;
}

}  // namespace orvex
