#include "libs/tree/agent_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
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

// The rule of the real tree: its directories are root's.
AgentTree RootsTree(const std::string& root) { return AgentTree(root, 0); }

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
    ASSERT_TRUE(PrepareAgentDirectory(tree / "above/agent/etc/nsclient",
                                      AgentTree(tree / "above/agent", ::getuid())));
    for (const char* made : {"above", "above/agent", "above/agent/etc", "above/agent/etc/nsclient"}) {
      EXPECT_EQ(ModeOf(tree / made), c.umask == 027 ? 0750u : 0755u) << made << ", umask " << c.umask;
    }
  }
}

// A tree left by an earlier installation or made by someone else: what is not root's own is
// refused before anything is written into it, naming the directory; what is root's but open
// to group or others is closed.
TEST(PrepareAgentDirectoryTest, RefusesLinkedOrForeignDirectoriesAndClosesOpenOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: directories of root and of another user";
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
      {"foreign leaf with a file in it",
       [](const TempDir& d) {
         fs::create_directories(d / "agent/etc/nsclient");
         WriteFile(d / "agent/etc/nsclient/theirs", "");
         ASSERT_EQ(::chown((d / "agent/etc/nsclient").c_str(), 1234, 1234), 0);
       },
       ": it is owned by uid 1234", "agent/etc/nsclient"},
      {"foreign, empty: removed and made again",
       [](const TempDir& d) {
         fs::create_directories(d / "agent/etc/nsclient");
         ASSERT_EQ(::chown((d / "agent/etc/nsclient").c_str(), 1234, 1234), 0);
       },
       "", ""},
      {"foreign link: removed",
       [](const TempDir& d) {
         fs::create_directories(d / "agent");
         fs::create_symlink(d / "elsewhere", d / "agent/etc");
         ASSERT_EQ(::lchown((d / "agent/etc").c_str(), 1234, 1234), 0);
       },
       "", ""},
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
    auto prepared = PrepareAgentDirectory(d / "agent/etc/nsclient/", RootsTree(d / "agent"));
    if (c.refused.empty()) {
      ASSERT_TRUE(prepared) << prepared.error().Text();
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(d / "agent/etc")));
      EXPECT_TRUE(fs::is_directory(d / "agent/etc/nsclient"));
      struct stat st {};
      ASSERT_EQ(::stat((d / "agent/etc/nsclient").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_TRUE(fs::is_empty(d / "elsewhere"));
      continue;
    }
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().Text(), "refusing " + (d / c.refused_dir) + c.refused + rule);
    EXPECT_TRUE(fs::is_empty(d / "elsewhere")) << "nothing is made through a link";
    EXPECT_EQ(ModeOf(d / "elsewhere"), 0777u) << "a link's target is never changed";
  }
}

// In an open directory anyone could have planted or rewritten what is in it: what root did
// not make, and any file the installer trusts that others could write, goes; root's other
// files are closed.
TEST(PrepareAgentDirectoryTest, OpenDirectoriesLoseWhatOthersCouldHavePlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of root and of another user";
  TempDir d;
  ScopedUmask mask(0);
  fs::create_directories(d / "agent/etc");
  fs::create_directories(d / "agent/etc/unrelated");
  ASSERT_EQ(::chmod((d / "agent").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((d / "agent/etc").c_str(), 02775), 0);
  ASSERT_EQ(::chmod((d / "agent/etc/unrelated").c_str(), 0777), 0);
  const auto file = [&d](const char* name, const char* content, mode_t mode, uid_t owner = 0) {
    WriteFile(d / name, content);
    ASSERT_EQ(::chmod((d / name).c_str(), mode), 0);
    ASSERT_EQ(::chown((d / name).c_str(), owner, owner), 0);
  };
  file("agent/etc/notes", "root's notes", 0666);
  file("agent/etc/agent.pem", "a certificate anyone could have written", 0666);
  file("agent/etc/agent.ca", "root's chain", 0644);
  file("agent/etc/theirs", "a user's file", 0666, 1234);
  file("agent/etc/.machine_state", "a user's state", 0644, 1234);
  fs::create_directory(d / "agent/etc/agent.csr");  // an empty directory where a file belongs
  fs::create_directory(d / "agent/etc/planted-dir");
  ASSERT_EQ(::chown((d / "agent/etc/planted-dir").c_str(), 1234, 1234), 0);
  ASSERT_EQ(::mkfifo((d / "agent/etc/agent.key").c_str(), 0600), 0);
  file("outside", "not in the tree", 0666);
  fs::create_symlink(d / "outside", d / "agent/etc/link");
  ASSERT_EQ(::link((d / "outside").c_str(), (d / "agent/etc/second-name").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "agent/etc/pipe").c_str(), 0666), 0);

  auto prepared = PrepareAgentDirectory(d / "agent/etc", RootsTree(d / "agent"));
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_TRUE(prepared->was_open);
  EXPECT_EQ(prepared->repaired_files, std::vector<std::string>{"notes"});
  std::vector<std::string> removed = prepared->removed_names;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".machine_state", "agent.csr", "agent.key", "agent.pem",
                                               "planted-dir", "second-name", "theirs"}));
  for (const char* gone :
       {".machine_state", "agent.csr", "agent.key", "agent.pem", "planted-dir", "second-name", "theirs"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / (std::string("agent/etc/") + gone)))) << gone;
  }
  EXPECT_EQ(ModeOf(d / "agent"), 0755u);
  EXPECT_EQ(ModeOf(d / "agent/etc"), 02755u);
  EXPECT_EQ(ModeOf(d / "agent/etc/notes"), 0644u);
  EXPECT_EQ(ReadFile(d / "agent/etc/notes"), "root's notes");
  EXPECT_EQ(ReadFile(d / "agent/etc/agent.ca"), "root's chain") << "a trusted file closed to others stays";
  EXPECT_EQ(ModeOf(d / "outside"), 0666u)
      << "neither a link nor a second name of a file elsewhere is changed";
  EXPECT_EQ(ReadFile(d / "outside"), "not in the tree");
  EXPECT_EQ(ModeOf(d / "agent/etc/pipe"), 0666u) << "only regular files are opened";
  EXPECT_EQ(ModeOf(d / "agent/etc/unrelated"), 0777u) << "only the path's own directories are prepared";

  auto again = PrepareAgentDirectory(d / "agent/etc", RootsTree(d / "agent"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->was_open);
  EXPECT_TRUE(again->repaired_files.empty());
  EXPECT_TRUE(again->removed_names.empty());
}

// Where removing could lose what is in it, a directory that should not be there stops the run,
// named; nothing else in the directory is touched.
TEST(PrepareAgentDirectoryTest, AFullDirectoryThatShouldNotBeThereIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a directory of another user";
  const struct {
    const char* name;
    uid_t owner;
    std::string refused;
  } cases[] = {
      {".machine_state", 0,
       ": it is a directory where the installer keeps a file (remove it, then run the installer again)"},
      {"theirs", 1234,
       ": it is owned by uid 1234 (the agent's directories must be real directories owned by root)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    fs::create_directories(d / (std::string("agent/etc/") + c.name));
    WriteFile(d / (std::string("agent/etc/") + c.name + "/kept"), "data");
    ASSERT_EQ(::chown((d / (std::string("agent/etc/") + c.name)).c_str(), c.owner, c.owner), 0);
    auto prepared = PrepareAgentDirectory(d / "agent/etc", RootsTree(d / "agent"));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().Text(), "refusing " + (d / (std::string("agent/etc/") + c.name)) + c.refused);
    EXPECT_EQ(ReadFile(d / (std::string("agent/etc/") + c.name + "/kept")), "data");
  }
}

// The directory that holds the tree (/opt) decides what the tree's name leads to: it must be
// root's, a link there only one that root alone could have made, and it is closed unless the
// sticky bit already keeps others from replacing root's entries.
TEST(PrepareAgentDirectoryTest, TheDirectoryHoldingTheTreeMustBeRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: directories and links of another user";
  const std::string rule = " (the directory that holds the agent's tree must be root's)";
  const struct {
    const char* name;
    std::function<void(const TempDir&)> plant;
    std::string refused;  // empty: accepted
    unsigned real_mode;   // of the directory "opt" leads to, afterwards
  } cases[] = {
      {"root's, open: closed", [](const TempDir& d) { ASSERT_EQ(::chmod((d / "real").c_str(), 0777), 0); },
       "", 0755},
      {"root's, open and sticky: kept",
       [](const TempDir& d) { ASSERT_EQ(::chmod((d / "real").c_str(), 01777), 0); }, "", 01777},
      {"another user's", [](const TempDir& d) { ASSERT_EQ(::chown((d / "real").c_str(), 1234, 1234), 0); },
       ": it is owned by uid 1234", 0755},
      {"root's link in a closed directory: followed", [](const TempDir&) {}, "", 0755},
      {"another user's link",
       [](const TempDir& d) { ASSERT_EQ(::lchown((d / "opt").c_str(), 1234, 1234), 0); },
       ": it is a symbolic link", 0755},
      {"root's link in an open directory",
       [](const TempDir& d) { ASSERT_EQ(::chmod(d.Path().c_str(), 0777), 0); }, ": it is a symbolic link",
       0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    ASSERT_EQ(::chmod(d.Path().c_str(), 0755), 0);
    fs::create_directory(d / "real");
    ASSERT_EQ(::chmod((d / "real").c_str(), 0755), 0);
    if (std::string_view(c.name).find("link") != std::string_view::npos) {
      fs::create_directory_symlink(d / "real", d / "opt");
    } else {
      fs::rename(d / "real", d / "opt");
      fs::create_directory_symlink(d / "opt", d / "real");  // so that "real" names it in both forms
    }
    c.plant(d);
    auto prepared = PrepareAgentDirectory(d / "opt/agent/etc", RootsTree(d / "opt/agent"));
    if (c.refused.empty()) {
      ASSERT_TRUE(prepared) << prepared.error().Text();
      EXPECT_TRUE(fs::is_directory(d / "real/agent/etc"));
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().Text(), "refusing " + (d / "opt") + c.refused + rule);
      EXPECT_FALSE(fs::exists(d / "real/agent")) << "nothing is made below it";
    }
    EXPECT_EQ(ModeOf((d / "real") + "/."), c.real_mode);
  }
}

// Whoever may write in a directory that holds the tree without its sticky bit could have
// renamed another directory of root's (another program's, in the same /opt) to the tree's
// name: an existing tree there is refused and nothing in it or in /opt changes; a tree not made
// yet is made once that directory is closed. The sticky bit keeps others from renaming root's
// entries, so an existing tree is vetted as usual.
TEST(PrepareAgentDirectoryTest, AnOpenDirectoryHoldingTheTreeMakesAnExistingTreeUntrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another user";
  const struct {
    const char* name;
    unsigned opt_mode;
    bool tree_exists;
    bool refused;
    unsigned opt_mode_after;
  } cases[] = {
      {"open to all, a tree there", 0777, true, true, 0777},
      {"open to its group, a tree there", 0775, true, true, 0775},
      {"open to all, no tree yet", 0777, false, false, 0755},
      {"open to all and sticky, a tree there", 01777, true, false, 01777},
      {"closed, a tree there", 0755, true, false, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string opt = d / "opt";
    const std::string agent = opt + "/agent";
    fs::create_directory(opt);
    if (c.tree_exists) {
      fs::create_directory(agent);
      ASSERT_EQ(::chmod(agent.c_str(), 01777), 0);
      WriteFile(agent + "/theirs", "kept\n");
      ASSERT_EQ(::chown((agent + "/theirs").c_str(), 1234, 1234), 0);
    }
    ASSERT_EQ(::chmod(opt.c_str(), c.opt_mode), 0);
    auto prepared = PrepareAgentDirectory(agent + "/etc", RootsTree(agent));
    EXPECT_EQ(ModeOf(opt), c.opt_mode_after);
    if (c.refused) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().Text(),
                "refusing " + agent + ": " + opt +
                    " is writable by group or others, so another directory could have been put in its place "
                    "(check " +
                    agent + ", close " + opt + " with chmod go-w " + opt + ", then run the installer again)");
      EXPECT_EQ(ModeOf(agent), 01777u);
      EXPECT_EQ(ReadFile(agent + "/theirs"), "kept\n");
      EXPECT_FALSE(fs::exists(agent + "/etc"));
    } else {
      ASSERT_TRUE(prepared) << prepared.error().Text();
      EXPECT_TRUE(fs::is_directory(agent + "/etc"));
      EXPECT_FALSE(fs::exists(agent + "/theirs"));
      EXPECT_EQ(ModeOf(agent) & 022, 0u);
    }
  }
}

// Only root can repair root's tree: a run by another user (which the privilege check ends)
// changes nothing and is not stopped here, while another user's directory is still refused.
TEST(PrepareAgentDirectoryTest, AnotherUserRepairsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: root's tree, then a run as another user";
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
    ::_exit(PrepareAgentDirectory(d / "agent/etc", RootsTree(d / "agent")) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(ModeOf(d / "agent"), 0777u);
  EXPECT_EQ(ModeOf(d / "agent/etc/agent.pem"), 0666u);
}

// A tree is vetted for its own owner: run by that owner, its open directories and the owner's
// files in them are closed, anyone else's file (even root's) removed and a full directory of
// anyone else refused; run by anyone else, nothing changes.
TEST(PrepareAgentDirectoryTest, ATreeIsVettedForItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a tree of another user, with a directory of root's";
  constexpr uid_t kOwner = 65534;
  const struct {
    const char* name;
    uid_t runner;
    unsigned agent_mode, owners_file_mode;
    bool roots_file_kept;
  } cases[] = {
      {"run by the owner", kOwner, 0755, 0644, false},
      {"run by root", 0, 0777, 0666, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    ASSERT_EQ(::chmod(d.Path().c_str(), 0755), 0);
    fs::create_directories(d / "agent/etc");
    WriteFile(d / "agent/etc/roots", "");  // full: refused, not removed
    ASSERT_EQ(::chown((d / "agent").c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod((d / "agent").c_str(), 0777), 0);
    for (const char* file : {"agent/owners", "agent/roots"}) {
      WriteFile(d / file, "");
      ASSERT_EQ(::chmod((d / file).c_str(), 0666), 0);
    }
    ASSERT_EQ(::chown((d / "agent/owners").c_str(), kOwner, kOwner), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresuid(c.runner, c.runner, c.runner) != 0) ::_exit(2);
      auto prepared = PrepareAgentDirectory(d / "agent/etc", AgentTree(d / "agent", kOwner));
      const bool refused_etc = !prepared && prepared.error().Text() ==
                                                "refusing " + (d / "agent/etc") +
                                                    ": it is owned by uid 0 (the agent's directories must be "
                                                    "real directories owned by root)";
      ::_exit(refused_etc ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "etc, root's, must be refused";
    EXPECT_EQ(ModeOf(d / "agent"), c.agent_mode);
    EXPECT_EQ(ModeOf(d / "agent/owners"), c.owners_file_mode);
    if (c.roots_file_kept) {
      EXPECT_EQ(ModeOf(d / "agent/roots"), 0666u) << "anyone but the owner changes nothing";
    } else {
      EXPECT_FALSE(fs::exists(d / "agent/roots")) << "not the owner's: planted";
    }
  }
}

TEST(PrepareAgentDirectoryTest, OutsideTheTreeOnlyCreates) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a directory of another user";
  TempDir d;
  fs::create_directory(d / "theirs");
  ASSERT_EQ(::chown((d / "theirs").c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod((d / "theirs").c_str(), 0777), 0);
  ASSERT_TRUE(PrepareAgentDirectory(d / "theirs/log", RootsTree(d / "agent")));
  EXPECT_EQ(ModeOf(d / "theirs"), 0777u);
  EXPECT_TRUE(fs::is_directory(d / "theirs/log"));
  WriteFile(d / "file", "");
  auto failed = PrepareAgentDirectory(d / "file/log", RootsTree(d / "agent"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "mkdir " + (d / "file") + ": not a directory");
  auto not_dir = PrepareAgentDirectory(d / "agent2/etc", RootsTree(d / "agent2"));
  ASSERT_TRUE(not_dir);
  WriteFile(d / "agent2/bin", "");
  auto refused = PrepareAgentDirectory(d / "agent2/bin", RootsTree(d / "agent2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "mkdir " + (d / "agent2/bin") + ": not a directory");
}

// Every path below `root` with its type, mode, owner, names and content: what an inspection
// must leave exactly as it was.
std::map<std::string, std::string> Listing(const std::string& root) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string facts =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) facts += " " + ReadFile(entry.path());
    seen[entry.path()] = facts;
  }
  return seen;
}

// The inspection applies the repair's rules without acting on them: on a tree with something of
// each kind, it names what the repair then does, and changes nothing; after the repair it
// finds nothing more.
TEST(InspectAgentDirectoryTest, FindsWhatTheRepairDoesWithoutDoingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of root and of another user";
  TempDir d;
  ScopedUmask mask(0);
  fs::create_directories(d / "agent/etc");
  ASSERT_EQ(::chmod((d / "agent").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((d / "agent/etc").c_str(), 0755), 0);
  const auto file = [&d](const char* name, mode_t mode, uid_t owner) {
    WriteFile(d / name, name);
    ASSERT_EQ(::chmod((d / name).c_str(), mode), 0);
    ASSERT_EQ(::chown((d / name).c_str(), owner, owner), 0);
  };
  file("agent/etc/notes", 0666, 0);
  file("agent/etc/agent.ca", 0644, 0);
  file("agent/etc/theirs", 0644, 1234);
  file("agent/etc/agent.pem", 0664, 0);
  fs::create_directory(d / "agent/etc/agent.csr");
  file("outside", 0644, 0);
  ASSERT_EQ(::link((d / "outside").c_str(), (d / "agent/etc/second-name").c_str()), 0);
  const AgentTree tree = RootsTree(d / "agent");

  const auto before = Listing(d.Path());
  auto seen = InspectAgentDirectory(d / "agent/etc", tree);
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(Listing(d.Path()), before);
  EXPECT_FALSE(seen->missing);
  EXPECT_EQ(seen->open_directories, std::vector<std::string>{d / "agent"});
  EXPECT_EQ(seen->open_files, std::vector<std::string>{d / "agent/etc/notes"});
  std::vector<std::string> removed = seen->removed;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{d / "agent/etc/agent.csr", d / "agent/etc/agent.pem",
                                               d / "agent/etc/second-name", d / "agent/etc/theirs"}));

  auto repaired = PrepareAgentDirectory(d / "agent/etc", tree);
  ASSERT_TRUE(repaired) << repaired.error().Text();
  std::vector<std::string> repaired_removed;
  for (const std::string& name : repaired->removed_names)
    repaired_removed.push_back(d / ("agent/etc/" + name));
  std::sort(repaired_removed.begin(), repaired_removed.end());
  EXPECT_EQ(repaired_removed, removed);
  EXPECT_EQ(repaired->repaired_files, std::vector<std::string>{"notes"});

  auto again = InspectAgentDirectory(d / "agent/etc", tree);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->open_directories.empty() && again->open_files.empty() && again->removed.empty());
}

// Where a run would refuse, the inspection fails with the very text of the refusal, having
// changed nothing; where a run would create, it reports the directory missing and creates none.
TEST(InspectAgentDirectoryTest, RefusesAsTheRunWouldAndCreatesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: directories of another user";
  const struct {
    const char* name;
    std::function<void(const TempDir&)> plant;
    bool refused;  // otherwise missing
  } cases[] = {
      {"linked etc",
       [](const TempDir& d) {
         fs::create_directories(d / "opt/agent");
         fs::create_directory_symlink(d / "opt", d / "opt/agent/etc");
       },
       true},
      {"foreign root",
       [](const TempDir& d) {
         fs::create_directories(d / "opt/agent");
         ASSERT_EQ(::chown((d / "opt/agent").c_str(), 1234, 0), 0);
       },
       true},
      {"a full directory where a file belongs",
       [](const TempDir& d) {
         fs::create_directories(d / "opt/agent/etc/agent.key");
         WriteFile(d / "opt/agent/etc/agent.key/kept", "data");
       },
       true},
      {"an open directory above an existing tree",
       [](const TempDir& d) {
         fs::create_directories(d / "opt/agent/etc");
         ASSERT_EQ(::chmod((d / "opt").c_str(), 0777), 0);
       },
       true},
      {"no tree yet", [](const TempDir& d) { fs::create_directories(d / "opt"); }, false},
      {"no etc yet", [](const TempDir& d) { fs::create_directories(d / "opt/agent"); }, false},
      {"not even the directory above", [](const TempDir&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.plant(d);
    const AgentTree tree = RootsTree(d / "opt/agent");
    const auto before = Listing(d.Path());
    auto seen = InspectAgentDirectory(d / "opt/agent/etc", tree);
    EXPECT_EQ(Listing(d.Path()), before);
    auto prepared = PrepareAgentDirectory(d / "opt/agent/etc", tree);
    if (c.refused) {
      ASSERT_FALSE(seen);
      ASSERT_FALSE(prepared);
      EXPECT_EQ(seen.error().Text(), prepared.error().Text());
    } else {
      ASSERT_TRUE(seen) << seen.error().Text();
      EXPECT_TRUE(seen->missing);
      EXPECT_TRUE(prepared) << prepared.error().Text();
    }
  }
}

}  // namespace
}  // namespace orvex
