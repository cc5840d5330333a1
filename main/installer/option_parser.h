// The installer's command line, with the rules administrators know from Go programs (-name or --name, "-otp
// value" or "-otp=value", switches alone or "=<truth value>", parsing stops at the first non-option or at
// "--"). Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct InstallerOptions {
  std::string otp;
  bool version = false;
  bool show_info = false;
  bool uninteractive = false;
  // The modes for after the first run: at most one, never with -otp.
  bool check = false;
  bool uninstall = false;
  bool diagnostics = false;
  std::string diagnostics_path;  // "-" for standard output
  bool json = false;             // -check, -uninstall
  bool offline = false;          // -check, -diagnostics

  bool operator==(const InstallerOptions&) const = default;
};

/// The outcome of parsing: the options, or the end of the process with `exit_status`
/// (0 after a help request, 2 for a bad command line) and `error_output` for standard error.
struct ParsedCommandLine {
  std::optional<InstallerOptions> options;
  int exit_status = 0;
  std::string error_output;
};

/// The mode a parsed command line asks for, the version and show-info modes first.
enum class RunModeKind { kVersion, kShowInfo, kCheck, kUninstall, kDiagnostics, kInstall };
RunModeKind ModeOf(const InstallerOptions& options);

/// Parses `args`, whose first element is the program name as invoked. Repeated options:
/// the last one wins.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

/// "Usage of <program>:" followed by the options in alphabetical order with their help texts.
std::string UsageText(std::string_view program);

}  // namespace orvex
