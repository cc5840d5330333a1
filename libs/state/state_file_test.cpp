#include "libs/state/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/tree/agent_paths.h"

namespace orvex {
namespace {

// Runs `body` in a child process that sees a private, empty tmpfs on /opt, so the real
// /opt is never touched. The child's gtest failures are printed by the child; the parent
// sees them as a non-zero exit. Only root may make the namespace: others skip the case.
void InPrivateOpt(const std::function<void()>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs in a private mount namespace with its own /opt";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(99);
    }
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  ASSERT_NE(WEXITSTATUS(status), 99) << "could not set up a private /opt";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

const std::string kState(kStateFile);

TEST(StateFileTest, CommitThenLoadGivesTheSameRecord) {
  InPrivateOpt([] {
    ::umask(022);
    ASSERT_TRUE(CreatePaths().has_value());
    const AgentState state{std::string(64, 'a'), false, "web&01 \"x\"\n\u2028", "quality"};
    ASSERT_TRUE(CommitState(state).has_value());
    EXPECT_EQ(ReadFile(kState), StateToJson(state));
    EXPECT_NE(ReadFile(kState).find("web\\u002601"), std::string::npos);
    auto loaded = LoadState();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    EXPECT_EQ(*loaded, state);

    // A second commit replaces the content whole and leaves no temporary file behind.
    ASSERT_TRUE(CommitState(AgentState{"m", true, "n", "q"}).has_value());
    EXPECT_EQ(ReadFile(kState), R"({"MachineID":"m","Enabled":true,"Name":"n","UpdateChannel":"q"})");
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(std::string(kEtcDir).c_str())) {
      while (const dirent* e = ::readdir(dir)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      }
      ::closedir(dir);
    }
    EXPECT_EQ(names, std::vector<std::string>{".machine_state"});
  });
}

TEST(StateFileTest, LoadFailuresGiveTheEmptyStateAndTheSystemText) {
  InPrivateOpt([] {
    auto missing = LoadState();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "open /opt/orvexagent/etc/.machine_state: no such file or directory");

    ASSERT_TRUE(CreatePaths().has_value());
    ASSERT_EQ(::mkdir(kState.c_str(), 0755), 0);
    auto directory = LoadState();
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().Text(), "read /opt/orvexagent/etc/.machine_state: is a directory");
    ASSERT_EQ(::rmdir(kState.c_str()), 0);

    WriteFile(kState, R"({"Enabled":"true","MachineID":"m"})");
    EXPECT_FALSE(LoadState().has_value());
    WriteFile(kState, "");
    EXPECT_FALSE(LoadState().has_value());
    WriteFile(kState, "null");
    auto null_state = LoadState();
    ASSERT_TRUE(null_state.has_value());
    EXPECT_EQ(*null_state, AgentState{});
    WriteFile(kState, R"({"machineid":"m","enabled":true,"name":"n","updatechannel":"q","extra":1})");
    auto folded = LoadState();
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ(*folded, (AgentState{"m", true, "n", "q"}));
  });
}

TEST(StateFileTest, NewFileModeFollowsUmaskButIsNeverGroupOrOtherWritable) {
  const struct {
    mode_t umask;
    unsigned want;
  } cases[] = {{022, 0755}, {000, 0755}, {077, 0700}, {027, 0750}};
  for (const auto& c : cases) {
    InPrivateOpt([&] {
      ::umask(c.umask);
      ASSERT_TRUE(CreatePaths().has_value());
      EXPECT_EQ(ModeOf(std::string(kEtcDir)), c.want) << "umask " << c.umask;
      EXPECT_EQ(ModeOf(std::string(kBinDir)), c.want) << "umask " << c.umask;
      ASSERT_TRUE(CommitState(AgentState{"m", false, "n", "q"}).has_value());
      EXPECT_EQ(ModeOf(kState), c.want) << "umask " << c.umask;
    });
  }
}

TEST(StateFileTest, RewriteKeepsModeAndOwnerOfTheExistingFile) {
  for (const mode_t umask : {mode_t{022}, mode_t{000}}) {
    InPrivateOpt([&] {
      ::umask(umask);
      ASSERT_TRUE(CreatePaths().has_value());
      WriteFile(kState, "{}");
      ASSERT_EQ(::chmod(kState.c_str(), 0604), 0);
      ASSERT_EQ(::chown(kState.c_str(), 1234, 5678), 0);
      ASSERT_TRUE(CommitState(AgentState{"m", true, "n", "q"}).has_value());
      struct stat st {};
      ASSERT_EQ(::stat(kState.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0604u);
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
      EXPECT_EQ(LoadState().value_or(AgentState{}), (AgentState{"m", true, "n", "q"}));
    });
  }
}

TEST(StateFileTest, CommitFailureLeavesNoFileAndReportsTheSystemText) {
  InPrivateOpt([] {
    auto failed = CommitState(AgentState{"m", false, "n", "q"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), "open /opt/orvexagent/etc/.machine_state: no such file or directory");
    EXPECT_FALSE(PathExists(kState));
  });
}

TEST(StateFileTest, CreatePathsKeepsExistingDirectoriesAndRefusesFiles) {
  InPrivateOpt([] {
    ::umask(0);
    ASSERT_EQ(::mkdir("/opt/orvexagent", 0700), 0);
    ASSERT_EQ(::mkdir("/opt/orvexagent/etc", 0710), 0);
    ASSERT_TRUE(CreatePaths().has_value());
    EXPECT_EQ(ModeOf("/opt/orvexagent/etc"), 0710u);
    EXPECT_EQ(ModeOf("/opt/orvexagent/bin"), 0755u);
    ASSERT_TRUE(CreatePaths().has_value());
  });
  InPrivateOpt([] {
    ASSERT_EQ(::mkdir("/opt/orvexagent", 0755), 0);
    WriteFile("/opt/orvexagent/etc", "");
    auto failed = CreatePaths();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), "mkdir /opt/orvexagent/etc: not a directory");
    EXPECT_FALSE(PathExists("/opt/orvexagent/bin"));
  });
}

// A link at the state file's name could name any file of the machine: it is not read, and
// a commit replaces the link itself, taking neither owner nor mode from its target. A rewritten
// state file is never writable by group or others.
TEST(StateFileTest, AStateFileLinkIsNeitherReadNorWrittenThrough) {
  InPrivateOpt([] {
    ::umask(022);
    ASSERT_TRUE(CreatePaths().has_value());
    const std::string target = "/opt/elsewhere";
    WriteFile(target, R"({"MachineID":"elsewhere","Enabled":true,"Name":"x","UpdateChannel":"q"})");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::symlink(target.c_str(), kState.c_str()), 0);

    auto loaded = LoadState();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Text(), "open " + kState + ": too many levels of symbolic links");

    ASSERT_TRUE(CommitState(AgentState{"m", false, "n", "q"}).has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(kState.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ReadFile(target), R"({"MachineID":"elsewhere","Enabled":true,"Name":"x","UpdateChannel":"q"})");
    EXPECT_EQ(ModeOf(target), 0640u);

    ASSERT_EQ(::chmod(kState.c_str(), 0666), 0);
    ASSERT_TRUE(CommitState(AgentState{"m", true, "n", "q"}).has_value());
    EXPECT_EQ(ModeOf(kState), 0644u);
  });
}

// The updater's service promotes orvexagent-updater.bin.new and runs it as root. One that
// anyone but root could have written (in a bin/ open to others, or itself not root's or open)
// is removed; one the updater staged in a closed bin/ stays. A bin/ that is a link or another
// user's is refused, and nothing in it is touched.
TEST(StateFileTest, CreatePathsDropsAStagedUpdaterOthersCouldHaveWritten) {
  const std::string staged(kStagedUpdaterPath);
  const struct {
    const char* name;
    unsigned bin_mode;
    uid_t bin_owner;
    unsigned staged_mode;
    uid_t staged_owner;
    bool link;
    bool kept;
    const char* error;
  } cases[] = {
      {"closed bin, root's file", 0755, 0, 0700, 0, false, true, nullptr},
      {"bin open to others", 0777, 0, 0700, 0, false, false, nullptr},
      {"bin open to its group", 0775, 0, 0700, 0, false, false, nullptr},
      {"file open to others", 0755, 0, 0666, 0, false, false, nullptr},
      {"file of another user", 0755, 0, 0700, 1234, false, false, nullptr},
      {"a link", 0755, 0, 0700, 0, true, false, nullptr},
      {"bin of another user", 0777, 1234, 0700, 1234, false, true,
       "refusing /opt/orvexagent/bin: it is owned by uid 1234 (the agent's directories must be real "
       "directories owned by root)"},
  };
  for (const auto& c : cases) {
    InPrivateOpt([&] {
      SCOPED_TRACE(c.name);
      ::umask(022);
      ASSERT_EQ(::mkdir("/opt/orvexagent", 0755), 0);
      ASSERT_EQ(::mkdir(kBinDir.data(), c.bin_mode), 0);
      ASSERT_EQ(::chmod(kBinDir.data(), c.bin_mode), 0);
      ASSERT_EQ(::chown(kBinDir.data(), c.bin_owner, c.bin_owner), 0);
      const std::string file = c.link ? "/opt/staged-elsewhere" : staged;
      WriteFile(file, "#!/bin/sh\n");
      ASSERT_EQ(::chmod(file.c_str(), c.staged_mode), 0);
      ASSERT_EQ(::chown(file.c_str(), c.staged_owner, c.staged_owner), 0);
      if (c.link) {
        ASSERT_EQ(::symlink(file.c_str(), staged.c_str()), 0);
      }

      auto created = CreatePaths();
      if (c.error != nullptr) {
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().Text(), c.error);
        EXPECT_EQ(ModeOf(std::string(kBinDir)), c.bin_mode);
      } else {
        ASSERT_TRUE(created.has_value()) << created.error().Text();
        EXPECT_EQ(ModeOf(std::string(kBinDir)), 0755u);
      }
      struct stat st {};
      EXPECT_EQ(::lstat(staged.c_str(), &st) == 0, c.kept);
      if (c.link) {
        EXPECT_EQ(ReadFile(file), "#!/bin/sh\n");
      }
    });
  }
}

TEST(PathExistsTest, TrueOnlyWhenTheStatusCanBeRead) {
  InPrivateOpt([] {
    ASSERT_EQ(::mkdir("/opt/closed", 0700), 0);
    WriteFile("/opt/closed/file", "x");
    ASSERT_EQ(::symlink("/opt/nowhere", "/opt/broken"), 0);
    ASSERT_EQ(::symlink("/opt/closed/file", "/opt/link"), 0);
    EXPECT_TRUE(PathExists("/opt/closed/file"));
    EXPECT_TRUE(PathExists("/opt/link"));
    EXPECT_TRUE(PathExists("/opt/closed"));
    EXPECT_FALSE(PathExists("/opt/missing"));
    EXPECT_FALSE(PathExists("/opt/broken"));
    EXPECT_FALSE(PathExists("/opt/closed/file/below"));
    EXPECT_FALSE(PathExists(""));
    // A directory the process may not search hides what is below it.
    ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
    EXPECT_FALSE(PathExists("/opt/closed/file"));
    EXPECT_TRUE(PathExists("/opt/closed"));
  });
}

}  // namespace
}  // namespace orvex
