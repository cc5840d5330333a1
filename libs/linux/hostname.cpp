/*
 * Asks uname(2) for the node name and turns a failed call into an errno-based error.
 */
#include "libs/linux/hostname.h"

#include <sys/utsname.h>

#include <cerrno>

namespace orvex {

Result<std::string> GetHostname() {
  struct utsname names {};
  if (::uname(&names) != 0) return Fail(Error::FromErrno("uname", errno));
  return std::string(names.nodename);
}

}  // namespace orvex
