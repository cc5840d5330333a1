#include "libs/tree/agent_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace orvex {
namespace {

constexpr mode_t kGroupOtherWrite = 022;
// As the real tree states it; a test tree's owner stands in for root.
constexpr std::string_view kRootRule = " (the agent's directories must be real directories owned by root)";

std::string WithoutTrailingSlashes(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// The owner's regular files directly in `dir` lose their group and other write bits. Only
// regular files with one name are opened (never a device or a pipe), and without following a
// link. A second name of a file elsewhere is not ours to change or keep: the name is removed.
Status RepairFilesIn(int dir, const std::string& path, uid_t owner, PreparedDirectory& found) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return Fail(Error::FromErrno("open", path, errno));
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    const int err = errno;
    ::close(listing);
    return Fail(Error::FromErrno("open", path, err));
  }
  std::vector<std::string> open_files;
  std::vector<std::string> second_names;
  while (const dirent* entry = ::readdir(entries)) {
    struct stat st;
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) second_names.emplace_back(entry->d_name);
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == owner &&
        (st.st_mode & kGroupOtherWrite) != 0) {
      open_files.emplace_back(entry->d_name);
    }
  }
  ::closedir(entries);
  for (const std::string& name : second_names) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno("remove", path + "/" + name, errno));
    }
    found.removed_names.push_back(name);
  }
  for (const std::string& name : open_files) {
    const std::string file_path = path + "/" + name;
    OwnedFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0) continue;  // gone or replaced meanwhile
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != owner) continue;
    if (::fchmod(file.Get(), st.st_mode & 07777 & ~kGroupOtherWrite) != 0) {
      return Fail(Error::FromErrno("chmod", file_path, errno));
    }
    found.repaired_files.push_back(name);
  }
  return {};
}

// One directory of the agent's tree below `parent`: created when missing, opened without
// following a link, refused unless it is the owner's, and closed to group and others.
Result<OwnedFd> OpenTreeDirectory(int parent, const std::string& name, const std::string& path, uid_t owner,
                                  PreparedDirectory& found) {
  if (::mkdirat(parent, name.c_str(), 0777 & ~kGroupOtherWrite) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir", path, errno));
  }
  OwnedFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0) {
    const int err = errno;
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
  found = PreparedDirectory{};
  found.was_open = (st.st_mode & kGroupOtherWrite) != 0;
  // Only the owner can repair its tree; a run by anyone else (in root's tree, a run that the
  // privilege check ends anyway) changes nothing.
  if (::geteuid() != owner) return dir;
  if (found.was_open && ::fchmod(dir.Get(), st.st_mode & 07777 & ~kGroupOtherWrite) != 0) {
    return Fail(Error::FromErrno("chmod", path, errno));
  }
  if (auto repaired = RepairFilesIn(dir.Get(), path, owner, found); !repaired) return Fail(repaired.error());
  return dir;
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

Result<PreparedDirectory> PrepareAgentDirectory(std::string_view path, const AgentTree& tree) {
  const std::string target = WithoutTrailingSlashes(path);
  const std::string root = WithoutTrailingSlashes(tree.Root());
  const size_t root_slash = root.rfind('/');
  const bool inside = target == root || (target.starts_with(root) && target[root.size()] == '/');
  if (!inside || root_slash == std::string::npos || root == "/") {
    if (auto made = MakeDirectories(target, 0777); !made) return Fail(made.error());
    return PreparedDirectory{};
  }

  const std::string above = root_slash == 0 ? "/" : root.substr(0, root_slash);
  if (auto made = MakeDirectories(above, 0777); !made) return Fail(made.error());
  OwnedFd dir(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return Fail(Error::FromErrno("open", above, errno));

  // Each level is opened relative to the one above it, so what was checked is what is used:
  // a directory swapped for a link after its parent was checked is never followed.
  PreparedDirectory found;
  std::string current = root;
  std::string_view rest = std::string_view(target).substr(root.size());
  std::string name = root.substr(root_slash + 1);
  for (;;) {
    auto next = OpenTreeDirectory(dir.Get(), name, current, tree.Owner(), found);
    if (!next) return Fail(next.error());
    dir = std::move(*next);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t slash = rest.find('/');
    name = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    current += "/" + name;
  }
  return found;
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
