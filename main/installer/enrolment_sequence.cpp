/*
 * Takes a machine from its first check to a committed state, reaching the network, console and
 * system through run.Ops(). A failed step calls run.Fatal, which throws, so the code after it can
 * rely on the step's value. The state is committed after enrolment succeeds, so a failed enrolment
 * stores nothing new.
 */
#include "main/installer/enrolment_sequence.h"

#include <algorithm>

#include "environments/settings.h"
#include "libs/log/logger.h"

namespace orvex {
namespace {

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string NormaliseOtp(std::string otp) {
  // The order matters: "abc\r\n" loses its line feed first, which exposes the carriage return to
  // the next line.
  if (!otp.empty() && otp.back() == '\n') otp.pop_back();
  if (!otp.empty() && otp.back() == '\r') otp.pop_back();
  // Quotes go last, so a line end inside them, as in "abc\n" with its quotes, survives and is
  // refused as a control character.
  std::erase(otp, '"');
  return otp;
}

std::optional<std::string> FindControlCharacter(std::string_view otp) {
  for (size_t i = 0; i < otp.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative and count as control characters.
    const auto c = static_cast<unsigned char>(otp[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // The two halves of the byte index the digits: 0x0D gives '0' and 'D', and "abc\rd" reports
      // position 4.
      return std::string{'0', 'x', kHex[c >> 4], kHex[c & 0xf]} + " at position " + std::to_string(i + 1);
    }
  }
  return std::nullopt;
}

std::optional<int> RunEnrolmentSequence(InstallerRun& run) {
  InstallerOps& ops = run.Ops();
  run.Write("Checking connectivity requirements...\n");
  const ConnectivityResult reach = ops.connectivity_check();
  if (!reach.all_reachable) {
    run.Fatal("Connectivity requirements not met for these hostnames: " + Join(reach.failed_urls, ", "));
  }

  // A state that cannot be read counts as none.
  const AgentState stored = ops.load_state().value_or(AgentState{});
  if (!stored.machine_id.empty()) {
    run.Write("Machine state already present with id: " + stored.machine_id);
    if (!run.Options().uninteractive) {
      run.WaitForEnter();
      return 0;
    }
  }

  std::string otp = run.Options().otp;
  if (otp.empty()) {
    run.Write("[?] Insert the OTP to enroll this machine to a campaign\n");
    auto line = ops.read_line(/*secret=*/true);
    if (!line) run.Fatal("Error acquiring campaign OTP: " + line.error().Text());
    otp = std::move(*line);
  }
  otp = NormaliseOtp(std::move(otp));
  // Pressing Enter alone, or giving just a pair of quotes, ends here.
  if (otp.empty()) run.Fatal("Can't acquire campaign OTP but did not get any error");
  // The message names the character only: the OTP itself is never repeated.
  if (auto control = FindControlCharacter(otp))
    run.Fatal("Invalid campaign OTP: control character " + *control);

  auto machine_id = ops.machine_entropy();
  if (!machine_id) run.Fatal("Error creating machine entropy: " + machine_id.error().Text());
  auto hostname = ops.hostname();
  if (!hostname) run.Fatal("Error acquiring machine hostname: " + hostname.error().Text());

  // Set before the log call and the steps below, so their records carry the new state.
  run.state = AgentState{*machine_id, false, *hostname, std::string(settings::kUpdateChannel)};
  run.Log(static_cast<uint32_t>(Level::kInfo), "New machine state: " + StateToJson(run.state));

  if (auto paths = ops.create_paths(); !paths) run.Fatal("Error creating paths: " + paths.error().Text());
  run.otp = otp;
  if (auto enrolled = ops.enroll_machine(run.state, otp); !enrolled) {
    run.Fatal("Error enrolling the new machine: " + enrolled.error().Text());
  }
  // The message ends with its colon: the error's text is deliberately not appended.
  if (auto saved = ops.commit_state(run.state); !saved) run.Fatal("Error saving the current machine state: ");
  return std::nullopt;
}

}  // namespace orvex
