// Start-up of the companion modules' loggers (korvane-agent, nsclient, system-monitor):
// each creates its log directory and configures its logger; nothing is written to them.
// Called once on the main thread after InitAgentLog, in this order.
#pragma once

#include "libs/base/error.h"

namespace orvex {

/// An error (the directory cannot be created) must end the process with status 2.
Status InitKorvaneAgentLog();
Status InitNsclientLog();
Status InitSystemMonitorLog();

}  // namespace orvex
