// Downloads one URL into one file with DownloadFile and nothing else, so that the process's
// time and peak resident memory are the download's:
//   download_driver URL DESTINATION
// Exit status 0 on success; otherwise the error's text on standard error and status 1.
#include <limits>
#include <string>

#include "libs/base/console.h"
#include "libs/net/file_download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    orvex::WriteStderr("usage: download_driver URL DESTINATION\n");
    return 2;
  }
  // The benchmark's 1 GiB file is larger than an updater may be: the size bound is lifted so
  // that the same download path is measured at a size where throughput and memory show.
  orvex::DownloadOptions options;
  options.max_size = std::numeric_limits<int64_t>::max();
  const orvex::Status done = orvex::DownloadFile(argv[2], argv[1], options);
  if (!done) {
    orvex::WriteStderr(done.error().Text() + "\n");
    return 1;
  }
  return 0;
}
