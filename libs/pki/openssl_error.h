// Error values from OpenSSL's per-thread error queue. Call on the thread whose OpenSSL call
// failed; the queue is emptied so later errors are not mixed with this one.
#pragma once

#include <string_view>

#include "libs/base/error.h"

namespace orvex {

/// "<what>: <queued OpenSSL errors, oldest first, joined by "; ">", or just `what` when the
/// queue is empty.
Error OpenSslError(std::string_view what);

}  // namespace orvex
