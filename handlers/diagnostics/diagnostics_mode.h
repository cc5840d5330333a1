// The -diagnostics mode: a support bundle, written as a new file. Main thread only.
#pragma once

#include <string_view>

namespace orvex {

/// Writes the bundle to `path` ("-" for standard output), says what it wrote and the bundle's
/// SHA-256, and returns the exit status.
int RunDiagnosticsMode(std::string_view path, bool offline);

}  // namespace orvex
