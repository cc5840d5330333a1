// Process-wide settings the installer makes once, first thing in main, before any other
// thread exists. Programs it starts are not affected (see RunChild).
#pragma once

#include "libs/base/error.h"

namespace orvex {

/// Ignores SIGPIPE, so that a console whose reader has gone only fails the write (EPIPE)
/// instead of ending the installation half way; and makes the process not dumpable, so that
/// no core file (which would hold the OTP and the private key) is ever written and no other
/// process of the same user may trace it. Both are reset for a started program: the spawn
/// gives SIGPIPE its default action back, and exec makes the new program dumpable again.
Status HardenProcess();

}  // namespace orvex
