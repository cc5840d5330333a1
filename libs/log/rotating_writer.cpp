#include "libs/log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "libs/base/time_format.h"
#include "libs/tree/agent_paths.h"

namespace orvex {
namespace {

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension is the name from its last full stop on (".log"), or empty.
std::string ExtensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

// A log file that may be appended to or renamed to a backup: a regular file of the writer's
// with no other name. A second name could be another user's way to have root write into a file
// of theirs, and another user's file is theirs to rewrite at will: both are replaced.
bool IsOwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

BackupPolicy PolicyFor(const RotatingWriterOptions& options) {
  const std::string name = NameOf(options.path);
  const std::string ext = ExtensionOf(name);
  return BackupPolicy{.directory = DirectoryOf(options.path),
                      .prefix = name.substr(0, name.size() - ext.size()) + "-",
                      .extension = ext,
                      .max_backups = options.max_backups,
                      .max_age = options.max_age,
                      .compress = options.compress};
}

}  // namespace

RotatingWriter::RotatingWriter(RotatingWriterOptions options)
    : options_(std::move(options)), directory_(DirectoryOf(options_.path)), cleanup_(PolicyFor(options_)) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> RotatingWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const auto length = static_cast<int64_t>(bytes.size());
  if (length > options_.max_size) {
    return Fail("write length " + std::to_string(length) + " exceeds maximum file size " +
                std::to_string(options_.max_size));
  }
  if (fd_ < 0) {
    if (auto opened = OpenExistingOrNew(bytes.size()); !opened) return std::unexpected(opened.error());
  }
  if (size_ + length > options_.max_size) {
    if (auto rotated = Rotate(); !rotated) return std::unexpected(rotated.error());
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      size_ += static_cast<int64_t>(written);
      return Fail(Error::FromErrno("write", options_.path, err));
    }
    written += static_cast<size_t>(n);
  }
  size_ += length;
  return written;
}

void RotatingWriter::WaitForCleanup() { cleanup_.WaitIdle(); }

void RotatingWriter::TriggerCleanup() { cleanup_.Trigger(TheClock().Now()); }

Status RotatingWriter::OpenExistingOrNew(size_t write_length) {
  TriggerCleanup();
  struct stat st;
  if (::lstat(options_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Fail("error getting log file info: " + Error::FromErrno("stat", options_.path, errno).Text());
  }
  // Anything but a file of its own (a link, a second name of another file, a pipe) is
  // replaced, never written through.
  if (!IsOwnFile(st)) return OpenNew();
  // Counting the record and using >= here (unlike the > of later writes) is deliberate:
  // a file that would end up exactly full is started afresh.
  if (st.st_size + static_cast<int64_t>(write_length) >= options_.max_size) return Rotate();
  const int fd =
      ::open(options_.path.c_str(), O_APPEND | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return OpenNew();
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !IsOwnFile(opened)) {
    ::close(fd);
    return OpenNew();
  }
  if ((opened.st_mode & 022) != 0) ::fchmod(fd, opened.st_mode & 07777 & ~mode_t{022});
  fd_ = fd;
  size_ = opened.st_size;
  return {};
}

Status RotatingWriter::Rotate() {
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Error::FromErrno("close", options_.path, errno));
  }
  if (auto opened = OpenNew(); !opened) return opened;
  TriggerCleanup();
  return {};
}

Status RotatingWriter::OpenNew() {
  if (auto made = MakeDirectories(directory_, 0744); !made) {
    return Fail("can't make directories for new logfile: " + made.error().Text());
  }
  const std::string& path = options_.path;
  mode_t mode = 0644;
  std::optional<struct stat> kept;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (IsOwnFile(st)) {
      // The new file takes over the old one's owner, group and mode, but is never writable
      // by group or others.
      kept = st;
      mode = st.st_mode & 07777 & ~mode_t{022};
      const WallTime rotated_at = TheClock().Now();
      const std::string backup = directory_ + "/" + PolicyFor(options_).prefix +
                                 FormatBackupTime(rotated_at) + ExtensionOf(NameOf(path));
      cleanup_.NoteRotation(rotated_at);  // before the backup exists: a running pass may list it
      if (::rename(path.c_str(), backup.c_str()) != 0) {
        return Fail("can't rename log file: rename " + path + " " + backup + ": " + ErrnoText(errno));
      }
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      // A link is removed, not renamed: a backup must never lead elsewhere either.
      return Fail("can't rename log file: remove " + path + ": " + ErrnoText(errno));
    }
  }
  // O_EXCL: the name is free now, and whatever appears there meanwhile is not written through.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail("can't open new logfile: " + Error::FromErrno("open", path, errno).Text());
  if (kept && (::fchown(fd, kept->st_uid, kept->st_gid) != 0 || ::fchmod(fd, mode) != 0)) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("chown", path, err));
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

}  // namespace orvex

namespace orvex {

std::shared_ptr<Writer> NewFileThenStdoutOutput(RotatingWriterOptions options) {
  return std::make_shared<TeeWriter>(std::vector<std::shared_ptr<Writer>>{
      std::make_shared<RotatingWriter>(std::move(options)), std::make_shared<StdoutWriter>()});
}

}  // namespace orvex
