#include "companions/companion_logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "companions/companion_log_config.h"
#include "libs/base/fake_clock.h"
#include "libs/base/test_util.h"
#include "libs/tree/tree_test_util.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;
using testing::ReadFile;
using testing::TempAgentTree;
using testing::TempDir;
using testing::WriteFile;

TEST(CompanionLogsTest, EachModuleLogsWithItsOwnFileLimitsAndTimeLayout) {
  const struct {
    CompanionLogConfig (*config)(const AgentTree& tree);
    const char* fixed_directory;  // in the real tree
    const char* file;
    fs::perms directory_mode;  // under umask 0: never group or other writable, in the tree or not
    int64_t max_size;
    size_t backups_kept;
    const char* time;  // 2024-05-06T07:08:09Z in Europe/Berlin
  } cases[] = {
      {KorvaneAgentLogConfig, "/opt/orvexagent/etc/Korvane-Agent/", "Korvane_Agent.txt", fs::perms(0755),
       5'242'880, 1, "Mon, 06 May 2024 09:08:09 CEST"},
      {NsclientLogConfig, "/opt/orvexagent/etc/nsclient/", "nsclient.log", fs::perms(0755), 1'048'576, 3,
       "2024-05-06T07:08:09Z"},
      {[](const AgentTree&) { return SystemMonitorLogConfig(); }, "/Applications/orvexagent/log/",
       "system-monitor.log", fs::perms(0755), 5'242'880, 1, "Mon, 06 May 2024 09:08:09 CEST"},
  };
  testing::ScopedTimeZone tz("Europe/Berlin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.config(AgentTree::Real()).directory, c.fixed_directory);
    ScopedFakeClock clock;
    const TempAgentTree t;
    CompanionLogConfig config = c.config(t.Tree());
    // A directory outside the tree does not move with it: one of the test's stands in for it.
    if (!config.directory.starts_with(t.Tree().Root() + "/")) config.directory = t.Dir() / "module/log/";
    const std::string dir = config.directory;
    const std::string path = dir + c.file;
    const std::string name = fs::path(path).stem().string(), ext = fs::path(path).extension().string();
    Logger logger;

    const mode_t old_umask = ::umask(0);
    const auto configured = ConfigureCompanionLogger(logger, config, t.Tree());
    ::umask(old_umask);
    ASSERT_TRUE(configured.has_value()) << configured.error().Text();
    EXPECT_EQ(fs::status(dir).permissions(), c.directory_mode);
    EXPECT_EQ(fs::status(fs::path(dir).parent_path().parent_path()).permissions(), c.directory_mode);
    EXPECT_FALSE(fs::exists(path)) << "the file is opened by the first record only";

    // A file one byte short of full takes no record: the first record rotates it, and the
    // older backups are thinned out to the module's count.
    WriteFile(path, std::string(static_cast<size_t>(c.max_size) - 1, 'o'));
    for (const char* stamp :
         {"2024-05-06T01-00-00.000", "2024-05-05T01-00-00.000", "2024-05-04T01-00-00.000"}) {
      WriteFile(dir + name + "-" + stamp + ext + ".gz", "");
    }
    ConsoleCapture console;
    logger.Write(Level::kInfo, "ready", {{"module", "\"x\""}});
    logger.Write(Level::kDebug, "dropped");
    console.Stop();
    const std::string line =
        std::string(R"({"level":"info","module":"x","msg":"ready","time":")") + c.time + "\"}\n";
    EXPECT_EQ(ReadFile(path), line);
    EXPECT_EQ(console.Stdout(), line);

    // Let the clean-up finish: it runs on the writer's worker, which ends with the logger.
    logger.SetOutput(std::make_shared<StderrWriter>());
    size_t backups = 0;
    for (const auto& entry : fs::directory_iterator(dir)) backups += entry.path() != path;
    EXPECT_EQ(backups, c.backups_kept);
    EXPECT_TRUE(fs::exists(dir + name + "-2024-05-06T07-08-09.000" + ext + ".gz"));
  }
}

TEST(CompanionLogsTest, ADirectoryThatCannotBeCreatedIsAnError) {
  const TempAgentTree t;
  const TempDir& root = t.Dir();
  WriteFile(root / "Applications", "");
  CompanionLogConfig config = SystemMonitorLogConfig();
  config.directory = root / "Applications/orvexagent/log/";
  Logger logger;
  const auto configured = ConfigureCompanionLogger(logger, config, t.Tree());
  ASSERT_FALSE(configured.has_value());
  EXPECT_EQ(configured.error().Text(), "mkdir " + (root / "Applications") + ": not a directory");
}

}  // namespace
}  // namespace orvex
