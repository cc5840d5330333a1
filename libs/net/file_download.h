// Downloading one file with the size announced by a HEAD request: up to four HEAD and four GET
// attempts without pauses; a 429 or 503 answer is waited out and asked again as
// libs/net/throttle.h says, without counting as an attempt. A chain without a pinned key ends
// the download at once. Blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/tree/file_replace.h"

namespace orvex {

/// The short name of the download in its wait lines on standard error.
inline constexpr std::string_view kDownloadTag = "FILE-DOWNLOAD";

/// Error texts of the download, for callers and tests that recognise them.
inline constexpr std::string_view kSizeMismatchText =
    "written bytes mismatch expected file size, download may be corrupted";

/// The most a download stores: the limit when the HEAD answer announces no size, and the
/// largest size it may announce.
inline constexpr int64_t kMaxDownloadSize = int64_t{256} << 20;
/// The overall time limit of one GET attempt (the HEAD requests have the transport's default).
inline constexpr std::chrono::milliseconds kDownloadAttemptLimit = std::chrono::minutes(30);

/// The build's pinned keys of the download site; empty: not pinned.
std::vector<std::string> DownloadSitePins();

struct DownloadOptions {
  /// Mode of the installed file: a new file gets 0666 reduced by the umask, an existing
  /// destination keeps its permission bits, unless `exact` is set.
  FileMode mode{0666, /*agent_private=*/false, std::nullopt};
  /// Runs on the complete downloaded file (a private temporary file, `size` bytes, read
  /// through `fd` with pread or mmap) before it replaces the destination; an error stops the
  /// installation and is returned unchanged.
  std::function<Status(int fd, int64_t size)> verify;
  /// See kMaxDownloadSize; smaller only in tests.
  int64_t max_size = kMaxDownloadSize;
  /// The keys the download site's chain must hold (see HttpOptions): the build's.
  std::vector<std::string> pinned_keys = DownloadSitePins();
};

/// Fetches `url` (https only, redirects included) into `destination`; the destination is
/// replaced only by a complete file of the announced size, and is untouched after any failure.
/// The body is never stored past the announced size, nor past `max_size`.
Status DownloadFile(std::string_view destination, std::string_view url);
Status DownloadFile(std::string_view destination, std::string_view url, const DownloadOptions& options);

}  // namespace orvex
