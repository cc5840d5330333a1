// The health check's judgement of one machine: each check applies the installer's own rules
// (the tree's repair rules, the state reader, the identity, the unit texts) to what it finds,
// and changes nothing. Where the machine is looked at is given as a CheckedMachine, so that
// tests judge temporary trees with fixed answers for systemd, the identity and the network.
// Main thread only; the two probes run on threads of their own while the machine is looked at,
// so `probe` must be safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/net/connectivity_check.h"
#include "libs/pki/certificate_reader.h"
#include "libs/state/agent_state.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

/// Exit statuses of -check, one per overall status.
inline constexpr int kCheckHealthy = 0;
inline constexpr int kCheckDegraded = 3;
inline constexpr int kCheckNotEnrolled = 4;
inline constexpr int kCheckBroken = 5;

/// Where and how the check looks.
struct CheckedMachine {
  AgentTree tree;
  /// The unit directories, in the order the installer chooses them, each ending in "/".
  std::vector<std::string> unit_directories;
  /// The unit texts this installer writes.
  std::string_view service_text;
  std::string_view timer_text;
  /// The machine identifier derived now.
  std::function<Result<std::string>()> derive_machine_id;
  /// Runs a program without a shell, standard output captured (systemctl).
  std::function<Status(const std::vector<std::string>& argv, std::string* stdout_text)> run_program;
  /// The backend's and the download site's URL, and one probe of a URL (any thread).
  std::string backend_url;
  std::string download_url;
  std::function<ProbeAnswer(const std::string& url)> probe;

  /// The installed agent on this machine.
  static CheckedMachine Real();
};

enum class CheckResult { kOk, kWarn, kFail, kSkip };

/// "ok", "warn", "fail", "skip".
std::string_view CheckResultName(CheckResult result);

struct CheckLine {
  std::string name;
  CheckResult result = CheckResult::kOk;
  std::string detail;
};

/// One probe's limit: a look at a machine never waits long.
inline constexpr std::chrono::seconds kProbeLimit{15};
/// A certificate this close to its end is reported.
inline constexpr int kCertificateWarningDays = 30;

struct CheckReport {
  std::string status;  // "healthy", "degraded", "not-enrolled", "broken"
  int exit_status = 0;
  std::optional<std::string> stored_machine_id;
  std::optional<std::string> derived_machine_id;
  std::optional<AgentState> state;
  std::optional<CertificateFacts> certificate;
  int certificate_days_left = 0;
  std::vector<CheckLine>
      checks;  // tree, state, identity, key, certificate, updater, units, backend, download
};

/// Runs every check, in order; `offline` skips the two probes. "Now" is the program's clock.
CheckReport CheckMachine(const CheckedMachine& machine, bool offline);

/// The report as one compact JSON object (no line end).
std::string CheckReportJson(const CheckReport& report);

/// The report as aligned columns, then "status: <status>", each line ending in a line feed.
std::string CheckReportText(const CheckReport& report);

}  // namespace orvex
