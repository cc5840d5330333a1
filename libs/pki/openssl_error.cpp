/*
 * Drains the calling thread's OpenSSL error queue into one Error; the loop ends when ERR_get_error
 * returns 0 for an empty queue.
 */
#include "libs/pki/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace orvex {

Error OpenSslError(std::string_view what) {
  std::string text(what);
  bool first = true;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += first ? ": " : "; ";
    text += buffer;
    first = false;
  }
  return Error(std::move(text));
}

}  // namespace orvex
