// Reading a line from the console. Main thread only (it may change the terminal's settings
// for the duration of one read).
#pragma once

#include <string>

#include "libs/base/error.h"

namespace orvex {

/// Reads `fd` up to and including the first line feed, one byte at a time so nothing after
/// the line is consumed. Input that ends before a line feed gives the error "EOF"; a failed
/// read gives "read /dev/stdin: <reason>". With `hide_echo` and a terminal on `fd`, the
/// terminal does not echo what is typed (a secret), its settings are restored afterwards and
/// a line end is written to standard output in place of the one not echoed.
Result<std::string> ReadConsoleLine(int fd, bool hide_echo);

/// ReadConsoleLine on standard input.
Result<std::string> ReadStdinLine(bool hide_echo);

}  // namespace orvex
