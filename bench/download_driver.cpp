// Downloads one URL into one file with DownloadFile and nothing else, so that the process's
// time and peak resident memory are the download's:
//   download_driver URL DESTINATION
// Exit status 0 on success; otherwise the error's text on standard error and status 1.
#include <string>

#include "libs/common/console.h"
#include "libs/common/file_download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    orvex::WriteStderr("usage: download_driver URL DESTINATION\n");
    return 2;
  }
  const orvex::Status done = orvex::DownloadFile(argv[2], argv[1]);
  if (!done) {
    orvex::WriteStderr(done.error().Text() + "\n");
    return 1;
  }
  return 0;
}
