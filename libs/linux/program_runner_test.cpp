#include "libs/linux/program_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace orvex
