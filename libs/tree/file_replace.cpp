#include "libs/tree/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <utility>

namespace orvex {
namespace {

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files of `destination` that an earlier process left when it was killed before its
// commit (a partial download, say): nothing else may ever use them, so they go.
void RemoveLeftTemporaries(const std::string& directory, const std::string& prefix) {
  DIR* dir = ::opendir(directory.c_str());  // opened close-on-exec by the C library
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix))
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

void SyncDirectory(const std::string& directory) {
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

unsigned CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  }
  // Without /proc the mask can only be read by setting it; this happens before other threads.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

Result<PendingFile> PendingFile::Create(std::string destination) {
  const std::string prefix = "." + BaseOf(destination) + ".tmp-";
  RemoveLeftTemporaries(DirectoryOf(destination), prefix);
  std::string temp = DirectoryOf(destination) + "/" + prefix + "XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", destination, errno));
  return PendingFile(std::move(destination), std::move(temp), fd);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)) {
  other.temp_path_.clear();
}

PendingFile::~PendingFile() { Discard(); }

void PendingFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

Status PendingFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(Error::FromErrno("write", destination_, EBADF));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("write", destination_, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status PendingFile::Commit(const FileMode& mode) {
  if (fd_ < 0) return Fail(Error::FromErrno("write", destination_, EBADF));
  // Only a regular file at the destination's own name counts as the file being replaced: a
  // link there is replaced by the rename, and what it names lends neither mode nor owner.
  struct stat existing;
  const bool exists = ::lstat(destination_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  mode_t bits;
  if (mode.exact) {
    bits = *mode.exact;
  } else if (exists) {
    bits = existing.st_mode & 07777;
    if (mode.agent_private) {
      // A file of the agent's tree is always the writer's (root's): whoever owned the file it
      // replaces could otherwise rewrite what root wrote.
      bits &= ~mode_t{022};
    } else {
      // Keep the owner and group of the file being replaced; on failure the file stays ours.
      [[maybe_unused]] const int kept = ::fchown(fd_, existing.st_uid, existing.st_gid);
    }
  } else {
    bits = mode.new_mode & ~CurrentUmask();
    if (mode.agent_private) bits &= ~mode_t{022};
  }
  if (::fchmod(fd_, bits) != 0) return Fail(Error::FromErrno("chmod", destination_, errno));
  if (::fsync(fd_) != 0) return Fail(Error::FromErrno("sync", destination_, errno));
  if (::close(std::exchange(fd_, -1)) != 0) return Fail(Error::FromErrno("close", destination_, errno));
  if (::rename(temp_path_.c_str(), destination_.c_str()) != 0) {
    return Fail(Error::FromErrno("rename", destination_, errno));
  }
  temp_path_.clear();
  // Make the rename itself durable.
  SyncDirectory(DirectoryOf(destination_));
  return {};
}

Status ReplaceFileWhole(std::string_view path, std::string_view content, const FileMode& mode) {
  auto file = PendingFile::Create(std::string(path));
  if (!file) return Fail(file.error());
  if (auto written = file->Write(content); !written) return written;
  return file->Commit(mode);
}

Status RemoveFileWhole(std::string_view path) {
  const std::string name(path);
  // unlink never follows a link and refuses a directory (EISDIR), which stays as it is.
  if (::unlink(name.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno("remove", name, errno));
  }
  SyncDirectory(DirectoryOf(name));
  return {};
}

}  // namespace orvex
