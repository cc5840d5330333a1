// Runs one shell command line under /bin/bash -c with a time limit. Each call starts one
// worker thread and shares only a one-slot result queue with it; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace orvex {

struct ShellResult {
  bool succeeded = false;  // zero exit status and nothing on standard error
  Status status;           // run failure or time-out
  std::string output;      // the command's standard output when succeeded
};

/// Runs `command` and waits at most `limit`; on
/// time-out returns the error "Shell command command '<command>' timed out" and leaves the
/// worker and the command running: the worker's late result is dropped, it never waits.
ShellResult ExecuteShell(std::string_view command, Duration limit);

/// Runs `command` under /bin/bash -c without a time limit, returning once the shell has
/// exited and both its output streams reached end-of-file (used only by ExecuteShell).
ShellResult RunShellCommand(const std::string& command);

}  // namespace orvex
