// Placeholder until this operation lands.
#include "handlers/update/activation.h"

namespace orvex {
Result<bool> CheckActivation(const AgentState&) { return Fail("not implemented"); }
}  // namespace orvex
