// The installer's process-wide settings, each checked in a forked child so that the test
// program itself keeps its own.
#include "libs/linux/process_hardening.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "libs/linux/child_process.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child; returns its exit status, or 128 + the signal that ended it.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HardenProcess, BrokenPipeIsAFailedWriteNotTheEnd) {
  EXPECT_EQ(InChild([] {
              if (!HardenProcess()) return 1;
              int fds[2];
              if (::pipe(fds) != 0) return 2;
              ::close(fds[0]);
              if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) return 3;
              return 0;
            }),
            0);
}

// A started program gets SIGPIPE's default action and is dumpable again, as on any machine.
TEST(HardenProcess, StartedProgramsAreUnaffected) {
  EXPECT_EQ(InChild([] {
              if (!HardenProcess()) return 1;
              if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
              auto run = RunChild(
                  "/bin/bash",
                  {"/bin/bash", "-c",
                   "grep ^SigIgn: /proc/$$/status;"
                   "/usr/bin/python3 -c 'import ctypes; print(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0))'"},
                  ChildOptions{.capture_stdout = true});
              if (!run || run->wait_status != 0) return 3;
              // SigIgn is a hexadecimal mask; SIGPIPE (13) is its bit 12.
              const std::string& out = run->stdout_text;
              const size_t tab = out.find('\t');
              const unsigned long ignored =
                  std::stoul(out.substr(tab + 1, out.find('\n') - tab - 1), nullptr, 16);
              if (ignored & (1ul << (SIGPIPE - 1))) return 4;
              if (out.substr(out.find('\n') + 1) != "1\n") return 5;
              return 0;
            }),
            0);
}

TEST(HardenProcess, NoCoreFileEvenWhenTheLimitAllowsOne) {
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  // A pipe would hand a core, if one were made, to the host's own crash collector.
  if (pattern.empty() || pattern[0] == '|') GTEST_SKIP() << "core_pattern is " << pattern;
  const fs::path dir = fs::temp_directory_path() / ("orvex-core-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (!HardenProcess() || ::setrlimit(RLIMIT_CORE, &unlimited) != 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(1);
    ::raise(SIGQUIT);
    ::_exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvex
