/*
 * Turns errno values into error texts by joining the operation, the path if there is one, and the
 * system's reason.
 */
#include "libs/base/error.h"

#include <cctype>
#include <cstring>

namespace orvex {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The cast matters: tolower is undefined for a negative char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(errnum));
}

Error Error::FromErrno(std::string_view op, int errnum) {
  return Error(std::string(op) + ": " + ErrnoText(errnum));
}

}  // namespace orvex
