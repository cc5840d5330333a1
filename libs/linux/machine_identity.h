// The machine identifier: SHA-256 over the machine-id, the default-route interface's
// hardware address and the host name, as 64 lower-case hex characters. Blocks the caller
// for up to 45 s (the address pipeline); safe from any thread.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace orvex {

Result<std::string> GetMachineEntropy();

}  // namespace orvex
