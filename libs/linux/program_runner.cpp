#include "libs/linux/program_runner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace orvex {
namespace {

// Empty when `path` names an executable regular file, else the reason it does not.
std::string ExecutableProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno).Text();
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return ErrnoText(EACCES);
  return {};
}

Error LookupError(const std::string& file, const std::string& reason) {
  return Error("exec: \"" + file + "\": " + reason);
}

// The program's path: `file` itself when it holds a slash, else the first executable
// `dir/file` along $PATH (an empty entry is the working directory).
Result<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) {
    std::string problem = ExecutableProblem(file);
    if (problem.empty()) return file;
    return Fail(LookupError(file, problem));
  }
  const char* env = std::getenv("PATH");
  std::string search = env ? env : "";
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = end > start ? search.substr(start, end - start) : std::string(".");
    start = end + 1;
    std::string candidate = dir + "/" + file;
    if (!ExecutableProblem(candidate).empty()) continue;
    // A program found relative to the working directory is refused: it is too easy to plant.
    if (candidate[0] != '/')
      return Fail(LookupError(file, "cannot run executable found relative to current directory"));
    return candidate;
  }
  return Fail(LookupError(file, "executable file not found in $PATH"));
}

}  // namespace

Status RunProgram(const std::vector<std::string>& argv, std::string* stdout_text) {
  if (argv.empty()) return Fail("exec: no command");
  Result<std::string> path = LookPath(argv[0]);
  if (!path) return Fail(path.error());
  Result<ChildRun> run = RunChild(*path, argv, ChildOptions{.capture_stdout = stdout_text != nullptr});
  if (!run) return Fail(run.error());
  if (stdout_text) *stdout_text = std::move(run->stdout_text);
  return WaitStatusError(run->wait_status);
}

Result<ChildRun> RunProgramBounded(const std::vector<std::string>& argv, size_t output_limit,
                                   Duration time_limit) {
  if (argv.empty()) return Fail("exec: no command");
  Result<std::string> path = LookPath(argv[0]);
  if (!path) return Fail(path.error());
  return RunChild(*path, argv,
                  ChildOptions{.capture_stdout = true,
                               .capture_stderr = true,
                               .output_limit = output_limit,
                               .time_limit = time_limit});
}

}  // namespace orvex
