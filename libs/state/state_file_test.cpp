#include "libs/state/state_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/test_util.h"
#include "libs/tree/tree_test_util.h"

namespace orvex {
namespace {

using testing::ReadFile;
using testing::TempAgentTree;
using testing::WriteFile;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StateFileTest, CommitThenLoadGivesTheSameRecord) {
  const TempAgentTree t;
  const AgentTree& tree = t.Tree();
  ::umask(022);
  ASSERT_TRUE(CreatePaths(tree).has_value());
  const AgentState state{std::string(64, 'a'), false, "web&01 \"x\"\n\u2028", "quality"};
  ASSERT_TRUE(CommitState(tree, state).has_value());
  EXPECT_EQ(ReadFile(tree.StateFile()), StateToJson(state));
  EXPECT_NE(ReadFile(tree.StateFile()).find("web\\u002601"), std::string::npos);
  auto loaded = LoadState(tree);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(*loaded, state);

  // A second commit replaces the content whole and leaves no temporary file behind.
  ASSERT_TRUE(CommitState(tree, AgentState{"m", true, "n", "q"}).has_value());
  EXPECT_EQ(ReadFile(tree.StateFile()), R"({"MachineID":"m","Enabled":true,"Name":"n","UpdateChannel":"q"})");
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(tree.EtcDir().c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(dir);
  }
  EXPECT_EQ(names, std::vector<std::string>{".machine_state"});
}

TEST(StateFileTest, LoadFailuresGiveTheEmptyStateAndTheSystemText) {
  const TempAgentTree t;
  const AgentTree& tree = t.Tree();
  const std::string state_file = tree.StateFile();
  auto missing = LoadState(tree);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + state_file + ": no such file or directory");

  ASSERT_TRUE(CreatePaths(tree).has_value());
  ASSERT_EQ(::mkdir(state_file.c_str(), 0755), 0);
  auto directory = LoadState(tree);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "refusing " + state_file + ": it is a directory");
  ASSERT_EQ(::rmdir(state_file.c_str()), 0);

  WriteFile(state_file, R"({"Enabled":"true","MachineID":"m"})");
  EXPECT_FALSE(LoadState(tree).has_value());
  WriteFile(state_file, "");
  EXPECT_FALSE(LoadState(tree).has_value());
  WriteFile(state_file, "null");
  auto null_state = LoadState(tree);
  ASSERT_TRUE(null_state.has_value());
  EXPECT_EQ(*null_state, AgentState{});
  WriteFile(state_file, R"({"machineid":"m","enabled":true,"name":"n","updatechannel":"q","extra":1})");
  auto folded = LoadState(tree);
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(*folded, (AgentState{"m", true, "n", "q"}));
}

TEST(StateFileTest, NewFileModeFollowsUmaskButIsNeverGroupOrOtherWritable) {
  const struct {
    mode_t umask;
    unsigned want;
  } cases[] = {{022, 0755}, {000, 0755}, {077, 0700}, {027, 0750}};
  for (const auto& c : cases) {
    const TempAgentTree t;
    const AgentTree& tree = t.Tree();
    ::umask(c.umask);
    ASSERT_TRUE(CreatePaths(tree).has_value());
    EXPECT_EQ(ModeOf(tree.EtcDir()), c.want) << "umask " << c.umask;
    EXPECT_EQ(ModeOf(tree.BinDir()), c.want) << "umask " << c.umask;
    ASSERT_TRUE(CommitState(tree, AgentState{"m", false, "n", "q"}).has_value());
    EXPECT_EQ(ModeOf(tree.StateFile()), c.want) << "umask " << c.umask;
  }
  ::umask(022);
}

// Another user's state is not an enrolment: it reads as none, and the state written over it
// keeps its permission bits but is the writer's, so that user cannot rewrite it afterwards.
TEST(StateFileTest, AnotherUsersStateIsNoneAndTheRewriteIsTheWriters) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a state file of another user";
  for (const mode_t umask : {mode_t{022}, mode_t{000}}) {
    const TempAgentTree t;
    const AgentTree& tree = t.Tree();
    const std::string state_file = tree.StateFile();
    ::umask(umask);
    ASSERT_TRUE(CreatePaths(tree).has_value());
    WriteFile(state_file, R"({"MachineID":"planted"})");
    ASSERT_EQ(::chmod(state_file.c_str(), 0604), 0);
    ASSERT_EQ(::chown(state_file.c_str(), 1234, 5678), 0);
    const auto planted = LoadState(tree);
    ASSERT_FALSE(planted.has_value());
    EXPECT_EQ(planted.error().Text(), "refusing " + state_file + ": it is owned by uid 1234, not root");
    ASSERT_TRUE(CommitState(tree, AgentState{"m", true, "n", "q"}).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(state_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(LoadState(tree).value_or(AgentState{}), (AgentState{"m", true, "n", "q"}));
  }
  ::umask(022);
}

TEST(StateFileTest, CommitFailureLeavesNoFileAndReportsTheSystemText) {
  const TempAgentTree t;
  const AgentTree& tree = t.Tree();
  auto failed = CommitState(tree, AgentState{"m", false, "n", "q"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "open " + tree.StateFile() + ": no such file or directory");
  EXPECT_FALSE(PathExists(tree.StateFile()));
}

TEST(StateFileTest, CreatePathsKeepsExistingDirectoriesAndRefusesFiles) {
  {
    const TempAgentTree t;
    const std::string& root = t.Tree().Root();
    ::umask(0);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/etc").c_str(), 0710), 0);
    ASSERT_TRUE(CreatePaths(t.Tree()).has_value());
    EXPECT_EQ(ModeOf(root + "/etc"), 0710u);
    EXPECT_EQ(ModeOf(root + "/bin"), 0755u);
    ASSERT_TRUE(CreatePaths(t.Tree()).has_value());
    ::umask(022);
  }
  {
    const TempAgentTree t;
    const std::string& root = t.Tree().Root();
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    WriteFile(root + "/etc", "");
    auto failed = CreatePaths(t.Tree());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), "mkdir " + root + "/etc: not a directory");
    EXPECT_FALSE(PathExists(root + "/bin"));
  }
}

// A link at the state file's name could name any file of the machine: it is not read, and
// a commit replaces the link itself, taking neither owner nor mode from its target. A rewritten
// state file is never writable by group or others.
TEST(StateFileTest, AStateFileLinkIsNeitherReadNorWrittenThrough) {
  const TempAgentTree t;
  const AgentTree& tree = t.Tree();
  const std::string state_file = tree.StateFile();
  ::umask(022);
  ASSERT_TRUE(CreatePaths(tree).has_value());
  const std::string target = t.Dir() / "elsewhere";
  WriteFile(target, R"({"MachineID":"elsewhere","Enabled":true,"Name":"x","UpdateChannel":"q"})");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // Root can also give the target to another user, whose ownership must not be taken either.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
  }
  ASSERT_EQ(::symlink(target.c_str(), state_file.c_str()), 0);

  auto loaded = LoadState(tree);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Text(), "refusing " + state_file + ": it is a symbolic link");

  ASSERT_TRUE(CommitState(tree, AgentState{"m", false, "n", "q"}).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(state_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(ReadFile(target), R"({"MachineID":"elsewhere","Enabled":true,"Name":"x","UpdateChannel":"q"})");
  EXPECT_EQ(ModeOf(target), 0640u);

  ASSERT_EQ(::chmod(state_file.c_str(), 0666), 0);
  ASSERT_TRUE(CommitState(tree, AgentState{"m", true, "n", "q"}).has_value());
  EXPECT_EQ(ModeOf(state_file), 0644u);
}

// The updater's service promotes orvexagent-updater.bin.new and runs it as root. One that
// anyone but the tree's owner (root) could have written (in a bin/ open to others, or itself
// not the owner's or open) is removed; one the updater staged in a closed bin/ stays. A bin/
// that is a link or another user's is refused, and nothing in it is touched.
struct StagedUpdaterCase {
  const char* name;
  unsigned bin_mode;
  bool bin_of_another_user;
  unsigned staged_mode;
  bool staged_of_another_user;
  bool link;
  bool kept;
  const char* error;  // after "refusing <bin>"; nullptr: none
};

// The same rules hold for the enrolment's CreatePaths and for the start-up's repair of an
// existing bin/, which every mode runs.
using PrepareBin = Status (*)(const AgentTree&);
constexpr std::pair<const char*, PrepareBin> kBinPreparations[] = {
    {"CreatePaths", CreatePaths}, {"RepairUpdaterDirectory", RepairUpdaterDirectory}};

void CheckStagedUpdaterCase(const StagedUpdaterCase& c, const char* through, PrepareBin prepare) {
  SCOPED_TRACE(std::string(c.name) + ", through " + through);
  constexpr uid_t kAnotherUser = 1234;
  const TempAgentTree t;
  const AgentTree& tree = t.Tree();
  const std::string bin = tree.BinDir();
  const std::string staged = tree.StagedUpdaterPath();
  // Files and directories are the tree owner's unless given to another user (their group too).
  const auto give = [&tree](const std::string& path, bool to_another) {
    return to_another ? ::chown(path.c_str(), kAnotherUser, kAnotherUser)
                      : ::chown(path.c_str(), tree.Owner(), static_cast<gid_t>(-1));
  };
  ::umask(022);
  ASSERT_EQ(::mkdir(tree.Root().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(bin.c_str(), c.bin_mode), 0);
  ASSERT_EQ(::chmod(bin.c_str(), c.bin_mode), 0);
  const std::string file = c.link ? t.Dir() / "staged-elsewhere" : staged;
  WriteFile(file, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(file.c_str(), c.staged_mode), 0);
  ASSERT_EQ(give(file, c.staged_of_another_user), 0);
  if (c.link) {
    ASSERT_EQ(::symlink(file.c_str(), staged.c_str()), 0);
  }
  ASSERT_EQ(give(bin, c.bin_of_another_user), 0);

  // The health check's read-only look judges as the repair does, and leaves everything as it is.
  auto seen = InspectUpdaterDirectory(tree);
  if (c.error != nullptr) {
    ASSERT_FALSE(seen.has_value());
    EXPECT_EQ(seen.error().Text(), "refusing " + tree.Root() + "/bin" + c.error);
  } else {
    ASSERT_TRUE(seen.has_value()) << seen.error().Text();
    EXPECT_EQ(std::find(seen->removed.begin(), seen->removed.end(), staged) == seen->removed.end(), c.kept);
  }
  struct stat unchanged {};
  EXPECT_EQ(ModeOf(bin), c.bin_mode);
  EXPECT_EQ(::lstat(staged.c_str(), &unchanged), 0);

  auto created = prepare(tree);
  if (c.error != nullptr) {
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().Text(), "refusing " + tree.Root() + "/bin" + c.error);
    EXPECT_EQ(ModeOf(bin), c.bin_mode);
  } else {
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    EXPECT_EQ(ModeOf(bin), 0755u);
  }
  struct stat st {};
  EXPECT_EQ(::lstat(staged.c_str(), &st) == 0, c.kept);
  if (c.link) {
    EXPECT_EQ(ReadFile(file), "#!/bin/sh\n");
  }
}

TEST(StateFileTest, CreatePathsDropsAStagedUpdaterOthersCouldHaveWritten) {
  const StagedUpdaterCase cases[] = {
      {"closed bin, the owner's file", 0755, false, 0700, false, false, true, nullptr},
      {"bin open to others", 0777, false, 0700, false, false, false, nullptr},
      {"bin open to its group", 0775, false, 0700, false, false, false, nullptr},
      {"file open to others", 0755, false, 0666, false, false, false, nullptr},
      {"a link", 0755, false, 0700, false, true, false, nullptr},
  };
  for (const auto& c : cases) {
    for (const auto& [through, prepare] : kBinPreparations) CheckStagedUpdaterCase(c, through, prepare);
  }
}

TEST(StateFileTest, CreatePathsDropsAStagedUpdaterOfAnotherUserOrRefusesTheirBin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files and directories of another user";
  const StagedUpdaterCase cases[] = {
      {"file of another user", 0755, false, 0700, true, false, false, nullptr},
      {"bin of another user", 0777, true, 0700, true, false, true,
       ": it is owned by uid 1234 (the agent's directories must be real directories owned by root)"},
  };
  for (const auto& c : cases) {
    for (const auto& [through, prepare] : kBinPreparations) CheckStagedUpdaterCase(c, through, prepare);
  }
}

// The start-up repairs a bin/ that is there and leaves a missing one for the enrolment to make.
TEST(StateFileTest, RepairUpdaterDirectoryMakesNoBin) {
  const TempAgentTree t;
  ASSERT_EQ(::mkdir(t.Tree().Root().c_str(), 0755), 0);
  ASSERT_TRUE(RepairUpdaterDirectory(t.Tree()));
  struct stat st {};
  EXPECT_NE(::lstat(t.Tree().BinDir().c_str(), &st), 0);
}

TEST(PathExistsTest, TrueOnlyWhenTheStatusCanBeRead) {
  const testing::TempDir d;
  const std::string closed = d / "closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  WriteFile(closed + "/file", "x");
  ASSERT_EQ(::symlink((d / "nowhere").c_str(), (d / "broken").c_str()), 0);
  ASSERT_EQ(::symlink((closed + "/file").c_str(), (d / "link").c_str()), 0);
  EXPECT_TRUE(PathExists(closed + "/file"));
  EXPECT_TRUE(PathExists(d / "link"));
  EXPECT_TRUE(PathExists(closed));
  EXPECT_FALSE(PathExists(d / "missing"));
  EXPECT_FALSE(PathExists(d / "broken"));
  EXPECT_FALSE(PathExists(closed + "/file/below"));
  EXPECT_FALSE(PathExists(""));

  // A directory the process may not search hides what is below it. Root may search any, so
  // then the check runs as another user.
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  ASSERT_EQ(::chmod(d.Path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(!PathExists(closed + "/file") && PathExists(closed) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
}

}  // namespace
}  // namespace orvex
