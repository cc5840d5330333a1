// The machine's key pair (RSA 4096, e=65537) and its certificate signing request.
// No shared state: safe from any thread.
#pragma once

#include <string_view>

#include "libs/base/error.h"
#include "libs/pki/csr_and_key.h"

namespace orvex {

Result<CsrAndKey> CreateKeyAndCsr(std::string_view machine_id);

}  // namespace orvex
