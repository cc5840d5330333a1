#include "libs/tree/agent_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "libs/tree/owned_fd.h"
#include "libs/tree/tree_file.h"

namespace orvex {
namespace {

constexpr mode_t kGroupOtherWrite = 022;
// As the real tree states it; a test tree's owner stands in for root.
constexpr std::string_view kRootRule = " (the agent's directories must be real directories owned by root)";
constexpr std::string_view kAboveRule = " (the directory that holds the agent's tree must be root's)";

std::string WithoutTrailingSlashes(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// What the repair does with one entry of a directory of the tree.
enum class EntryFate { kKeep, kClose, kRemove };

// One walk down the tree: a repair changes what the rules say, an inspection only notes it
// (and stops where the repair would have to create something), so both judge alike.
struct Walk {
  bool inspect = false;
  PreparedDirectory found;     // the repair's findings in the current directory
  DirectoryInspection seen;    // the inspection's findings in every directory on the way
};

// Only the tree's owner (root) makes entries in its tree. Another user's entry, a second name
// of a file elsewhere, and anything at the name of a file the installer trusts that is not
// a regular file of the owner's closed to others, may have been planted: never read, kept or
// changed. The owner's other files open to group or others are closed.
EntryFate FateOf(const struct stat& st, bool trusted_name, const AgentTree& tree) {
  // Judged as the reader judges it, so that what the repair keeps is what is read.
  if (trusted_name) return UntrustedFileReason(st, tree).empty() ? EntryFate::kKeep : EntryFate::kRemove;
  if (st.st_uid != tree.Owner()) return EntryFate::kRemove;
  if (S_ISDIR(st.st_mode)) return EntryFate::kKeep;
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return EntryFate::kRemove;
  return S_ISREG(st.st_mode) && (st.st_mode & kGroupOtherWrite) != 0 ? EntryFate::kClose : EntryFate::kKeep;
}

Error FullDirectoryRefusal(const std::string& path, const struct stat& st, uid_t owner) {
  if (st.st_uid != owner) {
    return Error("refusing " + path + ": it is owned by uid " + std::to_string(st.st_uid) + std::string(kRootRule));
  }
  return Error("refusing " + path + ": it is a directory where the installer keeps a file" +
               " (remove it, then run the installer again)");
}

// A directory that should not be there is removed only when empty: what is in it may be an
// administrator's, so a full one stops the run with a message naming it.
Status RemoveDirectoryEntry(int dir, const std::string& name, const std::string& path, const struct stat& st,
                            uid_t owner) {
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return Fail(Error::FromErrno("remove", path, errno));
  return Fail(FullDirectoryRefusal(path, st, owner));
}

// Whether the directory `name` in `dir` holds anything (what RemoveDirectoryEntry would meet).
bool DirectoryHoldsEntries(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* entries = ::fdopendir(fd);
  if (entries == nullptr) {
    ::close(fd);
    return false;
  }
  bool full = false;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") {
      full = true;
      break;
    }
  }
  ::closedir(entries);
  return full;
}

// Applies FateOf to every entry directly in `dir`. Files are changed through descriptors
// opened without following a link, and only regular files with one name (never a device or a
// pipe); a second name of a file elsewhere is removed, the file itself never changed.
Status RepairFilesIn(int dir, const std::string& path, const AgentTree& tree, Walk& walk) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return Fail(Error::FromErrno("open", path, errno));
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    const int err = errno;
    ::close(listing);
    return Fail(Error::FromErrno("open", path, err));
  }
  std::vector<std::string> trusted_names;
  for (const std::string& file : tree.TrustedFiles()) {
    const size_t slash = file.rfind('/');
    if (file.substr(0, slash) == path) trusted_names.push_back(file.substr(slash + 1));
  }
  std::vector<std::pair<std::string, struct stat>> to_remove;
  std::vector<std::string> open_files;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool trusted_name =
        std::find(trusted_names.begin(), trusted_names.end(), name) != trusted_names.end();
    switch (FateOf(st, trusted_name, tree)) {
      case EntryFate::kKeep:
        break;
      case EntryFate::kClose:
        open_files.emplace_back(name);
        break;
      case EntryFate::kRemove:  // a directory only when empty: see RemoveDirectoryEntry
        to_remove.emplace_back(name, st);
        break;
    }
  }
  ::closedir(entries);
  // Directories last: a full one stops the run, and what could be repaired is by then.
  std::stable_partition(to_remove.begin(), to_remove.end(),
                        [](const auto& entry) { return !S_ISDIR(entry.second.st_mode); });
  if (walk.inspect) {
    for (const std::string& name : open_files) walk.seen.open_files.push_back(path + "/" + name);
    for (const auto& [name, st] : to_remove) {
      if (S_ISDIR(st.st_mode) && DirectoryHoldsEntries(dir, name)) {
        return Fail(FullDirectoryRefusal(path + "/" + name, st, tree.Owner()));
      }
      walk.seen.removed.push_back(path + "/" + name);
    }
    return {};
  }
  PreparedDirectory& found = walk.found;
  for (const std::string& name : open_files) {
    const std::string file_path = path + "/" + name;
    OwnedFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0) continue;  // gone or replaced meanwhile
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != tree.Owner()) continue;
    if (::fchmod(file.Get(), st.st_mode & 07777 & ~kGroupOtherWrite) != 0) {
      return Fail(Error::FromErrno("chmod", file_path, errno));
    }
    found.repaired_files.push_back(name);
  }
  for (const auto& [name, st] : to_remove) {
    const std::string entry_path = path + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (auto removed = RemoveDirectoryEntry(dir, name, entry_path, st, tree.Owner()); !removed)
        return removed;
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno("remove", entry_path, errno));
    }
    found.removed_names.push_back(name);
  }
  return {};
}

// One directory of the agent's tree below `parent`: created when missing, opened without
// following a link, refused unless it is the owner's, and closed to group and others. An
// inspection creates nothing: a missing directory gives an unopened descriptor.
Result<OwnedFd> OpenTreeDirectory(int parent, const std::string& name, const std::string& path,
                                  const AgentTree& tree, Walk& walk) {
  const uid_t owner = tree.Owner();
  if (!walk.inspect && ::mkdirat(parent, name.c_str(), 0777 & ~kGroupOtherWrite) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir", path, errno));
  }
  OwnedFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0) {
    const int err = errno;
    if (walk.inspect && err == ENOENT) return dir;
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode))
        return Fail("refusing " + path + ": it is a symbolic link" + std::string(kRootRule));
      if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
    }
    return Fail(Error::FromErrno("open", path, err));
  }
  struct stat st;
  if (::fstat(dir.Get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (st.st_uid != owner) {
    return Fail("refusing " + path + ": it is owned by uid " + std::to_string(st.st_uid) +
                std::string(kRootRule));
  }
  PreparedDirectory& found = walk.found;
  found = PreparedDirectory{};
  found.was_open = (st.st_mode & kGroupOtherWrite) != 0;
  if (walk.inspect) {
    // Judged as a run by the owner would judge it, whoever asks.
    if (found.was_open) walk.seen.open_directories.push_back(path);
    if (auto judged = RepairFilesIn(dir.Get(), path, tree, walk); !judged) return Fail(judged.error());
    return dir;
  }
  // Only the owner can repair its tree; a run by anyone else (in root's tree, a run that the
  // privilege check ends anyway) changes nothing.
  if (::geteuid() != owner) return dir;
  if (found.was_open && ::fchmod(dir.Get(), st.st_mode & 07777 & ~kGroupOtherWrite) != 0) {
    return Fail(Error::FromErrno("chmod", path, errno));
  }
  if (auto repaired = RepairFilesIn(dir.Get(), path, tree, walk); !repaired) return Fail(repaired.error());
  return dir;
}

std::string OpenAboveRefusal(const std::string& above, const std::string& root_name) {
  const std::string root = (above == "/" ? "" : above) + "/" + root_name;
  return "refusing " + root + ": " + above +
         " is writable by group or others, so another directory could have been put in its place (check " +
         root + ", close " + above + " with chmod go-w " + above + ", then run the installer again)";
}

bool ClosedToOthers(const struct stat& st) {
  return (st.st_mode & kGroupOtherWrite) == 0 || (st.st_mode & S_ISVTX) != 0;
}

bool RootOrOwner(uid_t uid, const AgentTree& tree) { return uid == 0 || uid == tree.Owner(); }

// The directory that holds the tree, opened, and whether the tree's root must be made now.
struct AboveTree {
  OwnedFd dir;
  bool root_must_be_new = false;
};

// The directory that holds the tree (/opt): created when missing, and then whoever controls it
// controls the tree's name. It must be root's. Open to group or others without the sticky bit
// (which keeps others from renaming root's entries), anyone could have renamed another
// directory of root's there (another program's, in the same /opt) in place of the tree: an
// existing tree is then refused, untouched, and /opt left for the administrator to check; a
// tree not made yet is made only after /opt is closed. A symbolic link there is followed only
// when no one but root could have made it: root's link in a directory of root's closed to
// others (image-based systems link /opt to /var/opt).
Result<AboveTree> OpenAboveTree(const std::string& above, const std::string& root_name, const AgentTree& tree,
                                Walk& walk) {
  struct stat st;
  if (walk.inspect) {
    if (::stat(above.c_str(), &st) != 0 && errno == ENOENT) return AboveTree{OwnedFd(), true};
  } else if (auto made = MakeDirectories(above, 0777); !made) {
    return Fail(made.error());
  }
  if (::lstat(above.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", above, errno));
  if (S_ISLNK(st.st_mode)) {
    const size_t slash = above.rfind('/');
    const std::string holder = slash == 0 || slash == std::string::npos ? "/" : above.substr(0, slash);
    struct stat holder_st;
    const bool root_made = RootOrOwner(st.st_uid, tree) && ::stat(holder.c_str(), &holder_st) == 0 &&
                           RootOrOwner(holder_st.st_uid, tree) && ClosedToOthers(holder_st);
    if (!root_made) return Fail("refusing " + above + ": it is a symbolic link" + std::string(kAboveRule));
  }
  OwnedFd dir(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return Fail(Error::FromErrno("open", above, errno));
  if (::fstat(dir.Get(), &st) != 0) return Fail(Error::FromErrno("stat", above, errno));
  if (!RootOrOwner(st.st_uid, tree)) {
    return Fail("refusing " + above + ": it is owned by uid " + std::to_string(st.st_uid) +
                std::string(kAboveRule));
  }
  AboveTree opened{std::move(dir), false};
  if (ClosedToOthers(st)) return opened;
  struct stat root_st;
  if (::fstatat(opened.dir.Get(), root_name.c_str(), &root_st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail(OpenAboveRefusal(above, root_name));
  }
  if (walk.inspect) {
    walk.seen.open_directories.push_back(above);
  } else if (::geteuid() == st.st_uid && ::fchmod(opened.dir.Get(), st.st_mode & 07777 & ~kGroupOtherWrite) != 0) {
    return Fail(Error::FromErrno("chmod", above, errno));
  }
  opened.root_must_be_new = true;
  return opened;
}

}  // namespace

Status MakeDirectories(std::string_view path, unsigned mode) {
  const std::string p = WithoutTrailingSlashes(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir", p, ENOTDIR));
  }
  const size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirectories(p.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(p.c_str(), mode & ~kGroupOtherWrite) != 0) {
    const int err = errno;
    // Another process may have created it meanwhile.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir", p, err));
  }
  return {};
}

namespace {

// The walk of PrepareAgentDirectory and InspectAgentDirectory; a target outside the tree gives
// false (not walked).
Result<bool> WalkToDirectory(const std::string& target, const AgentTree& tree, Walk& walk) {
  const std::string root = WithoutTrailingSlashes(tree.Root());
  const size_t root_slash = root.rfind('/');
  const bool inside = target == root || (target.starts_with(root) && target[root.size()] == '/');
  if (!inside || root_slash == std::string::npos || root == "/") return false;

  const std::string above = root_slash == 0 ? "/" : root.substr(0, root_slash);
  const std::string root_name = root.substr(root_slash + 1);
  auto opened_above = OpenAboveTree(above, root_name, tree, walk);
  if (!opened_above) return Fail(opened_above.error());
  if (walk.inspect && opened_above->root_must_be_new) {
    walk.seen.missing = true;
    return true;
  }
  OwnedFd dir = std::move(opened_above->dir);
  // Made by this run, now that /opt is closed: a tree that appeared meanwhile was put there
  // while it was open.
  if (opened_above->root_must_be_new &&
      ::mkdirat(dir.Get(), root_name.c_str(), 0777 & ~kGroupOtherWrite) != 0) {
    if (errno == EEXIST) return Fail(OpenAboveRefusal(above, root_name));
    return Fail(Error::FromErrno("mkdir", root, errno));
  }

  // Each level is opened relative to the one above it, so what was checked is what is used:
  // a directory swapped for a link after its parent was checked is never followed.
  std::string current = root;
  std::string_view rest = std::string_view(target).substr(root.size());
  std::string name = root_name;
  for (;;) {
    auto next = OpenTreeDirectory(dir.Get(), name, current, tree, walk);
    if (!next) return Fail(next.error());
    dir = std::move(*next);
    if (dir.Get() < 0) {  // an inspection, at a directory a run would create
      walk.seen.missing = true;
      return true;
    }
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t slash = rest.find('/');
    name = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    current += "/" + name;
  }
  return true;
}

}  // namespace

Result<PreparedDirectory> PrepareAgentDirectory(std::string_view path, const AgentTree& tree) {
  const std::string target = WithoutTrailingSlashes(path);
  Walk walk;
  auto walked = WalkToDirectory(target, tree, walk);
  if (!walked) return Fail(walked.error());
  if (!*walked) {
    if (auto made = MakeDirectories(target, 0777); !made) return Fail(made.error());
  }
  return walk.found;
}

Result<DirectoryInspection> InspectAgentDirectory(std::string_view path, const AgentTree& tree) {
  Walk walk;
  walk.inspect = true;
  auto walked = WalkToDirectory(WithoutTrailingSlashes(path), tree, walk);
  if (!walked) return Fail(walked.error());
  if (!*walked) return Fail("inspect " + std::string(path) + ": not in the agent's tree");
  return walk.seen;
}

bool TreeDirectoryIsTrusted(std::string_view path, const AgentTree& tree) {
  const std::string target = WithoutTrailingSlashes(path);
  const std::string root = WithoutTrailingSlashes(tree.Root());
  const bool inside = target == root || (target.starts_with(root) && target[root.size()] == '/');
  if (!inside || root == "/") return false;
  OwnedFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string_view rest = std::string_view(target).substr(root.size());
  for (;;) {
    struct stat st;
    if (dir.Get() < 0 || ::fstat(dir.Get(), &st) != 0 || st.st_uid != tree.Owner()) return false;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return true;
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    dir = OwnedFd(::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
}

}  // namespace orvex
