// Starts programs directly, without a shell. Each call is independent: safe from any thread.
// Every descriptor the program opens is close-on-exec, so a child inherits only its three
// standard descriptors.
#pragma once

#include <string>
#include <vector>

#include "libs/base/error.h"

namespace orvex {

/// Runs argv[0] (looked up on PATH unless it contains a slash) with standard input, output
/// and error on /dev/null, or with standard output captured when `stdout_text` is given.
/// Waits for it to end. Errors: the lookup failure ("exec: \"systemctl\": executable file not
/// found in $PATH"), "exit status N", "signal: <name>".
Status RunProgram(const std::vector<std::string>& argv, std::string* stdout_text = nullptr);

}  // namespace orvex
