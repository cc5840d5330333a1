// The run modes and the exit routine, with the driver's operations faked.
#include "main/installer/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "main/installer/fake_installer.h"

namespace orvex {
namespace {

using ::testing::ElementsAre;

const std::string kVersion = "Current OrvexAgent Setup Version: 1.15.6-quality.1";
// The leading line feed puts the prompt on a new line after text that ended without one, such as
// the version, and leaves a blank line after text that ended with one.
const std::string kEnter = "\nPress 'Enter' to exit...";
const std::string kRead = FakeInstaller::kRead;

InstallerOptions Options(bool version, bool show_info, bool uninteractive, std::string otp = "") {
  InstallerOptions o;
  o.version = version;
  o.show_info = show_info;
  o.uninteractive = uninteractive;
  o.otp = std::move(otp);
  return o;
}

// Runs the driver on the fake's operations, so that calls, records and console text collect in
// `fake` for the caller to check. The result is the status the process would end with.
int Drive(FakeInstaller& fake, const InstallerOptions& options) {
  InstallerRun run(options, fake.Ops());
  return RunDriver(run);
}

TEST(DriverTest, VersionModeWinsOverTheOtherOptions) {
  const struct {
    const char* name;
    InstallerOptions options;
    std::string transcript;
  } cases[] = {
      {"uninteractive: no line end, no prompt", Options(true, false, true), kVersion},
      {"interactive: prompt on the next line", Options(true, false, false), kVersion + kEnter + kRead},
      {"with show-info and otp", Options(true, true, true, "otp"), kVersion},
  };
  for (const auto& c : cases) {
    FakeInstaller fake;
    // A state is stored on purpose: if version mode fell through to show-info, it would appear in
    // the transcript.
    fake.stored = AgentState{"id", false, "n", "q"};
    // Version mode returns no status of its own, so the exit routine supplies run.exit_status,
    // which is still 1.
    EXPECT_EQ(Drive(fake, c.options), 1) << c.name;
    EXPECT_EQ(fake.transcript, c.transcript) << c.name;
    EXPECT_THAT(fake.calls, ElementsAre("is_root")) << c.name;
    EXPECT_TRUE(fake.records.empty()) << c.name;
  }
}

TEST(DriverTest, NonRootGetsTheRecordInsteadOfTheVersion) {
  for (const bool uninteractive : {false, true}) {
    FakeInstaller fake;
    fake.admin = false;
    EXPECT_EQ(Drive(fake, Options(true, false, uninteractive)), 1);
    // The root check comes before the version text, so an interactive run shows nothing but the
    // prompt and an uninteractive one nothing at all.
    EXPECT_EQ(fake.transcript, uninteractive ? "" : kEnter + kRead);
    ASSERT_EQ(fake.records.size(), 1u);
    // Level 0 is the one that throws after writing, which is how the run gets from the root check
    // to the exit routine.
    EXPECT_EQ(fake.records[0].level, 0u);
    EXPECT_EQ(fake.records[0].message, "Please run again with admin/root privilege.");
    // The run ended before a machine state was built, so the record carries an empty one.
    EXPECT_EQ(fake.records[0].state, AgentState{});
  }
}

TEST(DriverTest, ShowInfoPromptsOnlyForAStoredMachine) {
  const std::string id(64, 'c');
  // The first three cases are interactive but end without a prompt, because ShowInfo returns 1
  // directly and bypasses the exit routine. An empty state prints as "{ false  }": the id, name
  // and channel are empty, but the spaces between the fields remain.
  const struct {
    const char* name;
    Result<AgentState> stored;
    bool uninteractive;
    std::string transcript;
  } cases[] = {
      {"no state file", Fail("open /opt/orvexagent/etc/.machine_state: no such file or directory"), false,
       kVersion + "\n"},
      {"malformed state file", Fail("unexpected end of JSON input"), false, kVersion + "\n"},
      {"empty MachineID", AgentState{}, false, kVersion + "\n{ false  }\n"},
      {"complete state", AgentState{id, false, "web01", "quality"}, false,
       kVersion + "\n{" + id + " false web01 quality}\n" + kEnter + kRead},
      {"complete state, uninteractive", AgentState{id, true, "web01", "quality"}, true,
       kVersion + "\n{" + id + " true web01 quality}\n"},
  };
  for (const auto& c : cases) {
    FakeInstaller fake;
    fake.stored = c.stored;
    // The OTP is set to show that show-info does not go on to enrolment; the call list below
    // confirms it.
    EXPECT_EQ(Drive(fake, Options(false, true, c.uninteractive, "ignored")), 1) << c.name;
    EXPECT_EQ(fake.transcript, c.transcript) << c.name;
    EXPECT_THAT(fake.calls, ElementsAre("is_root", "load_state")) << c.name;
  }
}

TEST(DriverTest, ExitRoutineRecordsUnknownFailuresOnce) {
  // What decides is the exception's type, not its text. A SafetyPanic adds no record, since Log
  // writes one before raising it, while a runtime_error with the very same wording is recorded as
  // unknown.
  const struct {
    const char* name;
    std::function<void()> raise;
    std::vector<std::string> messages;
  } cases[] = {
      {"library error",
       [] { throw std::runtime_error("vector::_M_range_check: __n (which is 3)"); },
       {"Installer panic due to unknown error: vector::_M_range_check: __n (which is 3)"}},
      {"shorter than the prefix",
       [] { throw std::runtime_error("Safety panic"); },
       {"Installer panic due to unknown error: Safety panic"}},
      {"different beginning",
       [] { throw std::runtime_error("safety panic Bravon: x"); },
       {"Installer panic due to unknown error: safety panic Bravon: x"}},
      {"empty text", [] { throw std::runtime_error(""); }, {"Installer panic due to unknown error: "}},
      {"not a standard exception",
       [] { throw 42; },
       {"Installer panic due to unknown error: exception of unknown type"}},
      {"a safety panic was logged where it was raised", [] { throw SafetyPanic("elsewhere"); }, {}},
      {"the panic's text alone makes no safety panic",
       [] { throw std::runtime_error("Safety panic Bravon:elsewhere"); },
       {"Installer panic due to unknown error: Safety panic Bravon:elsewhere"}},
  };
  for (const auto& c : cases) {
    FakeInstaller fake;
    // This copy has one operation replaced; the others still report to `fake`.
    InstallerOps ops = fake.Ops();
    // The connectivity check is the first operation after the root check, so the exception leaves
    // from inside the run's body with little else in the transcript.
    ops.connectivity_check = [&]() -> ConnectivityResult {
      c.raise();
      // Not reached, as the table's functions throw; it gives the lambda a value to return.
      return {};
    };
    InstallerRun run(Options(false, false, false, "otp"), ops);
    EXPECT_EQ(RunDriver(run), 1) << c.name;
    EXPECT_EQ(fake.Messages(), c.messages) << c.name;
    // Level 2 writes an error record without throwing. Level 0 would raise a new panic while the
    // run is already ending.
    for (const auto& r : fake.records) EXPECT_EQ(r.level, 2u) << c.name;
    // The prompt still comes after a failure, so an interactive user can read the screen before
    // the program ends.
    EXPECT_EQ(fake.transcript, "Checking connectivity requirements...\n" + kEnter + kRead) << c.name;
  }
}

}  // namespace
}  // namespace orvex
