// Placeholder until this operation lands.
#include "libs/common/shell_runner.h"

namespace orvex {
ShellResult executeShellCMD(const std::string&) { return {false, Fail("not implemented"), ""}; }
}  // namespace orvex
