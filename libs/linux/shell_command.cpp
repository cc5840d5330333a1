#include "libs/linux/child_process.h"
#include "libs/linux/shell_runner.h"

namespace orvex {

ShellResult RunShellCommand(const std::string& command) {
  Result<ChildRun> run = RunChild("/bin/bash", {"/bin/bash", "-c", command},
                                  ChildOptions{.capture_stdout = true, .capture_stderr = true});
  if (!run) return {false, Fail(run.error()), ""};
  if (Status ended = WaitStatusError(run->wait_status); !ended) return {false, ended, ""};
  // A command that wrote to its error stream did not succeed, though it carries no error.
  if (!run->stderr_text.empty()) return {false, {}, ""};
  return {true, {}, std::move(run->stdout_text)};
}

}  // namespace orvex
