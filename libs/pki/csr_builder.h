// The parts of the machine's certificate request: the RSA key, the subject as raw DER and the
// signed PKCS#10 request. CreateKeyAndCsr puts them together; they are separate so that a request
// can be built for a given key and subject. No shared state: safe from any thread.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "environments/settings.h"
#include "libs/base/error.h"
#include "libs/pki/csr_and_key.h"

namespace orvex {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

/// A new two-prime RSA key of `bits` bits with public exponent 65537, from the operating
/// system's random source.
Result<EvpPkeyPtr> GenerateRsaKey(unsigned bits);

/// The DER subject Name: country, province, locality, organisation, organisational unit and
/// common name (left out when `machine_id` is empty), one attribute each, then one RDN holding
/// both emailAddress and the machine identifier attribute 1.6.9.6969.
/// Fails with "asn1: string not valid UTF-8" for a value that is not UTF-8.
Result<std::string> EncodeRequestSubject(const settings::CsrSubject& subject, std::string_view machine_id);

/// The request for `subject_der`, carrying `email` as its only subject alternative name and
/// signed with SHA-512 and `key`, together with the key, both as PEM.
Result<CsrAndKey> SignRequest(EVP_PKEY& key, std::string_view subject_der, std::string_view email);

}  // namespace orvex
