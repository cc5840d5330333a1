// The error-report hook: reports every error-level record to the Sentry-protocol tracker
// named by the ERROR_REPORT_DSN build setting.
#pragma once

namespace orvex {

/// Start-up of the error reporting, called last by initAgentLog on the main thread.
/// A DSN that cannot be used ends the process with the fatal record "sentry.Init: ..." (status 1).
void initSentry();

}  // namespace orvex
