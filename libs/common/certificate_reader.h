// Reading the agent certificate back. No shared state: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "libs/common/error.h"

namespace orvex {

/// The subject common name of the first certificate in /opt/orvexagent/etc/agent.pem.
Result<std::string> GetVantiroIDFromCert();

/// The subject common name of the first PEM block of `pem_text`, parsed as an X.509 certificate.
Result<std::string> CommonNameOfFirstCertificate(std::string_view pem_text);

}  // namespace orvex
