#include "handlers/diagnostics/tree_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/quoted_text.h"

namespace orvex {
namespace {

constexpr size_t kShownPathLimit = 4096;
// Deeper directories are named but not walked: each level holds a descriptor and a frame.
constexpr int kMaxDepth = 32;

const char* TypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "dir";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "link";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "char";
  if (S_ISBLK(mode)) return "block";
  return "other";
}

class Lister {
 public:
  explicit Lister(size_t max_entries) : max_entries_(max_entries) {}

  void ListRoot(const std::string& root) {
    struct stat st;
    if (::fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      text_ += Error::FromErrno("stat", Shown(root), errno).Text() + "\n";
      return;
    }
    Entry(AT_FDCWD, root, root, st, 0);
  }

  std::string Take() {
    if (cut_) text_ += "(listing cut at " + std::to_string(max_entries_) + " entries)\n";
    return std::move(text_);
  }

 private:
  static std::string Shown(std::string_view path) { return ShownPeerText(path, kShownPathLimit); }

  // `name` is relative to `dir_fd` (or the path itself under AT_FDCWD).
  void Entry(int dir_fd, const std::string& name, const std::string& path, const struct stat& st, int depth) {
    if (count_ >= max_entries_) {
      cut_ = true;
      return;
    }
    ++count_;
    std::array<char, 64> numbers;
    std::snprintf(numbers.data(), numbers.size(), " %u:%u %04o %lld ", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<long long>(st.st_size));
    text_ += std::string(TypeName(st.st_mode)) + numbers.data() + Shown(path);
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
      if (n >= 0) text_ += " -> " + Shown(std::string_view(target.data(), static_cast<size_t>(n)));
    }
    text_ += "\n";
    if (!S_ISDIR(st.st_mode)) return;
    if (depth >= kMaxDepth) {
      text_ += "(not listed: deeper than " + std::to_string(kMaxDepth) + " levels)\n";
      return;
    }
    Directory(dir_fd, name, path, depth + 1);
  }

  void Directory(int parent_fd, const std::string& name, const std::string& path, int depth) {
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      text_ += "  " + Error::FromErrno("open", Shown(path), errno).Text() + "\n";
      return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());
    const std::string prefix = path.ends_with('/') ? path : path + "/";
    for (const std::string& child : names) {
      struct stat st;
      if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      Entry(fd, child, prefix + child, st, depth);
    }
    ::closedir(dir);
  }

  const size_t max_entries_;
  size_t count_ = 0;
  bool cut_ = false;
  std::string text_;
};

}  // namespace

std::string TreeListing(const std::vector<std::string>& roots, size_t max_entries) {
  Lister lister(max_entries);
  for (const std::string& root : roots) lister.ListRoot(root);
  return lister.Take();
}

}  // namespace orvex
