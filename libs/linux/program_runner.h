// Starts programs directly, without a shell. Each call is independent: safe from any thread.
// Every descriptor the program opens is close-on-exec, so a child inherits only its three
// standard descriptors.
#pragma once

#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/linux/child_process.h"

namespace orvex {

/// Runs argv[0] (looked up on PATH unless it contains a slash) with standard input, output
/// and error on /dev/null, or with standard output captured when `stdout_text` is given.
/// Waits for it to end. Errors: the lookup failure ("exec: \"systemctl\": executable file not
/// found in $PATH"), "exit status N", "signal: <name>".
Status RunProgram(const std::vector<std::string>& argv, std::string* stdout_text = nullptr);

/// Runs argv[0] as RunProgram does, for a program whose output is kept as a record (a status
/// report): standard output and error are captured, each up to `output_limit` bytes, and the
/// program (with whatever it started) is killed once `time_limit` has passed. Errors: only the
/// lookup and start failures; how it ended is in the run (WaitStatusError, timed_out).
Result<ChildRun> RunProgramBounded(const std::vector<std::string>& argv, size_t output_limit,
                                   Duration time_limit);

}  // namespace orvex
