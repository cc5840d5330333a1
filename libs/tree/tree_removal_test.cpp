/*
 * Runs RemoveTree on real directories, links, pipes, flags and mounts in a temporary directory,
 * and compares both its report and what is left on disk. Canary files beside the tree show whether
 * a removal strayed through a link or a bind mount. Cases that need mounts run in a forked child
 * with its own mount namespace; its exit status brings the result back, since test failures
 * recorded in the child do not reach the parent's memory. Without root those cases are skipped,
 * apart from the deep tree, which is then removed directly in the temporary directory.
 */
#include "libs/tree/tree_removal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libs/base/owned_fd.h"
#include "libs/base/test_util.h"

namespace orvex {
namespace {

using ::orvex::testing::Exists;
using ::orvex::testing::ReadFile;
using ::orvex::testing::TempDir;
using ::orvex::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Something outside the tree that a removal following a link would destroy.
struct Canaries {
  explicit Canaries(const TempDir& dir) : directory(dir / "canary"), file(dir / "canary.txt") {
    fs::create_directories(directory + "/inner");
    WriteFile(directory + "/inner/keep.txt", "canary");
    WriteFile(file, "canary");
  }
  void ExpectIntact() const {
    EXPECT_EQ(ReadFile(directory + "/inner/keep.txt"), "canary");
    EXPECT_EQ(ReadFile(file), "canary");
  }
  std::string directory;
  std::string file;
};

TEST(RemoveTreeTest, RemovesWhatStandsAtThePathWithoutFollowingALink) {
  struct Case {
    std::string name;
    std::function<void(const std::string& tree, const Canaries&)> make;
  };
  const std::vector<Case> cases = {
      {"a full tree with links, a pipe and a second name of an outside file inside",
       [](const std::string& tree, const Canaries& c) {
         fs::create_directories(tree + "/etc/sub");
         fs::create_directories(tree + "/log");
         // The walk passes over only "." and "..", so a name that merely starts with a dot must go
         // too, or its directory could not be removed.
         WriteFile(tree + "/etc/.machine_state", "{}");
         WriteFile(tree + "/etc/sub/file", "x");
         // StatEntry reports the link's own type, not that of its target, so the link is unlinked
         // and never listed among the directories to enter.
         fs::create_directory_symlink(c.directory, tree + "/log/to-dir");
         fs::create_symlink(c.file, tree + "/etc/to-file");
         // A status call that followed this link would give ENOENT, which the walk takes for an
         // entry already gone; the link would stay and keep the top directory from being removed.
         fs::create_symlink(tree + "/missing", tree + "/dangling");
         // Unlinking takes away this name only. The canary file keeps its content under its first
         // name.
         fs::create_hard_link(c.file, tree + "/etc/second-name");
         ASSERT_EQ(::mkfifo((tree + "/log/pipe").c_str(), 0600), 0);
         ::chmod((tree + "/etc/sub").c_str(), 0);  // root removes below it all the same
       }},
      {"a link to the canary directory at the top",
       [](const std::string& tree, const Canaries& c) { fs::create_directory_symlink(c.directory, tree); }},
      {"a link to the canary file at the top",
       [](const std::string& tree, const Canaries& c) { fs::create_symlink(c.file, tree); }},
      {"a file at the top", [](const std::string& tree, const Canaries&) { WriteFile(tree, "x"); }},
      {"an empty directory left by an earlier removal",
       [](const std::string& tree, const Canaries&) { fs::create_directory(tree); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Canaries canaries(dir);
    const std::string tree = dir / "orvexagent";
    c.make(tree, canaries);
    // RemoveTree strips the trailing slash. Otherwise the part after the last slash would be empty
    // and the path refused as not removable.
    const TreeRemoval removal = RemoveTree(tree + "/");
    EXPECT_TRUE(removal.found);
    EXPECT_TRUE(removal.removed);
    EXPECT_THAT(removal.problems, IsEmpty());
    EXPECT_FALSE(Exists(tree));
    canaries.ExpectIntact();
  }
}

TEST(RemoveTreeTest, NothingThereIsNotFound) {
  TempDir dir;
  // The two paths end at different steps: for the first the parent opens but has no such entry,
  // for the second the parent itself cannot be opened. Both give ENOENT before `found` is set.
  for (const std::string& path : {dir / "orvexagent", dir / "missing/orvexagent"}) {
    const TreeRemoval removal = RemoveTree(path);
    EXPECT_FALSE(removal.found) << path;
    EXPECT_FALSE(removal.removed) << path;
    EXPECT_THAT(removal.problems, IsEmpty());
  }
}

// Made with descriptors: the deepest paths are far longer than a path may be.
void MakeDeepTree(const std::string& top, int depth) {
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  OwnedFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth; ++i) {
    // Each level gets a directory "d" and a file "f", so the walk has to both unlink and descend
    // at every depth but the last, which is empty.
    ASSERT_EQ(::mkdirat(dir.Get(), "d", 0755), 0);
    const int file = ::openat(dir.Get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    // The child is opened relative to the current directory, so this must happen before the
    // assignment replaces that descriptor.
    dir = OwnedFd(::openat(dir.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.Get(), 0);
  }
}

// Runs `body` in a child process with a private mount namespace (mounts made there vanish with
// it); the child's checks decide its exit status.
void InPrivateMounts(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: `body` mounts only after the namespace is separate and its mounts are
    // private, since shared ones would propagate back to the host. HasFailure turns EXPECT and
    // ASSERT failures into the exit status. The child leaves by _exit so that it does not run the
    // parent's exit handlers or flush its copied output buffers.
    const bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && body() &&
                    !::testing::Test::HasFailure();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails here as well, because WIFEXITED is then false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void RemoveDeepTree(const std::string& tree) {
  // Each level adds the two characters "/d", so the deepest path is over 10000 characters long,
  // beyond the 4096 of PATH_MAX on Linux.
  constexpr int kDepth = 5000;
  MakeDeepTree(tree, kDepth);
  // An ASSERT in MakeDeepTree returns from that helper only, so its failure has to be looked for
  // here before going on.
  if (::testing::Test::HasFatalFailure()) return;
  // A walk that held a descriptor per level would run out long before the bottom.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays, so the saved value can be put back
  // without privilege.
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const TreeRemoval removal = RemoveTree(tree);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(removal.removed);
  EXPECT_THAT(removal.problems, IsEmpty());
  EXPECT_FALSE(Exists(tree));
}

TEST(RemoveTreeTest, ADeepTreeGoesWithFewDescriptors) {
  TempDir dir;
  if (::geteuid() != 0) {
    RemoveDeepTree(dir / "orvexagent");
    return;
  }
  // On a tmpfs of its own: a disk mounted with online discard takes milliseconds per directory.
  InPrivateMounts([&] {
    // Mounted before the tree is made, so that the whole tree lies on the tmpfs and vanishes with
    // the child's namespace.
    if (::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "mode=0700") != 0) return false;
    RemoveDeepTree(dir / "orvexagent");
    // True says only that the mount worked; failed checks inside RemoveDeepTree are picked up by
    // InPrivateMounts through HasFailure.
    return true;
  });
}

// Sets or clears the immutable flag; false where the file system has none.
bool SetImmutable(const std::string& path, bool on) {
  // Opened read-only because an immutable file cannot be opened for writing, and this function
  // must also clear the flag again.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  // The present flags are read first, so that setting or clearing one bit leaves the others as
  // they were.
  if (fd.Get() < 0 || ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) == 0;
}

TEST(RemoveTreeTest, WhatCannotGoStaysWithItsDirectoriesAndTheRestGoes) {
  TempDir dir;
  const Canaries canaries(dir);
  const std::string tree = dir / "orvexagent";
  fs::create_directories(tree + "/etc/locked");
  fs::create_directories(tree + "/log/old");
  WriteFile(tree + "/etc/locked/stuck", "x");
  WriteFile(tree + "/etc/agent.key", "x");
  WriteFile(tree + "/log/old/a.log", "x");
  // A neighbour of the stuck file: it must go even though the directory holding both of them
  // stays.
  fs::create_directory_symlink(canaries.directory, tree + "/etc/locked/link");
  if (::geteuid() != 0 || !SetImmutable(tree + "/etc/locked/stuck", true)) {
    GTEST_SKIP() << "needs root and a file system with the immutable flag";
  }
  const TreeRemoval removal = RemoveTree(tree);
  // Cleared before the checks, so that the second removal, and the clean-up of the temporary
  // directory, can delete the file.
  SetImmutable(tree + "/etc/locked/stuck", false);
  EXPECT_TRUE(removal.found);
  EXPECT_FALSE(removal.removed);
  // One problem only. "locked", "etc" and the top directory stay because `stays` is passed up
  // level by level, and no removal is tried on them that could add problems of its own.
  EXPECT_THAT(removal.problems,
              ElementsAre(RemovalProblem{tree + "/etc/locked/stuck", "operation not permitted"}));
  EXPECT_TRUE(Exists(tree + "/etc/locked/stuck"));
  for (const char* gone : {"/etc/agent.key", "/etc/locked/link", "/log"})
    EXPECT_FALSE(Exists(tree + gone)) << gone;
  canaries.ExpectIntact();
  // Once it can go, a second run finishes the removal.
  const TreeRemoval again = RemoveTree(tree);
  EXPECT_TRUE(again.removed);
  EXPECT_FALSE(Exists(tree));
}

TEST(RemoveTreeTest, TheKeptFileStaysWithTheDirectoriesAboveIt) {
  TempDir dir;
  const std::string tree = dir / "orvexagent";
  fs::create_directories(tree + "/bin");
  fs::create_directories(tree + "/log");
  WriteFile(tree + "/bin/orvexagent-setup", "program");
  WriteFile(tree + "/bin/orvexagent-updater.bin", "x");
  struct stat st;
  ASSERT_EQ(::stat((tree + "/bin/orvexagent-setup").c_str(), &st), 0);
  // The file is recognised by device and inode, not by its path, so RemoveTree would keep it under
  // whatever name it met it.
  const TreeRemoval removal = RemoveTree(tree, {.keep = FileId{st.st_dev, st.st_ino}});
  EXPECT_TRUE(removal.kept);
  EXPECT_FALSE(removal.removed);
  // A kept file marks its directories as staying without recording a problem, so `removed` is
  // false while the list is empty.
  EXPECT_THAT(removal.problems, IsEmpty());
  EXPECT_EQ(ReadFile(tree + "/bin/orvexagent-setup"), "program");
  EXPECT_FALSE(Exists(tree + "/bin/orvexagent-updater.bin"));
  EXPECT_FALSE(Exists(tree + "/log"));
}

TEST(RemoveTreeTest, AMountPointInsideIsNotEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  struct Case {
    std::string name;
    std::string source_type;  // "tmpfs" or "bind"
  };
  // The tmpfs differs from the tree in its device. The bind mount has the same device, so only the
  // mount id from statx tells it apart.
  for (const Case& c :
       std::vector<Case>{{"another file system", "tmpfs"}, {"a bind mount of the same one", "bind"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Canaries canaries(dir);
    const std::string tree = dir / "orvexagent";
    fs::create_directories(tree + "/log/mounted");
    fs::create_directories(tree + "/etc");
    WriteFile(tree + "/etc/agent.key", "x");
    WriteFile(tree + "/log/setup.log", "x");
    InPrivateMounts([&] {
      const std::string mounted = tree + "/log/mounted";
      const int made = c.source_type == "tmpfs"
                           ? ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "mode=0755")
                           : ::mount(canaries.directory.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr);
      if (made != 0) return false;
      // Gives the tmpfs something to lose if the walk entered it; in the bind case the canary's
      // own inner file plays that part.
      if (c.source_type == "tmpfs") WriteFile(mounted + "/on-the-other", "x");
      const TreeRemoval removal = RemoveTree(tree);
      // Evaluated while the mount is still in place, since the files on it can be seen only inside
      // this namespace.
      const bool as_expected =
          !removal.removed &&
          removal.problems ==
              std::vector<RemovalProblem>{
                  {mounted, "it is a mount point (another file system is not entered)"}} &&
          Exists(mounted + (c.source_type == "tmpfs" ? "/on-the-other" : "/inner/keep.txt")) &&
          !Exists(tree + "/etc") && !Exists(tree + "/log/setup.log");
      ::umount(mounted.c_str());
      return as_expected;
    });
    canaries.ExpectIntact();
    // The parent never had the mount, so it sees the bare directory underneath, while the child's
    // removals show here because the file system is shared.
    EXPECT_TRUE(Exists(tree + "/log/mounted"));
    EXPECT_FALSE(Exists(tree + "/etc"));
  }
}

// On overlayfs, as in container roots, a file of a lower layer on another file system reports
// that layer's device, not the overlay's: the whole tree is still one file system to remove.
TEST(RemoveTreeTest, ATreeOnOverlayfsGoesWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir dir;
  const Canaries canaries(dir);
  for (const char* part : {"lower", "upper", "work", "merged"}) fs::create_directories(dir / part);
  InPrivateMounts([&] {
    // The lower layer on a tmpfs, the upper one on the temporary directory's file system.
    if (::mount("tmpfs", (dir / "lower").c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
    // The lower layer is filled before the overlay is mounted, because changing a layer underneath
    // a mounted overlay has undefined results.
    fs::create_directories(dir / "lower/orvexagent/etc");
    fs::create_directories(dir / "lower/orvexagent/log");
    WriteFile(dir / "lower/orvexagent/etc/agent.key", "x");
    WriteFile(dir / "lower/orvexagent/log/setup.log", "x");
    // The upper and work directories must lie on one file system, as overlayfs requires; both are
    // in the temporary directory.
    const std::string options =
        "lowerdir=" + (dir / "lower") + ",upperdir=" + (dir / "upper") + ",workdir=" + (dir / "work");
    // Where overlayfs cannot be mounted the child prints the reason and reports success, so the
    // checks below do not run there.
    if (::mount("overlay", (dir / "merged").c_str(), "overlay", 0, options.c_str()) != 0) {
      std::fprintf(stderr, "overlayfs not available here: %s\n", std::strerror(errno));
      return true;
    }
    const std::string tree = dir / "merged/orvexagent";
    // Creating a file in a directory of the lower layer makes overlayfs copy that directory up, so
    // "etc" now shows entries of both layers.
    WriteFile(tree + "/etc/agent.pem", "x");  // in the upper layer
    const TreeRemoval removal = RemoveTree(tree);
    EXPECT_TRUE(removal.removed);
    EXPECT_THAT(removal.problems, IsEmpty());
    EXPECT_FALSE(Exists(tree));
    ::umount((dir / "merged").c_str());
    ::umount((dir / "lower").c_str());
    return true;
  });
  canaries.ExpectIntact();
}

}  // namespace
}  // namespace orvex
