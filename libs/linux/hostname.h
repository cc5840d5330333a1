// The host name (the kernel's node name, no domain lookup). Safe from any thread.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace orvex {

Result<std::string> GetHostname();

}  // namespace orvex
