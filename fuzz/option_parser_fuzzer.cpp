// The command-line parser on arbitrary argument vectors (the input split on NUL bytes, the
// first part being the program name): it never crashes, every outcome is one of the three
// kinds, and accepted options, written back as a canonical command line, parse the same.
#include "fuzz/fuzz_check.h"
#include "main/installer/option_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  const std::vector<std::string> args = fuzz::SplitOnNul(fuzz::AsText(data, size));
  const ParsedCommandLine parsed = ParseCommandLine(args);
  const std::string usage = UsageText(args[0]);
  if (!parsed.options) {
    if (parsed.exit_status == 0) {
      fuzz::Check(parsed.error_output == usage, "a help request prints the usage text alone");
    } else {
      fuzz::Check(parsed.exit_status == 2, "a bad command line ends with status 2");
      fuzz::Check(parsed.error_output.size() > usage.size() && parsed.error_output.ends_with("\n" + usage),
                  "a bad command line prints a diagnostic line, then the usage text");
    }
    return 0;
  }
  fuzz::Check(parsed.exit_status == 0 && parsed.error_output.empty(), "accepted options print nothing");

  const InstallerOptions& options = *parsed.options;
  const auto truth = [](bool on) { return std::string(on ? "true" : "false"); };
  // -otp only where the line may carry it: not beside a mode for after the first run, unless
  // the version or show-info mode ignores that mode anyway.
  const bool later_mode = options.check || options.uninstall || options.diagnostics;
  std::vector<std::string> canonical = {args[0]};
  if (!later_mode || options.version || options.show_info) {
    canonical.insert(canonical.end(), {"--otp", options.otp});
  }
  if (options.diagnostics) canonical.insert(canonical.end(), {"--diagnostics", options.diagnostics_path});
  canonical.insert(canonical.end(),
                   {"-version=" + truth(options.version), "-show-info=" + truth(options.show_info),
                    "-uninteractive=" + truth(options.uninteractive), "-check=" + truth(options.check),
                    "-uninstall=" + truth(options.uninstall), "-json=" + truth(options.json),
                    "-offline=" + truth(options.offline), "--", "-otp=ignored"});
  const ParsedCommandLine again = ParseCommandLine(canonical);
  fuzz::Check(again.options.has_value(), "the canonical command line of accepted options is accepted");
  fuzz::Check(*again.options == options, "the canonical command line gives the same options");
  return 0;
}
