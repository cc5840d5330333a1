#include "handlers/diagnostics/diagnostics_mode.h"

#include "libs/base/console.h"

namespace orvex {

int RunDiagnosticsMode(std::string_view, bool) {
  WriteStderr("-diagnostics is not available in this build\n");
  return 2;
}

}  // namespace orvex
