/*
 * Turns the command line into options, or into an exit status with the text to print.
 * ParseCommandLine walks the arguments from left to right, looks each name up in one option table,
 * stores the values through SetOption and checks the combination once the walk is over. The same
 * table produces the usage text, which help requests and rejected command lines both carry.
 * Callers use ModeOf on the accepted options to choose what to run.
 */
#include "main/installer/option_parser.h"

#include <array>
#include <cstdio>

namespace orvex {
namespace {

// A kText option takes its value after "=" or from the next argument. A kSwitch option takes one
// only after "=", so an argument that follows it is read on its own.
enum class OptionKind { kText, kSwitch };

struct OptionSpec {
  std::string_view name;
  OptionKind kind;
  std::string_view help;
};

// In alphabetical order, the order of the usage text.
constexpr std::array<OptionSpec, 9> kOptions{{
    {"check", OptionKind::kSwitch,
     "Check the agent on this machine and exit: 0 healthy, 3 degraded, 4 not enrolled, 5 broken"},
    {"diagnostics", OptionKind::kText,
     "Write a support bundle (tar.gz) to this new file, - for standard output"},
    {"json", OptionKind::kSwitch, "With -check or -uninstall: print one JSON object"},
    {"offline", OptionKind::kSwitch, "With -check or -diagnostics: skip the backend and download probes"},
    {"otp", OptionKind::kText, "Enroll campaign OTP"},
    {"show-info", OptionKind::kSwitch, "Display agent version and info"},
    {"uninstall", OptionKind::kSwitch, "Remove the agent from this machine"},
    {"uninteractive", OptionKind::kSwitch, "Don't require interaction during installation"},
    {"version", OptionKind::kSwitch, "Show current version and exit"},
}};

// Matches the whole name, case included, with the dashes already removed. The result points into
// the constant table and stays valid for the whole process; null means the name is unknown.
const OptionSpec* FindOption(std::string_view name) {
  for (const auto& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Accepts these exact spellings and nothing else: "yes" and the empty string give nullopt. Callers
// must check for a value before using it, because nullopt and false mean different things here.
std::optional<bool> ParseTruth(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// A value quoted for a diagnostic line, so that control characters cannot break the line.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the test for values
    // below 0x20. As an unsigned value it is left unchanged, so UTF-8 text stays readable.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Room for a backslash, an x, two hexadecimal digits and the terminating NUL.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// `on` matters for switches and `value` for text options. A name that matches no line is ignored
// without an error, so an option added to kOptions needs a line here as well.
void SetOption(InstallerOptions& options, std::string_view name, bool on, std::string value) {
  if (name == "check") options.check = on;
  if (name == "diagnostics") {
    // The mode is recorded apart from the path. With "-diagnostics=" the path is empty but the
    // mode is set, which lets Conflict reject the command line instead of letting it pass as an
    // installation.
    options.diagnostics = true;
    options.diagnostics_path = std::move(value);
    return;
  }
  if (name == "json") options.json = on;
  if (name == "offline") options.offline = on;
  if (name == "uninstall") options.uninstall = on;
  if (name == "otp") options.otp = std::move(value);
  if (name == "show-info") options.show_info = on;
  if (name == "uninteractive") options.uninteractive = on;
  if (name == "version") options.version = on;
}

// Why a command line asks for something no mode does, or nothing when it is sound. The version
// and show-info modes ignore every other option, as they always have.
std::optional<std::string> Conflict(const InstallerOptions& options, bool otp_given) {
  if (options.version || options.show_info) return std::nullopt;
  // Each mode counts as 1, so "-check -uninstall" gives 2 and is rejected, while an installation
  // gives 0.
  const int modes = int{options.check} + int{options.uninstall} + int{options.diagnostics};
  if (modes > 1) return "only one of -check, -diagnostics and -uninstall can be given";
  // Looks at whether the option was given, not at its text: "-uninstall -otp=" is rejected
  // although the OTP is empty.
  if (modes == 1 && otp_given) return "-otp cannot be given with -check, -diagnostics or -uninstall";
  if (options.diagnostics && options.diagnostics_path.empty())
    return "-diagnostics needs a path (- for standard output)";
  if (options.json && !options.check && !options.uninstall) return "-json needs -check or -uninstall";
  if (options.offline && !options.check && !options.diagnostics)
    return "-offline needs -check or -diagnostics";
  return std::nullopt;
}

}  // namespace

// The order decides when several are set. Conflict lets version and show-info through together
// with other options, so these two must be tested first; of the remaining modes an accepted
// command line has at most one.
RunModeKind ModeOf(const InstallerOptions& options) {
  if (options.version) return RunModeKind::kVersion;
  if (options.show_info) return RunModeKind::kShowInfo;
  if (options.check) return RunModeKind::kCheck;
  if (options.uninstall) return RunModeKind::kUninstall;
  if (options.diagnostics) return RunModeKind::kDiagnostics;
  return RunModeKind::kInstall;
}

std::string UsageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& option : kOptions) {
    out += "  -" + std::string(option.name);
    if (option.kind == OptionKind::kText) out += " string";
    out += "\n    \t" + std::string(option.help) + "\n";
  }
  return out;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string() : args[0];
  // Every rejection has the same form: status 2, the diagnostic on its own line, then the usage
  // text.
  const auto reject = [&](const std::string& diagnostic) {
    return ParsedCommandLine{std::nullopt, 2, diagnostic + "\n" + UsageText(program)};
  };
  InstallerOptions options;
  bool otp_given = false;
  // Starts after the program name. With an empty `args` the loop does not run, and the default
  // options are accepted.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    // A view into `arg`, which belongs to the caller's vector, so it stays valid when `i` moves on
    // to fetch a value.
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return reject("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Splits at the first "=" only: "--otp=a=b c" gives the name "otp" and the value "a=b c". The
    // value is copied before `name` is shortened, because the position refers to the full text.
    if (const size_t equals = name.find('='); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    const OptionSpec* option = FindOption(name);
    if (option == nullptr) {
      // Help ends parsing where it stands, so "-h -unknown" returns 0 while "-unknown -h" is
      // rejected at its first argument.
      if (name == "h" || name == "help") return ParsedCommandLine{std::nullopt, 0, UsageText(program)};
      return reject("flag provided but not defined: -" + std::string(name));
    }
    if (option->kind == OptionKind::kSwitch) {
      bool on = true;
      if (value) {
        const auto truth = ParseTruth(*value);
        if (!truth)
          return reject("invalid boolean value " + Quoted(*value) + " for -" + std::string(name) +
                        ": parse error");
        on = *truth;
      }
      SetOption(options, name, on, {});
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return reject("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-otp -version" sets the OTP to
      // "-version". Advancing `i` keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (name == "otp") otp_given = true;
    SetOption(options, name, false, std::move(*value));
  }
  // Checked after the loop because the last value of an option wins: "-check=false -otp x" is
  // accepted, since no mode is left on at the end.
  if (auto conflict = Conflict(options, otp_given)) return reject(*conflict);
  return ParsedCommandLine{options, 0, {}};
}

}  // namespace orvex
