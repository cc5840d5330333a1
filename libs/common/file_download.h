// Downloading one file with the size announced by a HEAD request. Blocks the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "libs/common/error.h"
#include "libs/common/file_replace.h"

namespace orvex {

/// Error texts of the download, for callers and tests that recognise them.
inline constexpr std::string_view kSizeMismatchText =
    "written bytes mismatch expected file size, download may be corrupted";

struct DownloadOptions {
  /// Mode of the installed file: a new file gets 0666 reduced by the umask, an existing
  /// destination keeps its permission bits, unless `exact` is set.
  FileMode mode{0666, /*agent_private=*/false, std::nullopt};
  /// Runs on the complete downloaded file (a private temporary file, `size` bytes, read
  /// through `fd` with pread or mmap) before it replaces the destination; an error stops the
  /// installation and is returned unchanged.
  std::function<Status(int fd, int64_t size)> verify;
};

/// Fetches `url` into `destination`; the destination is replaced only by a complete file
/// of the announced size, and is untouched after any failure.
Status DownloadFile(std::string_view destination, std::string_view url);
Status DownloadFile(std::string_view destination, std::string_view url, const DownloadOptions& options);

}  // namespace orvex
