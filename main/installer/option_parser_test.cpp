/*
 * Exercises the parser through tables of command lines, each with the options, mode or error
 * output expected from it. Parse puts a fixed program name in front of the arguments, and kUsage
 * is the usage text for that same name. Comparisons are exact, so a change to a diagnostic, a help
 * text or the order of the options shows up here.
 */
#include "main/installer/option_parser.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

// Written out in full instead of being derived from the parser's table, so adding an option or
// rewording its help means changing this text too. The options are in alphabetical order, and
// those that take text have "string" after their name.
const std::string kUsage =
    "Usage of ./orvexagent-setup:\n"
    "  -check\n"
    "    \tCheck the agent on this machine and exit: 0 healthy, 3 degraded, 4 not enrolled, 5 broken\n"
    "  -diagnostics string\n"
    "    \tWrite a support bundle (tar.gz) to this new file, - for standard output\n"
    "  -json\n"
    "    \tWith -check or -uninstall: print one JSON object\n"
    "  -offline\n"
    "    \tWith -check or -diagnostics: skip the backend and download probes\n"
    "  -otp string\n"
    "    \tEnroll campaign OTP\n"
    "  -show-info\n"
    "    \tDisplay agent version and info\n"
    "  -uninstall\n"
    "    \tRemove the agent from this machine\n"
    "  -uninteractive\n"
    "    \tDon't require interaction during installation\n"
    "  -version\n"
    "    \tShow current version and exit\n";

// Sets the four fields the cases below vary. The remaining ones keep their defaults, so comparing
// with the result also checks that parsing did not turn on a mode, -json or -offline.
InstallerOptions Opts(std::string otp, bool version, bool show_info, bool uninteractive) {
  InstallerOptions o;
  o.otp = std::move(otp);
  o.version = version;
  o.show_info = show_info;
  o.uninteractive = uninteractive;
  return o;
}

// The parser skips the first element as the program name. Without the insertion the first option
// of each case would be lost.
ParsedCommandLine Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "./orvexagent-setup");
  return ParseCommandLine(args);
}

// Covers the accepted forms: one or two dashes, a value after "=" or as the next argument,
// repeated options and the truth values. The last cases check where parsing stops: in "stray
// -unknown" the unknown option is not reported, because the first argument has already ended the
// options.
TEST(OptionParserTest, AcceptedCommandLines) {
  const struct {
    std::vector<std::string> args;
    InstallerOptions want;
  } cases[] = {
      {{}, Opts("", false, false, false)},
      {{"-otp", "abc"}, Opts("abc", false, false, false)},
      {{"--otp", "abc"}, Opts("abc", false, false, false)},
      {{"-otp=abc"}, Opts("abc", false, false, false)},
      {{"--otp=a=b c"}, Opts("a=b c", false, false, false)},
      {{"-otp="}, Opts("", false, false, false)},
      {{"-otp", "-version"}, Opts("-version", false, false, false)},
      {{"-otp", ""}, Opts("", false, false, false)},
      {{"-otp", "first", "-otp=second"}, Opts("second", false, false, false)},
      {{"-version", "-show-info", "--uninteractive"}, Opts("", true, true, true)},
      {{"-version=true"}, Opts("", true, false, false)},
      {{"-version", "-version=false"}, Opts("", false, false, false)},
      {{"-uninteractive=1"}, Opts("", false, false, true)},
      {{"-uninteractive=t"}, Opts("", false, false, true)},
      {{"-uninteractive=T"}, Opts("", false, false, true)},
      {{"-uninteractive=TRUE"}, Opts("", false, false, true)},
      {{"-uninteractive=True"}, Opts("", false, false, true)},
      {{"-show-info=0"}, Opts("", false, false, false)},
      {{"-show-info=f", "-version=F"}, Opts("", false, false, false)},
      {{"-show-info=FALSE", "-version=False", "-uninteractive=false"}, Opts("", false, false, false)},
      {{"-version", "true"}, Opts("", true, false, false)},  // a switch takes no separate value
      {{"stray", "-unknown"}, Opts("", false, false, false)},
      {{"-version", "stray", "-show-info"}, Opts("", true, false, false)},
      {{"-version", "--", "-show-info"}, Opts("", true, false, false)},
      {{"-", "-version"}, Opts("", false, false, false)},
  };
  for (const auto& c : cases) {
    const auto parsed = Parse(c.args);
    std::string line;
    // Brackets show where each argument begins and ends in a failure message: "-otp" followed by
    // an empty argument prints as [-otp][].
    for (const auto& a : c.args) line += "[" + a + "]";
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(parsed.options.has_value()) << line << ": " << parsed.error_output;
    EXPECT_EQ(*parsed.options, c.want) << line;
    EXPECT_EQ(parsed.error_output, "") << line;
  }
}

// Checks the two outcomes without options: help with status 0 and the bare usage text, and a bad
// command line with status 2 and a diagnostic in front of it. Names are reported with one dash
// however many were typed, so "--unknown=1" gives "-unknown", whereas a syntax error repeats the
// argument as it was given.
TEST(OptionParserTest, HelpAndRejectedCommandLines) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string diagnostic;  // empty for help
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"-help=x"}, 0, ""},
      {{"-version", "-h"}, 0, ""},
      {{"-otp"}, 2, "flag needs an argument: -otp"},
      {{"-version", "--otp"}, 2, "flag needs an argument: -otp"},
      {{"-unknown"}, 2, "flag provided but not defined: -unknown"},
      {{"--unknown=1"}, 2, "flag provided but not defined: -unknown"},
      {{"-Version"}, 2, "flag provided but not defined: -Version"},
      {{"-h", "-unknown"}, 0, ""},
      {{"-unknown", "-h"}, 2, "flag provided but not defined: -unknown"},
      {{"-version=yes"}, 2, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-uninteractive="}, 2, "invalid boolean value \"\" for -uninteractive: parse error"},
      {{"-show-info=a\nb"}, 2, "invalid boolean value \"a\\nb\" for -show-info: parse error"},
      {{"---version"}, 2, "bad flag syntax: ---version"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    const auto parsed = Parse(c.args);
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    EXPECT_FALSE(parsed.options.has_value()) << line;
    EXPECT_EQ(parsed.exit_status, c.status) << line;
    // An empty diagnostic marks a help request, for which the output is the usage text with
    // nothing before it.
    EXPECT_EQ(parsed.error_output, c.diagnostic.empty() ? kUsage : c.diagnostic + "\n" + kUsage) << line;
  }
}

// Checks which mode an accepted command line selects and which combinations are refused. The mode
// in the refused cases is a placeholder and is not compared. "-uninstall -otp=" is among them to
// show that an empty OTP counts as given, and "-check=false -otp x" is accepted because the switch
// ends up off.
TEST(OptionParserTest, ModesForAfterTheFirstRun) {
  const struct {
    std::vector<std::string> args;
    RunModeKind mode;
    std::string diagnostic;  // empty when accepted
  } cases[] = {
      {{"-check"}, RunModeKind::kCheck, ""},
      {{"--check", "-json", "-offline", "-uninteractive"}, RunModeKind::kCheck, ""},
      {{"-uninstall", "--json"}, RunModeKind::kUninstall, ""},
      {{"-diagnostics", "-"}, RunModeKind::kDiagnostics, ""},
      {{"--diagnostics=/root/bundle.tar.gz", "-offline"}, RunModeKind::kDiagnostics, ""},
      {{"-check=false", "-otp", "x"}, RunModeKind::kInstall, ""},
      // The version and show-info modes ignore every other option, as before.
      {{"-version", "-check", "-uninstall", "-otp", "x"}, RunModeKind::kVersion, ""},
      {{"-show-info", "-diagnostics", "-", "-json"}, RunModeKind::kShowInfo, ""},
      {{"-check", "-uninstall"},
       RunModeKind::kInstall,
       "only one of -check, -diagnostics and -uninstall can be given"},
      {{"-diagnostics=-", "-check"},
       RunModeKind::kInstall,
       "only one of -check, -diagnostics and -uninstall can be given"},
      {{"-uninstall", "-otp="},
       RunModeKind::kInstall,
       "-otp cannot be given with -check, -diagnostics or -uninstall"},
      {{"-otp", "x", "-check"},
       RunModeKind::kInstall,
       "-otp cannot be given with -check, -diagnostics or -uninstall"},
      {{"-diagnostics="}, RunModeKind::kInstall, "-diagnostics needs a path (- for standard output)"},
      {{"-diagnostics"}, RunModeKind::kInstall, "flag needs an argument: -diagnostics"},
      {{"-json"}, RunModeKind::kInstall, "-json needs -check or -uninstall"},
      {{"-diagnostics", "-", "-json"}, RunModeKind::kInstall, "-json needs -check or -uninstall"},
      {{"-offline", "-otp", "x"}, RunModeKind::kInstall, "-offline needs -check or -diagnostics"},
      {{"-uninstall", "-offline"}, RunModeKind::kInstall, "-offline needs -check or -diagnostics"},
  };
  for (const auto& c : cases) {
    const auto parsed = Parse(c.args);
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    // An accepted case is judged by its mode, a refused one by its status and full output.
    // "-diagnostics" without a value is refused while the arguments are being read,
    // "-diagnostics=" by the check of the combination afterwards, and both end with status 2.
    if (c.diagnostic.empty()) {
      ASSERT_TRUE(parsed.options.has_value()) << line << ": " << parsed.error_output;
      EXPECT_EQ(ModeOf(*parsed.options), c.mode) << line;
    } else {
      EXPECT_FALSE(parsed.options.has_value()) << line;
      EXPECT_EQ(parsed.exit_status, 2) << line;
      EXPECT_EQ(parsed.error_output, c.diagnostic + "\n" + kUsage) << line;
    }
  }
}

// The program name is used as it was typed, directories included.
TEST(OptionParserTest, UsageNamesTheProgramAsInvoked) {
  EXPECT_TRUE(UsageText("/usr/local/bin/orvexagent-setup")
                  .starts_with("Usage of /usr/local/bin/orvexagent-setup:\n"));
  // An empty vector, without even a program name, is accepted and gives the default options, which
  // select the installation.
  EXPECT_EQ(ParseCommandLine({}).options, InstallerOptions{});
}

}  // namespace
}  // namespace orvex
