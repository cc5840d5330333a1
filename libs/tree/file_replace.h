// Replacing a file whole: the new content is written to a private temporary file in the
// destination's directory, flushed to disk and renamed over the destination, so a crash or
// a full disk never leaves a truncated or half-written file where a whole one stood.
// Each PendingFile belongs to one thread at a time; the functions are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace orvex {

/// The permission bits a replaced file ends up with.
struct FileMode {
  /// Mode of a file that did not exist before, reduced by the umask.
  unsigned new_mode = 0777;
  /// A file of the agent tree: never writable by group or others, new or rewritten.
  bool agent_private = true;
  /// When set, the file gets exactly these bits, whatever existed before (agent.key, the updater).
  std::optional<unsigned> exact;
};

/// The process's file-creation mask, read without changing it.
unsigned CurrentUmask();

/// A temporary file (mode 0600 until committed) that becomes `destination` on Commit.
/// Dropped without Commit, it is removed and the destination is untouched.
class PendingFile {
 public:
  /// Errors carry the destination's name: "open /opt/x/agent.pem: permission denied".
  static Result<PendingFile> Create(std::string destination);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  Status Write(std::string_view bytes);
  /// Flushes the data to disk, gives the file its mode (an existing destination's permission
  /// bits are kept unless `mode.exact` is set, and its owner and group too unless the file is
  /// `agent_private`, which always stays the writer's; a symbolic link there counts as no file
  /// and is itself replaced) and renames it over the destination.
  Status Commit(const FileMode& mode);

  const std::string& Destination() const { return destination_; }
  /// The temporary file's descriptor (readable and writable), for checks before Commit.
  int Descriptor() const { return fd_; }

 private:
  PendingFile(std::string destination, std::string temp_path, int fd)
      : destination_(std::move(destination)), temp_path_(std::move(temp_path)), fd_(fd) {}
  void Discard();

  std::string destination_;
  std::string temp_path_;
  int fd_ = -1;
};

/// Writes `content` as the whole new content of `path` (see PendingFile).
Status ReplaceFileWhole(std::string_view path, std::string_view content, const FileMode& mode);

/// Removes the file at `path` durably; a symbolic link there is removed as a link, never
/// followed, and a missing file is no error. A directory at `path` is refused and kept: what is
/// in it may be an administrator's ("remove <path>: is a directory").
Status RemoveFileWhole(std::string_view path);

}  // namespace orvex
