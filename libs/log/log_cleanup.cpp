#include "libs/log/log_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "libs/base/owned_fd.h"
#include "libs/base/time_format.h"

namespace orvex {
namespace {

constexpr std::string_view kGzSuffix = ".gz";

struct Backup {
  std::string name;
  WallTime time;
  // Made by this log's writer: a regular file of the process's user with no other name.
  // Anything else under a backup's name was planted (a second name of a file elsewhere, a
  // file of another user, a link) and is only ever removed, never counted, kept or compressed.
  bool ours;
};

std::optional<WallTime> TimeFromName(std::string_view name, std::string_view prefix, std::string_view ext) {
  if (name.size() < prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) {
    return std::nullopt;
  }
  return ParseBackupTime(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
}

std::vector<Backup> ListBackups(const BackupPolicy& policy) {
  std::vector<Backup> backups;
  const int fd = ::open(policy.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return backups;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return backups;
  }
  const std::string gz_ext = policy.extension + std::string(kGzSuffix);
  while (const dirent* entry = ::readdir(dir)) {
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    const std::string_view name = entry->d_name;
    std::optional<WallTime> time = TimeFromName(name, policy.prefix, policy.extension);
    if (!time) time = TimeFromName(name, policy.prefix, gz_ext);
    if (!time) continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    const bool ours = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
    backups.push_back({std::string(name), *time, ours});
  }
  ::closedir(dir);
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Streams `in` through a gzip deflater into `out`; returns the failure's text or "".
std::string Deflate(int in, int out) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return "deflate init failed";
  }
  std::vector<unsigned char> input(64 * 1024), output(64 * 1024);
  std::string failure;
  int flush = Z_NO_FLUSH;
  while (failure.empty() && flush != Z_FINISH) {
    const ssize_t n = ::read(in, input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "read: " + ErrnoText(errno);
      break;
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      if (deflate(&z, flush) == Z_STREAM_ERROR) {
        failure = "deflate failed";
        break;
      }
      if (!WriteAll(out, output.data(), output.size() - z.avail_out)) {
        failure = "write: " + ErrnoText(errno == 0 ? EIO : errno);
        break;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return failure;
}

}  // namespace

Status CompressFile(const std::string& src, const std::string& dst) {
  // Neither name is followed if it is a link: a backup only ever leads to itself.
  const OwnedFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.Valid()) return Fail(Error::FromErrno("open", src, errno));
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Error::FromErrno("stat", src, S_ISREG(st.st_mode) ? errno : EINVAL));
  }
  // A .gz left by a pass that was cut short is simply rewritten, as a new file.
  if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno("remove", dst, errno));
  const mode_t mode = st.st_mode & 07777 & ~mode_t{022};
  OwnedFd out(::open(dst.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.Valid()) return Fail(Error::FromErrno("open", dst, errno));
  std::string failure;
  if (::fchown(out.Get(), st.st_uid, st.st_gid) != 0 || ::fchmod(out.Get(), mode) != 0) {
    failure = "failed to chown compressed log file: " + ErrnoText(errno);
  }
  if (failure.empty()) failure = Deflate(in.Get(), out.Get());
  if (out.Close() != 0 && failure.empty()) failure = "close: " + ErrnoText(errno);
  if (!failure.empty()) {
    ::unlink(dst.c_str());
    return Fail("failed to compress log file: " + failure);
  }
  if (::unlink(src.c_str()) != 0) return Fail(Error::FromErrno("remove", src, errno));
  return {};
}

void CleanUpBackups(const BackupPolicy& policy, WallTime now,
                    const std::function<WallTime()>& newest_rotation) {
  std::vector<Backup> backups;
  std::vector<Backup> remove;
  std::vector<Backup> listed = ListBackups(policy);
  // A backup is named after the time of its rotation, so one that claims a later time than
  // any rotation so far is not ours: kept, it would always count as the newest and push the
  // real ones out.
  const WallTime latest = newest_rotation ? std::max(now, newest_rotation()) : now;
  for (auto& backup : listed) {
    (backup.ours && backup.time <= latest ? backups : remove).push_back(std::move(backup));
  }
  if (policy.max_backups > 0 && static_cast<size_t>(policy.max_backups) < backups.size()) {
    // A backup and its compressed twin count once.
    std::set<std::string> kept;
    std::vector<Backup> remaining;
    for (auto& backup : backups) {
      std::string_view base = backup.name;
      if (base.ends_with(kGzSuffix)) base.remove_suffix(kGzSuffix.size());
      kept.emplace(base);
      if (kept.size() > static_cast<size_t>(policy.max_backups)) {
        remove.push_back(std::move(backup));
      } else {
        remaining.push_back(std::move(backup));
      }
    }
    backups = std::move(remaining);
  }
  if (policy.max_age > Duration::zero()) {
    const WallTime cutoff = now - std::chrono::duration_cast<WallTime::duration>(policy.max_age);
    std::vector<Backup> remaining;
    for (auto& backup : backups) {
      if (backup.time < cutoff) {
        remove.push_back(std::move(backup));
      } else {
        remaining.push_back(std::move(backup));
      }
    }
    backups = std::move(remaining);
  }
  for (const auto& backup : remove) ::unlink((policy.directory + "/" + backup.name).c_str());
  if (!policy.compress) return;
  for (const auto& backup : backups) {
    if (backup.name.ends_with(kGzSuffix)) continue;
    const std::string path = policy.directory + "/" + backup.name;
    (void)CompressFile(path, path + std::string(kGzSuffix));
  }
}

LogCleanup::LogCleanup(BackupPolicy policy) : policy_(std::move(policy)) {}

LogCleanup::~LogCleanup() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void LogCleanup::Trigger(WallTime now) {
  std::lock_guard lock(mu_);
  if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
  if (pending_) {
    // The waiting pass sees the latest backup's time too.
    pending_now_ = std::max(pending_now_, now);
    return;
  }
  pending_ = true;
  pending_now_ = now;
  wake_.notify_one();
}

void LogCleanup::NoteRotation(WallTime at) {
  std::lock_guard lock(mu_);
  newest_rotation_ = std::max(newest_rotation_, at);
}

void LogCleanup::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !pending_ && !running_; });
}

void LogCleanup::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return pending_ || stop_; });
    if (!pending_) break;  // stopping, nothing left to do
    pending_ = false;
    running_ = true;
    const WallTime now = pending_now_;
    lock.unlock();
    CleanUpBackups(policy_, now, [this] {
      std::lock_guard newest_lock(mu_);
      return newest_rotation_;
    });
    lock.lock();
    running_ = false;
    idle_.notify_all();
  }
  running_ = false;
  idle_.notify_all();
}

}  // namespace orvex
