#include "libs/linux/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace orvex {
namespace {

Result<ChildRun> Bash(const std::string& line) {
  return RunChild("/bin/bash", {"/bin/bash", "-c", line},
                  ChildOptions{.capture_stdout = true, .capture_stderr = true});
}

// Several MiB on each stream, switching streams midway: a reader that drained one stream to
// its end before the other would leave the child blocked on a full pipe.
TEST(RunChild, CollectsLargeOutputOnBothStreamsWithoutBlocking) {
  constexpr size_t kMiB = 1 << 20;
  Result<ChildRun> run = Bash(
      "head -c 3145728 /dev/zero | tr '\\0' e >&2;"
      "head -c 5242880 /dev/zero | tr '\\0' o;"
      "head -c 3145728 /dev/zero | tr '\\0' e >&2");
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->wait_status, 0);
  EXPECT_EQ(run->stdout_text, std::string(5 * kMiB, 'o'));
  EXPECT_EQ(run->stderr_text, std::string(6 * kMiB, 'e'));
}

// Descriptors opened without close-on-exec (as a library might) must not reach the child
// either, and its standard input is the null device.
TEST(RunChild, ChildHoldsOnlyItsStandardDescriptors) {
  int leaky_file = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  int leaky_pipe[2];
  ASSERT_GE(leaky_file, 0);
  ASSERT_EQ(::pipe(leaky_pipe), 0);

  Result<ChildRun> run = Bash("ls /proc/$$/fd; readlink /proc/$$/fd/0");
  ::close(leaky_file);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);

  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->stdout_text, "0\n1\n2\n/dev/null\n");
  EXPECT_EQ(run->stderr_text, "");
}

TEST(RunChild, ProgramThatCannotStart) {
  Result<ChildRun> run = RunChild("/nonexistent/orvex-prog", {"orvex-prog"}, ChildOptions{});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Text(), "fork/exec /nonexistent/orvex-prog: no such file or directory");
}

TEST(WaitStatusError, NamesExitStatusAndSignals) {
  struct Case {
    int wait_status;
    std::string text;  // empty: no error
  } cases[] = {
      {0, ""},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGSEGV | 0x80, "signal: segmentation fault"},  // with a core dump
      {SIGFPE, "signal: floating point exception"},
      {SIGBUS, "signal: bus error"},
      {SIGSYS, "signal: bad system call"},
      {35, "signal: signal 35"},  // a real-time signal has no name
  };
  for (const Case& c : cases) {
    Status s = WaitStatusError(c.wait_status);
    EXPECT_EQ(s.has_value() ? "" : s.error().Text(), c.text) << c.wait_status;
  }
}

}  // namespace
}  // namespace orvex
