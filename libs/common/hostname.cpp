// Placeholder until this operation lands.
#include "libs/common/hostname.h"

namespace orvex {
Result<std::string> GetHostname() { return Fail("not implemented"); }
}  // namespace orvex
