// Console output. Everything the program writes to standard output or standard error goes
// through these two calls, unbuffered, so console texts and log lines keep their order.
// Failures to write are ignored. Safe from any thread (one write(2) loop per call).
#pragma once

#include <string_view>

namespace orvex {

void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

/// One line of an HTTP client on standard error, "<local time to the microsecond> ERROR <tag>
/// <text>" (time from the program's clock): a failed attempt, or a wait before the next. These
/// lines stay out of the agent log.
void WriteClientLine(std::string_view tag, std::string_view text);

}  // namespace orvex
