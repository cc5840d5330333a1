// Reading the agent certificate back. No shared state: safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

/// The subject common name of the first certificate in the tree's etc/agent.pem.
Result<std::string> GetVantiroIDFromCert(const AgentTree& tree);

/// The subject common name of the first PEM block of `pem_text`, parsed as an X.509 certificate.
Result<std::string> CommonNameOfFirstCertificate(std::string_view pem_text);

/// Checks that `pem_text` is a chain of certificates: one or more PEM blocks, every one of
/// type "CERTIFICATE" and holding an X.509 certificate. Text outside the blocks is ignored.
Status CheckCertificateChain(std::string_view pem_text);

/// Whether the first certificate of `certificate_pem` is for the public key of the private
/// key `key_pem` (PEM, PKCS#1 or PKCS#8, not encrypted).
Result<bool> CertifiesKey(std::string_view certificate_pem, std::string_view key_pem);

/// CertifiesKey with the machine's own key, the tree's etc/agent.key.
Result<bool> CertifiesAgentKey(const AgentTree& tree, std::string_view certificate_pem);

/// What a look at a machine reports of its certificate.
struct CertificateFacts {
  std::string subject;  // one line, RFC 2253 ("CN=...,O=...")
  std::string issuer;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

/// The facts of the first certificate of `pem_text`.
Result<CertificateFacts> DescribeFirstCertificate(std::string_view pem_text);

/// Whether the first certificate of `certificate_pem` chains up to the certificates of
/// `chain_pem` (the CA chain stored beside it, each of them trusted as an anchor). Validity
/// dates are not judged here: the caller reports them on their own. The error says why not.
Status CheckChainedBy(std::string_view certificate_pem, std::string_view chain_pem);

struct PrivateKeyFacts {
  std::string type;  // "RSA", "EC", ...
  int bits = 0;
};

/// The type and size of the private key `key_pem` (PEM, not encrypted).
Result<PrivateKeyFacts> DescribePrivateKey(std::string_view key_pem);

/// Whether the certificate signing request `csr_pem` (its first PEM block) is for the public
/// key of the private key `key_pem`.
Result<bool> RequestIsForKey(std::string_view csr_pem, std::string_view key_pem);

}  // namespace orvex
