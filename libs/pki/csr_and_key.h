// A certificate signing request and its private key, both as PEM: what the key-and-request
// builders hand to the enrolment.
#pragma once

#include <string>

namespace orvex {

struct CsrAndKey {
  std::string csr_pem;  // "CERTIFICATE REQUEST"
  std::string key_pem;  // PKCS#1 "RSA PRIVATE KEY"
};

}  // namespace orvex
