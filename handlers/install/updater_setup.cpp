// Placeholder until this operation lands.
#include "handlers/install/updater_setup.h"

namespace orvex {
Status SetupUpdate(const AgentState&) { return Fail("not implemented"); }
Result<std::string> FirstUpdate(const AgentState&) { return Fail("not implemented"); }
}  // namespace orvex
