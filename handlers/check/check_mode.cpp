#include "handlers/check/check_mode.h"

#include "libs/base/console.h"

namespace orvex {

int RunCheckMode(const CheckModeOptions&) {
  WriteStderr("-check is not available in this build\n");
  return 2;
}

std::string CheckJsonText(bool) { return "{}"; }

}  // namespace orvex
