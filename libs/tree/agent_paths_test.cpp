#include "libs/tree/agent_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "libs/base/test_util.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The agent's directories must be root's, and the cases give files to other users: as anyone
// else these checks cannot be made.
constexpr char kNeedsRoot[] = "needs root: the agent's directories are root's, other users own files here";

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Every directory the installer creates, in the agent's tree or not, is closed to group and
// others whatever the umask; otherwise only the umask applies.
TEST(MakeDirectoriesTest, NewDirectoriesAreNeverGroupOrOtherWritable) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const struct {
    mode_t umask;
    unsigned mode;
    unsigned want;
  } cases[] = {{000, 0777, 0755}, {002, 0777, 0755}, {022, 0777, 0755}, {027, 0777, 0750}, {000, 0744, 0744}};
  for (const auto& c : cases) {
    TempDir dir;
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(MakeDirectories(dir / "a/b", c.mode));
    EXPECT_EQ(ModeOf(dir / "a"), c.want) << "umask " << c.umask;
    EXPECT_EQ(ModeOf(dir / "a/b"), c.want) << "umask " << c.umask;
    TempDir tree;
    ASSERT_TRUE(PrepareAgentDirectory(tree / "above/agent/etc/nsclient", tree / "above/agent"));
    for (const char* made : {"above", "above/agent", "above/agent/etc", "above/agent/etc/nsclient"}) {
      EXPECT_EQ(ModeOf(tree / made), c.umask == 027 ? 0750u : 0755u) << made << ", umask " << c.umask;
    }
  }
}

// A tree left by an earlier installation or made by someone else: what is not root's own is
// refused before anything is written into it, naming the directory; what is root's but open
// to group or others is closed.
TEST(PrepareAgentDirectoryTest, RefusesLinkedOrForeignDirectoriesAndClosesOpenOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const std::string rule = " (the agent's directories must be real directories owned by root)";
  const struct {
    const char* name;
    std::function<void(const TempDir&)> plant;
    std::string refused;  // the error after the directory's path; empty: accepted
    const char* refused_dir;
  } cases[] = {
      {"linked root", [](const TempDir& d) { fs::create_symlink(d / "elsewhere", d / "agent"); },
       ": it is a symbolic link", "agent"},
      {"linked etc",
       [](const TempDir& d) {
         fs::create_directory(d / "agent");
         fs::create_symlink(d / "elsewhere", d / "agent/etc");
       },
       ": it is a symbolic link", "agent/etc"},
      {"link to a root-owned directory",
       [](const TempDir& d) {
         fs::create_directory(d / "agent");
         fs::create_directory_symlink("/tmp", d / "agent/etc");
       },
       ": it is a symbolic link", "agent/etc"},
      {"foreign root",
       [](const TempDir& d) {
         fs::create_directory(d / "agent");
         ASSERT_EQ(::chown((d / "agent").c_str(), 1234, 0), 0);
       },
       ": it is owned by uid 1234", "agent"},
      {"foreign leaf",
       [](const TempDir& d) {
         fs::create_directories(d / "agent/etc/nsclient");
         ASSERT_EQ(::chown((d / "agent/etc/nsclient").c_str(), 1234, 1234), 0);
       },
       ": it is owned by uid 1234", "agent/etc/nsclient"},
      {"root's, group-owned by another",
       [](const TempDir& d) {
         fs::create_directories(d / "agent/etc");
         ASSERT_EQ(::chown((d / "agent/etc").c_str(), 0, 1234), 0);
       },
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    fs::create_directory(d / "elsewhere");
    ASSERT_EQ(::chmod((d / "elsewhere").c_str(), 0777), 0);
    c.plant(d);
    auto prepared = PrepareAgentDirectory(d / "agent/etc/nsclient/", d / "agent");
    if (c.refused.empty()) {
      ASSERT_TRUE(prepared) << prepared.error().Text();
      EXPECT_TRUE(fs::is_directory(d / "agent/etc/nsclient"));
      continue;
    }
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().Text(), "refusing " + (d / c.refused_dir) + c.refused + rule);
    EXPECT_TRUE(fs::is_empty(d / "elsewhere")) << "nothing is made through a link";
    EXPECT_EQ(ModeOf(d / "elsewhere"), 0777u) << "a link's target is never changed";
  }
}

TEST(PrepareAgentDirectoryTest, OpenDirectoriesAndTheirRootOwnedFilesLoseGroupAndOtherWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  TempDir d;
  ScopedUmask mask(0);
  fs::create_directories(d / "agent/etc");
  fs::create_directories(d / "agent/etc/unrelated");
  ASSERT_EQ(::chmod((d / "agent").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((d / "agent/etc").c_str(), 02775), 0);
  ASSERT_EQ(::chmod((d / "agent/etc/unrelated").c_str(), 0777), 0);
  WriteFile(d / "agent/etc/agent.pem", "certificate");
  ASSERT_EQ(::chmod((d / "agent/etc/agent.pem").c_str(), 0666), 0);
  WriteFile(d / "agent/etc/theirs", "a user's file");
  ASSERT_EQ(::chmod((d / "agent/etc/theirs").c_str(), 0666), 0);
  ASSERT_EQ(::chown((d / "agent/etc/theirs").c_str(), 1234, 1234), 0);
  WriteFile(d / "outside", "not in the tree");
  ASSERT_EQ(::chmod((d / "outside").c_str(), 0666), 0);
  fs::create_symlink(d / "outside", d / "agent/etc/link");
  ASSERT_EQ(::mkfifo((d / "agent/etc/pipe").c_str(), 0666), 0);

  auto prepared = PrepareAgentDirectory(d / "agent/etc", d / "agent");
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_TRUE(prepared->was_open);
  EXPECT_EQ(prepared->repaired_files, std::vector<std::string>{"agent.pem"});
  EXPECT_EQ(ModeOf(d / "agent"), 0755u);
  EXPECT_EQ(ModeOf(d / "agent/etc"), 02755u);
  EXPECT_EQ(ModeOf(d / "agent/etc/agent.pem"), 0644u);
  EXPECT_EQ(ReadFile(d / "agent/etc/agent.pem"), "certificate");
  EXPECT_EQ(ModeOf(d / "agent/etc/theirs"), 0666u) << "only root's files are changed";
  EXPECT_EQ(ModeOf(d / "outside"), 0666u) << "a link is never followed";
  EXPECT_EQ(ModeOf(d / "agent/etc/pipe"), 0666u) << "only regular files are opened";
  EXPECT_EQ(ModeOf(d / "agent/etc/unrelated"), 0777u) << "only the path's own directories are prepared";

  auto again = PrepareAgentDirectory(d / "agent/etc", d / "agent");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->was_open);
  EXPECT_TRUE(again->repaired_files.empty());
}

// Only root can repair root's tree: a run by another user (which the privilege check ends)
// changes nothing and is not stopped here, while another user's directory is still refused.
TEST(PrepareAgentDirectoryTest, AnotherUserRepairsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  TempDir d;
  ASSERT_EQ(::chmod(d.Path().c_str(), 0755), 0);
  fs::create_directories(d / "agent/etc");
  ASSERT_EQ(::chmod((d / "agent").c_str(), 0777), 0);
  WriteFile(d / "agent/etc/agent.pem", "certificate");
  ASSERT_EQ(::chmod((d / "agent/etc/agent.pem").c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(PrepareAgentDirectory(d / "agent/etc", d / "agent") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(ModeOf(d / "agent"), 0777u);
  EXPECT_EQ(ModeOf(d / "agent/etc/agent.pem"), 0666u);
}

TEST(PrepareAgentDirectoryTest, OutsideTheTreeOnlyCreates) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  TempDir d;
  fs::create_directory(d / "theirs");
  ASSERT_EQ(::chown((d / "theirs").c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod((d / "theirs").c_str(), 0777), 0);
  ASSERT_TRUE(PrepareAgentDirectory(d / "theirs/log", d / "agent"));
  EXPECT_EQ(ModeOf(d / "theirs"), 0777u);
  EXPECT_TRUE(fs::is_directory(d / "theirs/log"));
  WriteFile(d / "file", "");
  auto failed = PrepareAgentDirectory(d / "file/log", d / "agent");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "mkdir " + (d / "file") + ": not a directory");
  auto not_dir = PrepareAgentDirectory(d / "agent2/etc", d / "agent2");
  ASSERT_TRUE(not_dir);
  WriteFile(d / "agent2/bin", "");
  auto refused = PrepareAgentDirectory(d / "agent2/bin", d / "agent2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "mkdir " + (d / "agent2/bin") + ": not a directory");
}

}  // namespace
}  // namespace orvex
