// Runs one DownloadFile, for tests that need a build with shortened time limits (the stall
// limit): download_probe DESTINATION URL. Prints nothing on success (status 0); the error's
// text on standard error otherwise (status 1).
#include <cstdio>

#include "libs/net/file_download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: orvex-download-probe DESTINATION URL\n", stderr);
    return 2;
  }
  orvex::Status result = orvex::DownloadFile(argv[1], argv[2]);
  if (result) return 0;
  std::fprintf(stderr, "%s\n", result.error().Text().c_str());
  return 1;
}
