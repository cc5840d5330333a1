// Random version-4 UUIDs from the kernel's cryptographic random source. Any thread.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace orvex {

/// 36 lower-case characters, 8-4-4-4-12 hexadecimal digits; fails when the random source does.
Result<std::string> NewRandomUUID();

}  // namespace orvex
