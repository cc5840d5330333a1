// A program that does nothing but is linked with the same shared libraries as the installer
// (libcurl, OpenSSL, zlib, the C++ runtime): the start-up the installer pays before its main
// runs, shown next to the start-up row.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <string>

int main(int argc, char**) {
  // One use of each library keeps it a load-time dependency.
  const std::string versions = std::string(curl_version()) + OpenSSL_version(OPENSSL_VERSION) + zlibVersion();
  return versions.empty() && argc < 0;
}
