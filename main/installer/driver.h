// The installer's driver: start-up, options, privilege check, run modes and the exit routine.
// Runs on the main thread only.
#pragma once

namespace orvex {

/// Runs the whole program; never returns (every way out ends the process).
[[noreturn]] int RunInstaller(int argc, char** argv);

}  // namespace orvex
