// Starting a child program and collecting what it writes: the one spawning mechanism behind
// RunProgram and RunShellCommand. Each call is independent: safe from any thread.
//
// The child gets standard input on /dev/null and no descriptor of ours but its three standard
// ones, even one that a library opened without close-on-exec. Its standard output and error
// go each to /dev/null or into a buffer of their own, unbounded unless the caller sets a bound;
// one poll loop drains both, so a child that fills both pipes never blocks on us.
#pragma once

#include <string>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace orvex {

struct ChildRun {
  int wait_status = 0;  // as reported by waitpid
  std::string stdout_text;
  std::string stderr_text;
  bool output_cut = false;  // a captured stream wrote more than the bound; the rest was dropped
  bool timed_out = false;   // the time limit passed and the child's process group was killed
};

struct ChildOptions {
  bool capture_stdout = false;  // otherwise /dev/null
  bool capture_stderr = false;  // otherwise /dev/null
  /// The most kept of each captured stream (0: no bound); what follows is read and dropped.
  size_t output_limit = 0;
  /// When set (above zero), the child runs in a process group of its own, killed whole
  /// (SIGKILL) once the limit has passed since its start; the return then waits for no
  /// stream's end-of-file, only for the child to be reaped.
  Duration time_limit{0};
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
