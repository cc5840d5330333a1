/*
 * Runs Uninstall over a temporary directory instead of the real machine and checks the systemctl
 * command lines, the files left behind, and the text, JSON and exit status made from the result.
 * Machine supplies the paths and a recording systemctl that fails each call, which shows that the
 * removal does not depend on systemd's answer. The first test goes through a full removal and then
 * a second run on the emptied machine. The second builds its results by hand and compares both
 * output forms without touching the disk. Uninstall leaves installer_path unset, so the tests fill
 * it in before they ask for text.
 */
#include "handlers/uninstall/uninstall_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libs/base/test_util.h"
#include "libs/state/agent_state.h"

namespace orvex {
namespace {

using ::orvex::testing::Exists;
using ::orvex::testing::ReadFile;
using ::orvex::testing::TempDir;
using ::orvex::testing::WriteFile;
using ::testing::ElementsAre;

namespace fs = std::filesystem;

// Parentheses are needed: with braces the initializer-list constructor would be chosen and give a
// string of two characters.
const std::string kMachineId(64, 'a');

// A machine in a temporary directory: two unit directories, the wants directory and two trees.
struct Machine {
  Machine()
      : paths{.unit_dirs = {dir / "lib-units", dir / "etc-units"},
              .wants_dir = dir / "etc-units/timers.target.wants",
              .trees = {dir / "opt/orvexagent", dir / "Applications/orvexagent"},
              .agent_tree = AgentTree(dir / "opt/orvexagent", ::getuid())} {
    // Makes etc-units as well, as the parent of the wants directory. The two agent trees are left
    // out, so that each test decides which of them exist.
    fs::create_directories(paths.wants_dir);
    fs::create_directories(dir / "lib-units");
    fs::create_directories(dir / "opt");
  }
  // May be called again on the same machine: calls keeps growing until the test clears it. The
  // empty options name no file to keep.
  UninstallResult Run() {
    return Uninstall(paths,
                     [this](const std::vector<std::string>& argv) -> Status {
                       calls.push_back(argv);
                       return Fail("exit status 5");  // as for units systemd does not know: never stops it
                     },
                     {});
  }
  // Must stay declared before paths, whose initialiser reads it: members are constructed in the
  // order of declaration.
  TempDir dir;
  UninstallPaths paths;
  std::vector<std::vector<std::string>> calls;
};

// The timer's file lies in both unit directories, the service's in only one; the absent file must
// give neither a "removed" line nor a problem. The expected order follows the loops of Uninstall:
// directory by directory with the service before the timer, then the link, then the trees.
TEST(UninstallTest, RemovesUnitsLinkAndTreesInOrderAndNamesTheStoredMachine) {
  Machine m;
  const std::string& opt = m.paths.trees[0];
  fs::create_directories(opt + "/etc");
  fs::create_directories(opt + "/bin");
  fs::create_directories(m.paths.trees[1] + "/log");
  // The identifier in the backend note can only come from this file, which lies in a tree that is
  // deleted: the note proves that the state is read before the removal.
  WriteFile(m.paths.agent_tree.StateFile(), StateToJson({kMachineId, true, "web01", "quality"}));
  ::chmod(m.paths.agent_tree.StateFile().c_str(), 0600);
  WriteFile(m.dir / "lib-units/orvex-agent-updater.service", "[Service]\n");
  WriteFile(m.dir / "lib-units/orvex-agent-updater.timer", "[Timer]\n");
  WriteFile(m.dir / "etc-units/orvex-agent-updater.timer", "[Timer]\n");
  // Two neighbours that must survive: another unit, and below it a name that merely begins with
  // the service's file name, which a match by prefix would take.
  WriteFile(m.dir / "etc-units/other.service", "[Service]\n");
  WriteFile(m.dir / "lib-units/orvex-agent-updater.service.d", "not ours by name");
  // Dangling: the timer's file had gone before.
  fs::create_symlink(m.dir / "gone/orvex-agent-updater.timer",
                     m.paths.wants_dir + "/orvex-agent-updater.timer");

  UninstallResult result = m.Run();
  result.installer_path = "/root/orvexagent-setup";

  using Argv = std::vector<std::string>;
  // All five calls are expected although each one returned an error.
  EXPECT_THAT(m.calls, ElementsAre(Argv{"systemctl", "stop", "orvex-agent-updater.timer"},
                                   Argv{"systemctl", "stop", "orvex-agent-updater.service"},
                                   Argv{"systemctl", "disable", "orvex-agent-updater.timer"},
                                   Argv{"systemctl", "disable", "orvex-agent-updater.service"},
                                   Argv{"systemctl", "daemon-reload"}));
  // The last line is "removed" because failed systemctl calls are not recorded as problems; only
  // entries that could not be removed are.
  EXPECT_EQ(UninstallText(result),
            "removed " + m.dir / "lib-units/orvex-agent-updater.service\n" + "removed " +
                m.dir / "lib-units/orvex-agent-updater.timer\n" + "removed " +
                m.dir / "etc-units/orvex-agent-updater.timer\n" + "removed " + m.paths.wants_dir +
                "/orvex-agent-updater.timer\n" + "removed " + opt + "\nremoved " + m.paths.trees[1] +
                "\nkept /root/orvexagent-setup: the installer file is not removed (it may be "
                "the running program)\n"
                "the backend is not told: retire machine " +
                kMachineId + " there\nremoved\n");
  EXPECT_EQ(UninstallExitStatus(result), 0);
  EXPECT_EQ(ReadFile(m.dir / "etc-units/other.service"), "[Service]\n");
  EXPECT_TRUE(Exists(m.dir / "lib-units/orvex-agent-updater.service.d"));
  EXPECT_FALSE(Exists(opt));

  // Everything gone: a second run finds nothing and cannot name the machine.
  m.calls.clear();
  UninstallResult again = m.Run();
  again.installer_path = "/root/orvexagent-setup";
  // Uninstall does not look for the units first, so the same five calls are made on a machine that
  // has none.
  EXPECT_EQ(m.calls.size(), 5u);
  EXPECT_EQ(UninstallText(again),
            "kept /root/orvexagent-setup: the installer file is not removed (it may be the running program)\n"
            "the backend is not told: retire this machine there\nnot installed\n");
  EXPECT_EQ(UninstallExitStatus(again), 0);
}

// The JSON status and the last text line are given separately because they differ: "not-installed"
// against "not installed", and an incomplete removal ends the text with its last problem instead
// of a status word.
TEST(UninstallTest, JsonAndTextSayTheSameForEachOutcome) {
  struct Case {
    std::string name;
    UninstallResult result;
    std::string status;
    std::string last_line;
    int exit_status;
  };
  const auto result = [](std::vector<std::string> removed, std::vector<RemovalProblem> problems,
                         std::optional<std::string> machine_id) {
    UninstallResult r;
    r.removed = std::move(removed);
    r.problems = std::move(problems);
    r.machine_id = std::move(machine_id);
    r.installer_path = "/tmp/setup";
    return r;
  };
  // The third case has a removed path as well as problems, and the problems decide: status
  // "incomplete", exit status 5. One of its paths holds an escape character and a line feed, which
  // the text must show in visible form and the JSON must give back unchanged after parsing.
  const std::vector<Case> cases = {
      {"removed", result({"/opt/orvexagent"}, {}, kMachineId), "removed", "removed", 0},
      {"not installed", result({}, {}, std::nullopt), "not-installed", "not installed", 0},
      {"incomplete",
       result({"/etc/systemd/system/orvex-agent-updater.timer"},
              {{"/opt/orvexagent/log/mnt", "it is a mount point (another file system is not entered)"},
               {"/opt/orvexagent/etc/\x1b[2Jx\n", "operation not permitted"}},
              std::nullopt),
       "incomplete", "removal incomplete: /opt/orvexagent/etc/\\x1b[2Jx\\n: operation not permitted", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = UninstallText(c.result);
    const std::string json_text = UninstallJson(c.result);
    ASSERT_TRUE(json_text.ends_with("}\n"));
    // With a line feed inside one of the paths, this holds only if the JSON string escapes it.
    ASSERT_EQ(json_text.find('\n'), json_text.size() - 1) << "one line";
    const nlohmann::json json = nlohmann::json::parse(json_text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_THAT(keys,
                ::testing::UnorderedElementsAre("status", "removed", "incomplete", "machine_id", "notes"));
    EXPECT_EQ(json["status"], c.status);
    EXPECT_EQ(json["removed"], nlohmann::json(c.result.removed));
    ASSERT_EQ(json["incomplete"].size(), c.result.problems.size());
    for (size_t i = 0; i < c.result.problems.size(); ++i) {
      EXPECT_EQ(json["incomplete"][i], nlohmann::json({{"path", c.result.problems[i].path},
                                                       {"reason", c.result.problems[i].reason}}));
      // Only the reason is looked for, since the text may show the path in another form than the
      // result holds.
      EXPECT_NE(text.find(": " + c.result.problems[i].reason + "\n"), std::string::npos);
    }
    // An unknown machine must be a JSON null, not an empty string or an absent key.
    EXPECT_EQ(json["machine_id"],
              c.result.machine_id ? nlohmann::json(*c.result.machine_id) : nlohmann::json());
    ASSERT_EQ(json["notes"].size(), 2u);
    // The notes are the text's lines, word for word.
    EXPECT_NE(text.find(json["notes"][0].get<std::string>() + "\n"), std::string::npos);
    // The JSON notes carry the raw installer path and identifier, the text their shown form; they
    // agree here because neither value has anything to escape.
    EXPECT_NE(text.find(json["notes"][1].get<std::string>() + "\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n" + c.last_line + "\n")) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(UninstallExitStatus(c.result), c.exit_status);
  }
}

}  // namespace
}  // namespace orvex
