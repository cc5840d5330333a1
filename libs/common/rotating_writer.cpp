/*
 * Appends records to a log file, which is renamed to a timestamped backup before it would outgrow
 * max_size. Write holds mu_ throughout and opens the file on first use, so OpenExistingOrNew,
 * Rotate and OpenNew run under that lock and take none themselves. A negative fd_ means no file is
 * open, and size_ tracks the open file's length. A failed rotation leaves fd_ negative, so the
 * next Write starts again from what is on disk.
 */
#include "libs/common/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libs/common/agent_paths.h"
#include "libs/common/time_format.h"

namespace orvex {
namespace {

// agent.log gives ., /agent.log gives / and /var/log//agent.log gives /var/log.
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

BackupPolicy PolicyFor(const RotatingWriterOptions& options) {
  const std::string name = NameOf(options.path);
  const std::string ext = ExtensionOf(name);
  // For /var/log/agent.log the prefix is agent- and the extension .log, the same parts OpenNew
  // puts around the time in a backup's name.
  return BackupPolicy{.directory = DirectoryOf(options.path),
                      .prefix = name.substr(0, name.size() - ext.size()) + "-",
                      .extension = ext,
                      .max_backups = options.max_backups,
                      .max_age = options.max_age,
                      .compress = options.compress};
}

}  // namespace

// The parameter is moved from first, so the other members are built from options_, which must be
// declared ahead of them.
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
  // With a max_size of 100, a file holding 60 bytes takes 40 more and ends exactly full, while 41
  // rotate it first. A file opened just above does not rotate again here, since its size leaves
  // room for the record.
  if (size_ + length > options_.max_size) {
    if (auto rotated = Rotate(); !rotated) return std::unexpected(rotated.error());
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // Bytes already in the file count even though the record failed, or later size checks would
      // work from too low a figure.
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
  if (::stat(options_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Fail("error getting log file info: " + Error::FromErrno("stat", options_.path, errno).Text());
  }
  // Counting the record and using >= here (unlike the > of later writes) is deliberate:
  // a file that would end up exactly full is started afresh.
  if (st.st_size + static_cast<int64_t>(write_length) >= options_.max_size) return Rotate();
  const int fd = ::open(options_.path.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Status RotatingWriter::Rotate() {
  if (fd_ >= 0) {
    const int fd = fd_;
    // Cleared before the close, so that a failed one is not repeated on a descriptor number that
    // may by then belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Error::FromErrno("close", options_.path, errno));
  }
  if (auto opened = OpenNew(); !opened) return opened;
  TriggerCleanup();
  return {};
}

Status RotatingWriter::OpenNew() {
  if (auto made = MakeDirectories(directory_, 0744, /*agent_private=*/false); !made) {
    return Fail("can't make directories for new logfile: " + made.error().Text());
  }
  const std::string& path = options_.path;
  mode_t mode = 0644;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    const std::string backup = directory_ + "/" + PolicyFor(options_).prefix +
                               FormatBackupTime(TheClock().Now()) + ExtensionOf(NameOf(path));
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      return Fail("can't rename log file: rename " + path + " " + backup + ": " + ErrnoText(errno));
    }
    // The new file takes over the old one's mode, owner and group.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
    // The umask may have reduced the mode given to open, and fchown can clear set-id bits, so
    // fchmod comes last.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("chown", path, err));
    }
    ::close(fd);
  }
  // After a rename this reopens the file made above, whose mode stays; with no earlier file it
  // creates one with 0644 less the umask.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail("can't open new logfile: " + Error::FromErrno("open", path, errno).Text());
  fd_ = fd;
  size_ = 0;
  return {};
}

}  // namespace orvex

namespace orvex {

std::shared_ptr<Writer> NewFileThenStdoutOutput(RotatingWriterOptions options) {
  // No log file is opened yet: a bad path shows up as an error of the first Write.
  return std::make_shared<TeeWriter>(std::vector<std::shared_ptr<Writer>>{
      std::make_shared<RotatingWriter>(std::move(options)), std::make_shared<StdoutWriter>()});
}

}  // namespace orvex
