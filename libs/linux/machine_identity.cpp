// Placeholder until this operation lands.
#include "libs/linux/machine_identity.h"

namespace orvex {
Result<std::string> GetMachineEntropy() { return Fail("not implemented"); }
}  // namespace orvex
