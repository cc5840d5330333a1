#include "libs/tree/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/tree/owned_fd.h"

namespace orvex {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kMountPoint = "it is a mount point (another file system is not entered)";

// What the walk needs of an entry: its type, its identity and the mount it lies on (a bind
// mount of the same file system has the same device, only another mount).
struct EntryStatus {
  mode_t type = 0;
  FileId id;
  uint64_t mount = 0;
  bool has_mount = false;
};

// The entry `name` in `dir` itself (a link is not followed); an empty name is `dir` itself.
int StatEntry(int dir, const char* name, EntryStatus& out) {
  struct statx stx;
  const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &stx) != 0) return errno;
  out.type = stx.stx_mode & S_IFMT;
  out.id = {makedev(stx.stx_dev_major, stx.stx_dev_minor), static_cast<ino_t>(stx.stx_ino)};
  out.has_mount = (stx.stx_mask & STATX_MNT_ID) != 0;
  out.mount = stx.stx_mnt_id;
  return 0;
}

bool OnOtherMount(const EntryStatus& entry, const EntryStatus& top) {
  return entry.id.dev != top.id.dev || (entry.has_mount && top.has_mount && entry.mount != top.mount);
}

// One directory of the walk, from the top down to the one being emptied.
struct Level {
  std::string name;  // in the directory above
  FileId id;
  size_t path_length = 0;            // of the walk's path with this level's name
  std::vector<std::string> subdirs;  // still to enter
  bool stays = false;                // something in it stays, so it does too
};

class Walk {
 public:
  Walk(const RemovalOptions& options, TreeRemoval& result) : options_(options), result_(result) {}

  void Problem(std::string path, std::string reason) {
    if (result_.problems.size() < kMaxRemovalProblems) {
      result_.problems.push_back({std::move(path), std::move(reason)});
    } else {
      ++result_.more_problems;
    }
  }

  // Removes every entry of `dir` but its directories, which are listed in `level` to be entered.
  void Empty(int dir, Level& level, const std::string& path, const EntryStatus& top) {
    std::vector<std::string> names;
    {
      // Listed first, removed after: what readdir returns after a removal is unspecified.
      const int listing = ::openat(dir, ".", kDirectoryFlags);
      DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
      if (entries == nullptr) {
        const int err = errno;
        if (listing >= 0) ::close(listing);
        Problem(path, ErrnoText(err));
        level.stays = true;
        return;
      }
      while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      ::closedir(entries);
    }
    for (std::string& name : names) {
      EntryStatus entry;
      if (const int err = StatEntry(dir, name.c_str(), entry); err != 0) {
        if (err == ENOENT) continue;
        Problem(path + "/" + name, ErrnoText(err));
        level.stays = true;
        continue;
      }
      if (OnOtherMount(entry, top)) {
        Problem(path + "/" + name, std::string(kMountPoint));
        level.stays = true;
      } else if (entry.type == S_IFDIR) {
        level.subdirs.push_back(std::move(name));
      } else if (options_.keep && entry.id == *options_.keep) {
        result_.kept = true;
        level.stays = true;
      } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        Problem(path + "/" + name, ErrnoText(errno));
        level.stays = true;
      }
    }
  }

 private:
  const RemovalOptions& options_;
  TreeRemoval& result_;
};

// Removes the directory `name` of `parent` (already found to be one, `top`) and all below it.
// Depth first, one directory open at a time besides its listing: a tree of any depth needs
// neither deep recursion nor many descriptors.
void RemoveDirectoryTree(int parent, const std::string& name, const std::string& path, const EntryStatus& top,
                         Walk& walk, TreeRemoval& result) {
  OwnedFd dir(::openat(parent, name.c_str(), kDirectoryFlags));
  EntryStatus opened;
  if (dir.Get() < 0 || StatEntry(dir.Get(), "", opened) != 0) {
    walk.Problem(path, ErrnoText(errno));
    return;
  }
  if (!(opened.id == top.id)) {
    walk.Problem(path, "it was replaced while being removed");
    return;
  }
  std::string current = path;
  std::vector<Level> levels;
  levels.push_back({name, top.id, current.size(), {}, false});
  walk.Empty(dir.Get(), levels.back(), current, top);
  for (;;) {
    Level& level = levels.back();
    if (!level.subdirs.empty()) {
      const std::string child = std::move(level.subdirs.back());
      level.subdirs.pop_back();
      const std::string child_path = current + "/" + child;
      OwnedFd next(::openat(dir.Get(), child.c_str(), kDirectoryFlags));
      EntryStatus entry;
      if (next.Get() < 0 || StatEntry(next.Get(), "", entry) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        walk.Problem(child_path, ErrnoText(errno));
        level.stays = true;
        continue;
      }
      if (OnOtherMount(entry, top)) {
        walk.Problem(child_path, std::string(kMountPoint));
        level.stays = true;
        continue;
      }
      current = child_path;
      levels.push_back({child, entry.id, current.size(), {}, false});
      dir = std::move(next);
      walk.Empty(dir.Get(), levels.back(), current, top);
      continue;
    }
    // This directory holds no more than what stays: back to the one above, to remove it there.
    const Level done = std::move(levels.back());
    levels.pop_back();
    if (levels.empty()) {
      dir = OwnedFd();
      if (done.stays) return;
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        walk.Problem(path, ErrnoText(errno));
        return;
      }
      result.removed = true;
      return;
    }
    // ".." is checked to be the directory the walk came down from: one moved elsewhere since
    // would lead the walk out of the tree.
    OwnedFd up(::openat(dir.Get(), "..", kDirectoryFlags));
    EntryStatus above;
    const std::string done_path = current;
    current.resize(levels.back().path_length);
    if (up.Get() < 0 || StatEntry(up.Get(), "", above) != 0 || !(above.id == levels.back().id)) {
      walk.Problem(done_path, "it was moved while being removed");
      return;
    }
    dir = std::move(up);
    if (done.stays) {
      levels.back().stays = true;
    } else if (::unlinkat(dir.Get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      walk.Problem(done_path, ErrnoText(errno));
      levels.back().stays = true;
    }
  }
}

}  // namespace

TreeRemoval RemoveTree(std::string_view path, const RemovalOptions& options) {
  TreeRemoval result;
  std::string full(path);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  const size_t slash = full.rfind('/');
  const std::string above = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
  const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
  Walk walk(options, result);
  if (name.empty() || name == "." || name == "..") {
    walk.Problem(full, "not a removable path");
    return result;
  }
  OwnedFd parent(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.Get() < 0) {
    if (errno == ENOENT) return result;
    result.found = true;
    walk.Problem(full, ErrnoText(errno));
    return result;
  }
  EntryStatus top;
  if (const int err = StatEntry(parent.Get(), name.c_str(), top); err != 0) {
    if (err == ENOENT) return result;
    result.found = true;
    walk.Problem(full, ErrnoText(err));
    return result;
  }
  result.found = true;
  if (top.type == S_IFDIR) {
    RemoveDirectoryTree(parent.Get(), name, full, top, walk, result);
  } else if (options.keep && top.id == *options.keep) {
    result.kept = true;
  } else if (::unlinkat(parent.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    walk.Problem(full, ErrnoText(errno));
  } else {
    result.removed = true;
  }
  return result;
}

}  // namespace orvex
