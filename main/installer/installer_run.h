// One run of the installer's driver: its options, the operations it calls, the process-wide
// agent state and the exit status. The operations are a small seam so that the run modes and
// the install sequences can be tested in-process with fakes; by default they are the real
// ones. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "handlers/update/activation.h"
#include "libs/base/error.h"
#include "libs/net/connectivity_check.h"
#include "libs/state/agent_state.h"
#include "main/installer/option_parser.h"

namespace orvex {

inline constexpr std::string_view kModuleLabel = "orvexagent-core";
inline constexpr std::string_view kEnterPrompt = "\nPress 'Enter' to exit...";

/// Everything the driver does to the outside world.
struct InstallerOps {
  std::function<bool()> is_root;
  std::function<ConnectivityResult()> connectivity_check;
  std::function<Result<AgentState>()> load_state;
  std::function<Result<std::string>()> machine_entropy;
  std::function<Result<std::string>()> hostname;
  std::function<Status()> create_paths;
  std::function<Status(const AgentState&, std::string_view otp)> enroll_machine;
  std::function<Status(const AgentState&)> commit_state;
  std::function<Status(const AgentState&)> setup_update;
  /// The OTP of the enrolment (empty when there was none) is kept out of its error texts.
  std::function<Result<Activation>(const AgentState&, std::string_view otp)> check_activation;
  std::function<Result<std::string>(const AgentState&)> first_update;
  /// The agent log's Log: at level 0 it writes the record and throws SafetyPanic.
  std::function<void(uint32_t level, std::string_view message, std::string_view module, AgentState state)>
      log;
  std::function<void(std::string_view text)> write_stdout;
  /// One line of standard input, line feed included; `secret` hides the typing on a terminal.
  std::function<Result<std::string>(bool secret)> read_line;

  /// The real operations, on the installed agent's tree.
  static InstallerOps Real();
};

class InstallerRun {
 public:
  InstallerRun(InstallerOptions options, InstallerOps ops)
      : options_(std::move(options)), ops_(std::move(ops)) {}

  const InstallerOptions& Options() const { return options_; }
  InstallerOps& Ops() { return ops_; }

  /// The process-wide state: empty at first, replaced by the enrolment, enabled on activation.
  AgentState state;
  /// The OTP this run enrolled with: the backend knows it, and may send it back in later
  /// answers too, which error texts quote.
  std::string otp;
  /// 1 from the start; only a completed installation sets 0.
  int exit_status = 1;

  /// Log with the module label and the state as it stands now.
  void Log(uint32_t level, std::string_view message);
  /// Log at the panic level: writes the error record and ends the run through the exit routine.
  [[noreturn]] void Fatal(std::string_view message);
  void Write(std::string_view text) { ops_.write_stdout(text); }
  /// Writes the Enter prompt and waits for a line end or the end of input.
  void WaitForEnter();

 private:
  InstallerOptions options_;
  InstallerOps ops_;
};

}  // namespace orvex
