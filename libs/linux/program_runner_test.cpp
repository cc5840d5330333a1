#include "libs/linux/program_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "libs/base/test_util.h"

namespace orvex {
namespace {

using testing::TempDir;

std::string ErrorText(const Status& s) { return s.has_value() ? "" : s.error().Text(); }

TEST(RunProgram, ReportsHowTheProgramEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;  // empty: no error
  } cases[] = {
      {{"true"}, ""},
      {{"sh", "-c", "exit 7"}, "exit status 7"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {{"orvex-no-such-program", "daemon-reload"},
       "exec: \"orvex-no-such-program\": executable file not found in $PATH"},
      {{"./orvex/no/such"}, "exec: \"./orvex/no/such\": stat ./orvex/no/such: no such file or directory"},
      {{"/etc"}, "exec: \"/etc\": permission denied"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(RunProgram(c.argv)), c.err) << c.argv[0];
}

TEST(RunProgram, CapturesStandardOutputOnRequest) {
  std::string out = "stale";
  ASSERT_EQ(ErrorText(RunProgram({"printf", "%s\\n", "a b", "c"}, &out)), "");
  EXPECT_EQ(out, "a b\nc\n");
}

// Without capture the program's three standard streams are all on the null device.
TEST(RunProgram, UncapturedStreamsGoToTheNullDevice) {
  TempDir tmp;
  std::string report = tmp / "run_program_stdio.txt";
  std::string line = "echo $(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2) > " + report;
  ASSERT_EQ(ErrorText(RunProgram({"sh", "-c", line})), "");
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "/dev/null /dev/null /dev/null\n");
}

// The search walks $PATH in order and passes over entries that are not executable files.
TEST(RunProgram, SearchSkipsWhatCannotBeRun) {
  TempDir tmp;
  std::string base = tmp / "run_program_path";
  std::string plain = base + "/plain", dir = base + "/dir", good = base + "/good";
  for (const std::string& d : {base, plain, dir, good}) ::mkdir(d.c_str(), 0755);
  std::ofstream(plain + "/orvex-probe") << "#!/bin/sh\necho plain\n";
  ::chmod((plain + "/orvex-probe").c_str(), 0644);
  ::mkdir((dir + "/orvex-probe").c_str(), 0755);
  std::ofstream(good + "/orvex-probe") << "#!/bin/sh\necho good\n";
  ::chmod((good + "/orvex-probe").c_str(), 0755);

  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (plain + ":" + dir + ":" + good + ":" + saved).c_str(), 1);
  std::string out;
  Status s = RunProgram({"orvex-probe"}, &out);
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(ErrorText(s), "");
  EXPECT_EQ(out, "good\n");
}

// A status report is kept whole up to the bound, per stream, and cut there however much the
// program writes; how it ended is still told.
TEST(RunProgramBounded, KeepsEachStreamUpToTheBound) {
  Result<ChildRun> run = RunProgramBounded(
      {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' o; printf 'err'; head -c 5000 /dev/zero >&2; exit 3"},
      1000, std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->stdout_text, std::string(1000, 'o'));
  EXPECT_EQ(run->stderr_text.size(), 1000u);
  EXPECT_TRUE(run->output_cut);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(ErrorText(WaitStatusError(run->wait_status)), "exit status 3");

  run = RunProgramBounded({"printf", "short"}, 1000, std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->stdout_text, "short");
  EXPECT_FALSE(run->output_cut);
}

// A program that hangs is killed at the limit with what it started, whether it holds its
// streams open (itself or through a child left behind) or closed them and waits; the
// output it wrote before is kept. The bound on the elapsed time is generous: it only shows
// that nothing waited for the hung program's own 60 s.
TEST(RunProgramBounded, EndsAHungProgramAtTheTimeLimit) {
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"holds its streams", "echo started; exec sleep 60"},
      {"a child holds the streams", "echo started; sleep 60 & exit 0"},
      {"closed its streams", "echo started; exec sleep 60 >&- 2>&-"},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    Result<ChildRun> run = RunProgramBounded({"sh", "-c", c.line}, 1000, std::chrono::milliseconds(300));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run.has_value()) << c.name << ": " << run.error().Text();
    EXPECT_TRUE(run->timed_out) << c.name;
    EXPECT_EQ(run->stdout_text, "started\n") << c.name;
    EXPECT_LT(elapsed, std::chrono::seconds(20)) << c.name;
  }
}

}  // namespace
}  // namespace orvex
