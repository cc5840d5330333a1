#include "libs/linux/shell_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using std::chrono::seconds;

struct ShellCase {
  const char* command;
  bool succeeded;
  const char* status;  // nullptr: no error
  const char* output;
};

class ShellOutcome : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellOutcome, MatchesTheCommandsEnd) {
  const ShellCase& c = GetParam();
  ShellResult r = ExecuteShell(c.command, seconds(60));
  EXPECT_EQ(r.succeeded, c.succeeded);
  if (c.status) {
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().Text(), c.status);
  } else {
    EXPECT_TRUE(r.status.has_value()) << r.status.error().Text();
  }
  EXPECT_EQ(r.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShellOutcome,
    ::testing::Values(ShellCase{"echo hi", true, nullptr, "hi\n"},
                      ShellCase{"printf 'a\\n\\n'", true, nullptr, "a\n\n"}, ShellCase{"", true, nullptr, ""},
                      // Anything on the error stream spoils success, yet is no error.
                      ShellCase{"echo hi; echo warning >&2", false, nullptr, ""},
                      ShellCase{"exit 3", false, "exit status 3", ""},
                      ShellCase{"echo hi; echo oops >&2; exit 3", false, "exit status 3", ""},
                      ShellCase{"orvex-no-such-command", false, "exit status 127", ""},
                      // The shell exits at once, but the background writer still holds standard output.
                      ShellCase{"(sleep 1; echo late) & echo early", true, nullptr, "early\nlate\n"},
                      ShellCase{"kill -KILL $$", false, "signal: killed", ""},
                      ShellCase{"kill -TERM $$", false, "signal: terminated", ""},
                      ShellCase{"kill -HUP $$", false, "signal: hangup", ""},
                      ShellCase{"kill -INT $$", false, "signal: interrupt", ""},
                      ShellCase{"kill -PIPE $$", false, "signal: broken pipe", ""},
                      ShellCase{"kill -USR1 $$", false, "signal: user defined signal 1", ""},
                      ShellCase{"kill -USR2 $$", false, "signal: user defined signal 2", ""},
                      ShellCase{"kill -ALRM $$", false, "signal: alarm clock", ""},
                      ShellCase{"ulimit -c 0; kill -SEGV $$", false, "signal: segmentation fault", ""},
                      ShellCase{"ulimit -c 0; kill -ABRT $$", false, "signal: aborted", ""},
                      // bash ignores SIGQUIT for itself, so a program it execs takes the signal.
                      ShellCase{"ulimit -c 0; exec perl -e 'kill QUIT => $$; sleep 5'", false, "signal: quit",
                                ""}));

std::optional<pid_t> ReadPidFile(const std::string& path) {
  // The command writes its pid right away; allow for a slow start under sanitizers.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

struct TimeOutCase {
  const char* name;
  std::string (*command)(const std::string& pid_file);
};

class ShellTimeOut : public ::testing::TestWithParam<TimeOutCase> {};

// The caller gets the time-out after about the limit, long before the command ends, and the
// command goes on running.
TEST_P(ShellTimeOut, GivesUpAndLeavesTheCommandRunning) {
  std::string pid_file = ::testing::TempDir() + "shell_timeout_" + GetParam().name + ".pid";
  ::unlink(pid_file.c_str());
  std::string command = GetParam().command(pid_file);

  auto start = std::chrono::steady_clock::now();
  ShellResult r = ExecuteShell(command, seconds(1));
  auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_FALSE(r.succeeded);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().Text(), "Shell command command '" + command + "' timed out");
  EXPECT_EQ(r.output, "");
  EXPECT_LT(waited, seconds(60));

  std::optional<pid_t> pid = ReadPidFile(pid_file);
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(::kill(*pid, 0), 0) << "the command was stopped";
  ::kill(*pid, SIGKILL);
  ::unlink(pid_file.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ShellTimeOut,
    ::testing::Values(TimeOutCase{"Sleep",
                                  [](const std::string& f) { return "echo $$ > " + f + "; exec sleep 100"; }},
                      // The shell has exited, but its background child keeps standard output open.
                      TimeOutCase{"BackgroundHoldsOutput",
                                  [](const std::string& f) { return "sleep 100 & echo $! > " + f; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls share nothing: each gets its own command's output.
TEST(ExecuteShell, ConcurrentCallsKeepTheirOwnResults) {
  constexpr int kCalls = 6;
  std::vector<ShellResult> results(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back(
        [&results, i] { results[i] = ExecuteShell("echo " + std::to_string(i), seconds(60)); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(results[i].succeeded);
    EXPECT_EQ(results[i].output, std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace orvex
