// Placeholder until this operation lands.
#include "libs/linux/program_runner.h"

namespace orvex {
Status RunProgram(const std::vector<std::string>&, std::string*) { return Fail("not implemented"); }
}  // namespace orvex
