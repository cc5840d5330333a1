// The machine's key pair (RSA 4096, e=65537) and its certificate signing request.
// No shared state: safe from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "libs/base/error.h"
#include "libs/pki/csr_and_key.h"
#include "libs/pki/csr_builder.h"

namespace orvex {

Result<CsrAndKey> CreateKeyAndCsr(std::string_view machine_id);

/// The same call with the key from `make_key` instead of a new one: everything CreateKeyAndCsr
/// does around the key generation, which costs the same for every key (its benchmark row).
Result<CsrAndKey> CreateKeyAndCsrWith(std::string_view machine_id,
                                      const std::function<Result<EvpPkeyPtr>()>& make_key);

}  // namespace orvex
