#include "handlers/uninstall/uninstall_mode.h"

#include "libs/base/console.h"

namespace orvex {

int RunUninstallMode(bool) {
  WriteStderr("-uninstall is not available in this build\n");
  return 2;
}

}  // namespace orvex
