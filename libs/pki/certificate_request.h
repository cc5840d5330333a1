// The machine's key pair (RSA 4096, e=65537) and its certificate signing request.
// No shared state: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace orvex {

struct CsrAndKey {
  std::string csr_pem;  // "CERTIFICATE REQUEST"
  std::string key_pem;  // PKCS#1 "RSA PRIVATE KEY"
};

Result<CsrAndKey> CreateKeyAndCsr(std::string_view machine_id);

}  // namespace orvex
