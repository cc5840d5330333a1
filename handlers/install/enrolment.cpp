// Placeholder until this operation lands.
#include "handlers/install/enrolment.h"

namespace orvex {
Status EnrollMachine(const AgentState&, std::string_view) { return Fail("not implemented"); }
}  // namespace orvex
