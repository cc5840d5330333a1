// Placeholder until this operation lands.
#include "libs/common/shell_runner.h"

namespace orvex {
ShellResult ExecuteShell(std::string_view, Duration) { return {false, Fail("not implemented"), ""}; }
}  // namespace orvex
