/*
 * Applies two settings in order, stopping at the first failure; when prctl fails, SIGPIPE stays
 * ignored.
 */
#include "libs/linux/process_hardening.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>

namespace orvex {

Status HardenProcess() {
  // The empty braces also zero sa_flags, which is not set below.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return Fail(Error::FromErrno("sigaction", errno));
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail(Error::FromErrno("prctl", errno));
  return {};
}

}  // namespace orvex
