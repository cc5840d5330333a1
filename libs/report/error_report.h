// The error-report hook: reports every error-level record to the Sentry-protocol tracker
// named by the ERROR_REPORT_DSN build setting. Start-up only: main thread, before any other
// thread logs.
#pragma once

#include <string_view>

#include "libs/tree/agent_tree.h"

namespace orvex {

class Logger;

/// Start-up of the error reporting, called last by InitAgentLog on the main thread, for the
/// installed agent's tree. A DSN that cannot be used ends the process with the fatal record
/// "sentry.Init: ..." (status 1).
void InitSentry();

/// InitSentry with its inputs named: reports go to `dsn`; the hook is registered on `logger`,
/// whose fatal write ends the start-up when the DSN cannot be used. The tags come from the
/// build settings, the run's UUID, and the agent certificate and stored state in `tree`.
void InitErrorReporting(std::string_view dsn, Logger& logger, const AgentTree& tree);

}  // namespace orvex
