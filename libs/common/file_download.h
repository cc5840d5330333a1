// Downloading one file with the size announced by a HEAD request. Blocks the calling thread.
#pragma once

#include <string_view>

#include "libs/common/error.h"

namespace orvex {

/// Fetches `url` into `destination`; the destination is replaced only by a complete file
/// of the announced size, and is untouched after any failure.
Status DownloadFile(std::string_view destination, std::string_view url);

}  // namespace orvex
