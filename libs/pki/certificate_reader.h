// Reading the agent certificate back. No shared state: safe from any thread.
#pragma once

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

}  // namespace orvex
