// A gzip-compressed tar archive written as a stream to a file descriptor: the support bundle's
// format, which GNU tar, Python's tarfile and every unpacker read. Entries are POSIX ustar
// headers, with a pax extended header where a name does not fit ustar's fields; every entry is
// root's, with the mode and time the caller gives.
//
// The archive's size is bounded before a byte is written: an entry is only added when the
// uncompressed stream, with it and with what the caller keeps back, stays within the most that
// zlib may make of it in the worst case (deflateBound), so the compressed file never passes the
// bound whatever the content. One writer per archive, used from one thread.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace orvex {

/// The size of a tar block; headers and contents are padded to whole blocks.
inline constexpr int64_t kTarBlock = 512;

/// What a finished archive came to.
struct FinishedArchive {
  int64_t size = 0;    // bytes written to the descriptor
  std::string sha256;  // of those bytes, lower-case hex
};

class TarGzipWriter {
 public:
  /// Writes to `fd` (not owned, not closed); the compressed archive holds at most `limit`
  /// bytes. `mtime` is every entry's time.
  TarGzipWriter(int fd, int64_t limit, WallTime mtime);
  ~TarGzipWriter();
  TarGzipWriter(const TarGzipWriter&) = delete;
  TarGzipWriter& operator=(const TarGzipWriter&) = delete;

  /// How many bytes of the uncompressed tar stream an entry named `name` of `size` bytes takes
  /// (its headers and its padded content).
  static int64_t EntryStreamSize(std::string_view name, int64_t size);

  /// Whether an entry named `name` of `size` bytes still fits when `reserve` bytes of the
  /// uncompressed stream are kept back for entries that must follow it.
  bool Fits(std::string_view name, int64_t size, int64_t reserve = 0) const;

  /// Adds a directory entry (`name` ends in '/').
  Status AddDirectory(std::string_view name, unsigned mode);
  /// Adds a regular file holding `content`. Refused, with nothing written, when it does not fit.
  Status AddFile(std::string_view name, std::string_view content, unsigned mode);

  /// Ends the archive (the two zero blocks) and the gzip stream; nothing can be added after.
  Result<FinishedArchive> Finish();

  /// The most the uncompressed stream may hold for the given bound (for tests).
  int64_t StreamBudget() const { return stream_budget_; }

 private:
  Status AddEntry(std::string_view name, char type, std::string_view content, unsigned mode);
  Status Deflate(std::string_view bytes, int flush);
  Status WriteOut(const unsigned char* data, size_t size);

  int fd_;
  int64_t mtime_;
  int64_t stream_budget_ = 0;  // the most the uncompressed stream may hold, end blocks included
  int64_t stream_size_ = 0;    // uncompressed bytes given so far
  int64_t written_ = 0;        // compressed bytes written so far
  bool started_ = false;
  bool finished_ = false;
  std::unique_ptr<z_stream> zs_;
  struct Digest;
  std::unique_ptr<Digest> digest_;
};

}  // namespace orvex
