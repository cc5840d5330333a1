#include "main/installer/driver.h"

#include <cstdlib>

namespace orvex {

int RunInstaller(int, char**) { std::exit(1); }

}  // namespace orvex
