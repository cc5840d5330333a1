/*
 * Checks the agent's log set-up through real files and captured console output, mostly comparing
 * whole records or exact messages. The fixture points the process-wide logger at setup.log in a
 * temporary tree, under a fake clock and a non-UTC time zone, and puts the stderr writer and the
 * text formatter back afterwards. The start-up tests at the end have no fixture, so the one that
 * configures the log restores the logger itself. Because the logger is shared, a test that changes
 * its level or output has to undo that before it ends.
 */
#include "main/installer/agent_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "libs/base/fake_clock.h"
#include "libs/base/test_util.h"
#include "libs/tree/tree_test_util.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;
using testing::ReadFile;
using testing::TempDir;

// The quotes inside the name show that JSON escaping also reaches the fields of the nested state.
const AgentState kState{
    .machine_id = "4f1c", .enabled = true, .name = "host \"one\"", .update_channel = "quality"};

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hexadecimal.
bool IsVersion4Uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // At the four hyphen positions nothing but a hyphen passes, and elsewhere nothing but a
    // lower-case hexadecimal digit, so upper-case text fails.
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where the
  // variant bits 10 leave 8, 9, a or b. The length check above keeps both in range.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

class AgentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ConfigureAgentLog(temp_tree.Tree(), "/usr/local/bin/setup").has_value());
    // The start is recorded as 07:08:09 and 90 seconds later it is 07:09:39, so a record that
    // mixed up execution_start and time would not match.
    clock->Sleep(std::chrono::seconds(90));  // records are made after the start
  }
  void TearDown() override {
    // The logger outlives the fixture; with its output left alone, later tests would go on writing
    // to this test's log file.
    AgentLogger().SetOutput(std::make_shared<StderrWriter>());
    AgentLogger().SetFormatter(std::make_shared<TextFormatter>());
  }
  std::string LogPath() const { return temp_tree.Tree().LogDir() + "setup.log"; }
  std::string LogFile() const { return ReadFile(LogPath()); }

  // Members are built before SetUp and destroyed after TearDown, so zone, clock and tree are in
  // place for as long as the log uses them.
  testing::ScopedTimeZone tz{"America/New_York"};  // records must show UTC regardless
  ScopedFakeClock clock;                           // 2024-05-06T07:08:09Z
  testing::TempAgentTree temp_tree;
};

TEST_F(AgentLogTest, RecordsAreByteExactInTheFileAndOnStandardOutput) {
  ConsoleCapture console;
  Log(4, "New machine state: <&> \xff", "orvexagent-core", kState);
  StartErrorReporting("LOCAL", [] { FAIL() << "no error reporting in LOCAL builds"; });
  // An empty message and an empty state must still give a full record, with the four state fields
  // written out.
  Log(3, "", "m", AgentState{});
  console.Stop();

  // The record's keys are in alphabetical order, but agent_state keeps its own order. The UUID
  // differs from one configuration to the next, so it is spliced in; the "Sentry disabled" record
  // carries no agent or execution fields.
  const std::string expected =
      R"({"agent_module":"orvexagent-core",)"
      R"("agent_state":{"MachineID":"4f1c","Enabled":true,"Name":"host \"one\"","UpdateChannel":"quality"},)"
      R"("agent_version":"1.15.6-quality.1","execution_start":"2024-05-06T07:08:09Z",)"
      R"("execution_uuid":")" +
      ExecutionUUID() +
      R"(","level":"info","msg":"New machine state: \u003c\u0026\u003e \ufffd","time":"2024-05-06T07:09:39Z"})"
      "\n"
      R"({"level":"info","msg":"Sentry disabled","time":"2024-05-06T07:09:39Z"})"
      "\n"
      R"({"agent_module":"m","agent_state":{"MachineID":"","Enabled":false,"Name":"","UpdateChannel":""},)"
      R"("agent_version":"1.15.6-quality.1","execution_start":"2024-05-06T07:08:09Z",)"
      R"("execution_uuid":")" +
      ExecutionUUID() +
      R"(","level":"warning","msg":"","time":"2024-05-06T07:09:39Z"})"
      "\n";
  EXPECT_EQ(LogFile(), expected);
  EXPECT_EQ(console.Stdout(), expected);
  EXPECT_EQ(console.Stderr(), "");
}

TEST_F(AgentLogTest, LevelsDecideWhatIsWrittenAndWhenToPanic) {
  // Level 0 writes an error record and also throws; 2, 3 and 4 just write. Level 1 and the listed
  // values from 5 up leave no trace.
  const struct {
    uint32_t level;
    const char* written;  // the record's level name, or nullptr
  } cases[] = {{0, "error"}, {1, nullptr}, {2, "error"}, {3, "warning"}, {4, "info"},
               {5, nullptr}, {6, nullptr}, {7, nullptr}, {100, nullptr}, {UINT32_MAX, nullptr}};
  for (const auto& c : cases) {
    // The file grows from case to case, so its size before the call marks where this case's text
    // begins.
    const size_t before = LogFile().size();
    ConsoleCapture console;
    bool panicked = false;
    try {
      Log(c.level, "step failed: x", "orvexagent-core", kState);
    } catch (const SafetyPanic& panic) {
      panicked = true;
      // The message follows the prefix's colon without a space.
      EXPECT_STREQ(panic.what(), "Safety panic Bravon:step failed: x");
    }
    console.Stop();
    EXPECT_EQ(panicked, c.level == 0) << c.level;
    const std::string added = LogFile().substr(before);
    if (c.written == nullptr) {
      EXPECT_EQ(added, "") << c.level;
    } else {
      EXPECT_NE(added.find(std::string(R"("level":")") + c.written + R"(","msg":"step failed: x")"),
                std::string::npos)
          << c.level << ": " << added;
      // One line feed means one record: the throw at level 0 must not log the failure a second
      // time.
      EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << c.level;
    }
  }
}

TEST_F(AgentLogTest, TraceRecordsAreDroppedWithoutOpeningTheLogFile) {
  ConsoleCapture console;
  LogMessage("LoadState starting");
  TimeTrack(clock->Now(), "LoadState");
  console.Stop();
  // SetUp has already configured the log, so this also shows that configuring alone creates no
  // file.
  EXPECT_FALSE(fs::exists(LogPath()));
  EXPECT_EQ(console.Stdout() + console.Stderr(), "");

  AgentLogger().SetLevel(Level::kTrace);
  const WallTime start = clock->Now();
  // 07:09:39 plus 2 min 3.25 s is 07:11:42.25. The record's time drops the fraction, whereas the
  // measured duration keeps it as 2m3.25s.
  clock->Sleep(std::chrono::minutes(2) + std::chrono::milliseconds(3250));
  LogMessage("LoadState starting");
  TimeTrack(start, "LoadState");
  // TearDown does not reset the level, so without this line later tests would write trace records.
  AgentLogger().SetLevel(Level::kInfo);
  EXPECT_EQ(LogFile(),
            "{\"level\":\"trace\",\"msg\":\"LoadState starting\",\"time\":\"2024-05-06T07:11:42Z\"}\n"
            "{\"level\":\"trace\",\"msg\":\"LoadState took 2m3.25s\",\"time\":\"2024-05-06T07:11:42Z\"}\n");
}

TEST_F(AgentLogTest, ErrorReportingStartsUnlessTheEnvironmentIsExactlyLocal) {
  // Static storage lets the lambda count without a capture.
  static int sentry_starts;
  for (const char* environment : {"QUALITY", "local", "Local", "LOCAL ", " LOCAL", "LOCALS", ""}) {
    sentry_starts = 0;
    StartErrorReporting(environment, [] { ++sentry_starts; });
    EXPECT_EQ(sentry_starts, 1) << '"' << environment << '"';
  }
  // Starting the reporter writes no record, unlike the LOCAL case, which logs "Sentry disabled".
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST(AgentLogStartupTest, NamesTheLogFileAfterTheProgram) {
  // Trailing slashes are dropped before the last path part is taken. An empty path counts as "."
  // and a path of slashes alone as "/", which gives the odd names "..log" and "/.log".
  const struct {
    const char* program;
    const char* file;
  } cases[] = {{"/usr/local/bin/setup", "setup.log"},
               {"./x.bin", "x.bin.log"},
               {"orvexagent-setup", "orvexagent-setup.log"},
               {"/opt/tools/setup/", "setup.log"},
               {"dir//", "dir.log"},
               {"", "..log"},
               {"/", "/.log"},
               {"///", "/.log"}};
  for (const auto& c : cases) EXPECT_EQ(LogFileName(c.program), c.file) << c.program;
  char program[] = "/usr/bin/tool";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(ProgramPath(1, argv), "/usr/bin/tool");
  // argv + 1 points at the closing null pointer, so this is a start without a program name, which
  // gets the fixed fallback.
  EXPECT_EQ(ProgramPath(0, argv + 1), "orvexagent-setup");
}

TEST(AgentLogStartupTest, EachStartHasItsOwnUuidAndAPrivateLogDirectory) {
  ScopedFakeClock clock;
  TempDir dir;
  // A umask of 0 masks nothing, so the 0755 checked below must come from the code itself. The old
  // value is put back before the first ASSERT, which could leave the test early.
  const mode_t old_umask = ::umask(0);
  const auto configured = ConfigureAgentLog(AgentTree(dir / "opt", ::getuid()), "./x.bin");
  ::umask(old_umask);
  ASSERT_TRUE(configured.has_value()) << configured.error().Text();
  const std::string first = ExecutionUUID();
  EXPECT_EQ(ExecutionStart(), clock->Now());
  // Never group or other writable, whatever the umask: the agent tree holds root's programs.
  EXPECT_EQ(fs::status(dir / "opt").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "opt/log").permissions(), fs::perms(0755));

  // The backup name keeps the program's full name.
  testing::WriteFile(dir / "opt/log/x.bin.log", std::string(1'048'576, 'o'));
  ConsoleCapture console;
  // The file already holds 1,048,576 bytes (1 MiB), so this record makes the logger move it to a
  // backup first.
  Log(4, "after rotation", "m", {});
  console.Stop();
  // The backup may or may not be compressed by now, so either name passes.
  EXPECT_TRUE(fs::exists(dir / "opt/log/x.bin-2024-05-06T07-08-09.000.log") ||
              fs::exists(dir / "opt/log/x.bin-2024-05-06T07-08-09.000.log.gz"));

  // Configuring again stands for a second start and must replace the UUID saved in `first`.
  ASSERT_TRUE(ConfigureAgentLog(AgentTree(dir / "opt/", ::getuid()), "./x.bin").has_value());
  EXPECT_TRUE(IsVersion4Uuid(first)) << first;
  EXPECT_TRUE(IsVersion4Uuid(ExecutionUUID())) << ExecutionUUID();
  EXPECT_NE(ExecutionUUID(), first);

  // A plain file where the tree's root directory belongs makes the set-up fail.
  testing::WriteFile(dir / "file", "");
  const auto failed = ConfigureAgentLog(AgentTree(dir / "file", ::getuid()), "./x.bin");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "mkdir " + (dir / "file") + ": not a directory");
  AgentLogger().SetOutput(std::make_shared<StderrWriter>());
  AgentLogger().SetFormatter(std::make_shared<TextFormatter>());
}

}  // namespace
}  // namespace orvex
