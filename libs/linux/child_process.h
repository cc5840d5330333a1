// Starting a child program and collecting what it writes: the one spawning mechanism behind
// RunProgram and RunShellCommand. Each call is independent: safe from any thread.
//
// The child gets standard input on /dev/null and no descriptor of ours but its three standard
// ones, even one that a library opened without close-on-exec. Its standard output and error
// go each to /dev/null or into a buffer of their own without a size limit; one poll loop
// drains both, so a child that fills both pipes never blocks on us.
#pragma once

#include <string>
#include <vector>

#include "libs/base/error.h"

namespace orvex {

struct ChildRun {
  int wait_status = 0;  // as reported by waitpid
  std::string stdout_text;
  std::string stderr_text;
};

struct ChildOptions {
  bool capture_stdout = false;  // otherwise /dev/null
  bool capture_stderr = false;  // otherwise /dev/null
};

/// Starts the program at `path` (no search) with `argv` and the caller's environment and
/// working directory, and waits until it has exited and every captured stream reached
/// end-of-file (a background process holding a stream open delays the return).
/// Errors: "fork/exec <path>: <reason>" when it cannot be started, or the failing call.
Result<ChildRun> RunChild(const std::string& path, const std::vector<std::string>& argv,
                          ChildOptions options);

/// The outcome of an ended child as an error: none for status 0, "exit status N",
/// or "signal: <name>" with the signal's conventional lower-case name ("signal: killed").
Status WaitStatusError(int wait_status);

/// The lower-case name of a signal ("killed", "segmentation fault"), or "signal N".
std::string SignalName(int signal_number);

}  // namespace orvex
