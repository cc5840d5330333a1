/*
 * Creates a directory path from the top down by recursing on the parent before making the last
 * element.
 */
#include "libs/common/agent_paths.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

namespace orvex {

Status MakeDirectories(std::string_view path, unsigned mode, bool agent_private) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir", p, ENOTDIR));
  }
  const size_t slash = p.rfind('/');
  // A slash at index 0 means the parent is the root, which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirectories(p.substr(0, slash), mode, agent_private); !parent) return parent;
  }
  // Private mode clears both write bits, so 0777 becomes 0755 before the umask applies.
  const mode_t effective = agent_private ? (mode & ~mode_t{022}) : mode;
  if (::mkdir(p.c_str(), effective) != 0) {
    // Saved because the stat below may overwrite errno.
    const int err = errno;
    // Another process may have created it meanwhile.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir", p, err));
  }
  return {};
}

}  // namespace orvex
