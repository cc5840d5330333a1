// The install mode end to end through the driver, with every operation faked: order of the
// steps, console texts, records with the state of their moment, and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "main/installer/driver.h"
#include "main/installer/enrolment_sequence.h"
#include "main/installer/fake_installer.h"

namespace orvex {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// These copies are made during static initialisation. That works because the inline members of
// FakeInstaller are defined earlier in this translation unit and are therefore constructed first.
const std::string kId = FakeInstaller::kId;
const std::string kRead = FakeInstaller::kRead;
// The state a fresh enrolment is expected to build from the fake's default identifier and host
// name. It differs from kEnabled in the second field alone, the one activation turns on.
const AgentState kNew{kId, false, "web01", "quality"};
const AgentState kEnabled{kId, true, "web01", "quality"};
const std::string kConnecting = "Checking connectivity requirements...\n";
const std::string kOtpPrompt = "[?] Insert the OTP to enroll this machine to a campaign\n";
const std::string kEnter = "\nPress 'Enter' to exit...";

// Runs the driver once on a new InstallerRun and returns its exit status. The run's operations
// point back into `fake`, which the caller owns, so the records can be examined after the run is
// gone.
int Drive(FakeInstaller& fake, InstallerOptions options) {
  InstallerRun run(std::move(options), fake.Ops());
  return RunDriver(run);
}

// Options for a run that shows no Enter prompt. Passing an empty string leaves the OTP unset,
// which makes the driver ask for it even though the run is uninteractive.
InstallerOptions Unattended(std::string otp = "otp-1") {
  InstallerOptions options;
  options.otp = std::move(otp);
  options.uninteractive = true;
  return options;
}

// The calls of a complete run whose machine is not activated, hence a single commit_state. An
// activated machine adds a second commit_state between check_activation and first_update.
const std::vector<std::string> kAllSteps = {
    "is_root",      "connectivity_check", "load_state",     "machine_entropy",
    "hostname",     "create_paths",       "enroll_machine", "commit_state",
    "setup_update", "check_activation",   "first_update",
};

TEST(InstallModeTest, NotActivatedMachineCompletesWithStatusZero) {
  FakeInstaller fake;
  // The OTP comes from the options, so this line answers the Enter prompt at the end and not an
  // OTP prompt.
  fake.input = {std::string("\n")};
  InstallerOptions options;
  options.otp = "otp-1";
  EXPECT_EQ(Drive(fake, options), 0);
  EXPECT_EQ(fake.calls, kAllSteps);
  EXPECT_EQ(fake.otp_sent, "otp-1");
  EXPECT_EQ(fake.transcript, kConnecting + kEnter + kRead);
  ASSERT_THAT(fake.Messages(), ElementsAre("New machine state: " + StateToJson(kNew),
                                           "First update result: updater said hi\n"));
  // Both records must already carry the new state, which shows that the run's state was replaced
  // before the first of them was logged.
  for (const auto& r : fake.records) {
    EXPECT_EQ(r.level, 4u) << r.message;
    EXPECT_EQ(r.module, "orvexagent-core");
    EXPECT_EQ(r.state, kNew) << r.message;
  }
  // One element means one write: without an activation the state file is not written a second
  // time.
  EXPECT_THAT(fake.states["commit_state"], ElementsAre(kNew));
  EXPECT_THAT(fake.states["first_update"], ElementsAre(kNew));
}

// Follows the state through an activation: the set-up and the check still receive the state that
// is not enabled, then the enabled state is written and passed on to the first update.
TEST(InstallModeTest, ActivatedMachineIsEnabledAndRewrittenBeforeTheFirstUpdate) {
  FakeInstaller fake;
  fake.activated = Activation{.activated = true, .not_ours = ""};
  fake.first_update = std::string();
  EXPECT_EQ(Drive(fake, Unattended()), 0);
  EXPECT_THAT(fake.calls, ElementsAre("is_root", "connectivity_check", "load_state", "machine_entropy",
                                      "hostname", "create_paths", "enroll_machine", "commit_state",
                                      "setup_update", "check_activation", "commit_state", "first_update"));
  EXPECT_EQ(fake.transcript, kConnecting);  // uninteractive: no prompt, nothing read
  EXPECT_THAT(fake.states["setup_update"], ElementsAre(kNew));
  EXPECT_THAT(fake.states["check_activation"], ElementsAre(kNew));
  EXPECT_THAT(fake.states["commit_state"], ElementsAre(kNew, kEnabled));
  EXPECT_THAT(fake.states["first_update"], ElementsAre(kEnabled));
  // ASSERT rather than EXPECT, because the indexing below needs three records. The scripted update
  // output is empty, so the last message ends right after the colon and the space.
  ASSERT_THAT(fake.Messages(), ElementsAre("New machine state: " + StateToJson(kNew),
                                           "Machine already activated!!!", "First update result: "));
  EXPECT_EQ(fake.records[0].state, kNew);
  EXPECT_EQ(fake.records[1].state, kEnabled);
  EXPECT_EQ(fake.records[2].state, kEnabled);
}

// A non-empty `not_ours` text adds an information record to the run but does not stop it. With the
// text left empty, as in the first test, no such record is written.
TEST(InstallModeTest, CertificateForAnotherKeyLeavesTheMachineNotActivated) {
  FakeInstaller fake;
  fake.activated = Activation{.activated = false, .not_ours = "not for our key"};
  EXPECT_EQ(Drive(fake, Unattended()), 0);
  EXPECT_EQ(fake.calls, kAllSteps);  // no second state write
  ASSERT_THAT(fake.Messages(),
              ElementsAre("New machine state: " + StateToJson(kNew), "Machine not activated: not for our key",
                          "First update result: updater said hi\n"));
  EXPECT_EQ(fake.records[1].level, 4u);
  EXPECT_THAT(fake.states["first_update"], ElementsAre(kNew));
}

// Which state the fatal record must carry: the default one while nothing has been built yet, the
// new one from the creation of the directories on, and the enabled one once activation has been
// seen.
enum class Carried { kEmpty, kNew, kEnabled };

// One way for the installation to fail. `arrange` scripts the failure, an empty `otp_option` sends
// the run to the prompt, and `last_call` names the step after which no further one may start.
struct FatalCase {
  const char* name;
  std::function<void(FakeInstaller&)> arrange;
  std::string otp_option;
  std::string message;
  std::string last_call;
  Carried state;
};

// Breaks the installation at one step after another and checks that each failure ends the run in
// the same manner: one record at level 0 with the exact text, status 1 and no later step.
TEST(InstallModeTest, EveryFailureIsOneFatalRecordThenStatusOne) {
  // The table's lambdas capture this by reference, so it has to live as long as `cases`. Its text
  // must reappear after the colon in the expected messages, except for the first state write,
  // whose message ends at the colon.
  const Status broken = Fail("boom: no");
  const FatalCase cases[] = {
      {"not root", [](FakeInstaller& f) { f.admin = false; }, "otp",
       "Please run again with admin/root privilege.", "is_root", Carried::kEmpty},
      {"unreachable hosts",
       [](FakeInstaller& f) {
         // Two hosts, so that the separator in the message is checked as well as the names.
         f.connectivity = {false, {"https://api.orvexagent.example", "https://download.orvexagent.example"}};
       },
       "otp",
       "Connectivity requirements not met for these hostnames: https://api.orvexagent.example, "
       "https://download.orvexagent.example",
       "connectivity_check", Carried::kEmpty},
      {"standard input closed at the prompt", [](FakeInstaller&) {}, "", "Error acquiring campaign OTP: EOF",
       "load_state", Carried::kEmpty},
      {"read failure at the prompt",
       [](FakeInstaller& f) { f.input = {Fail("read /dev/stdin: input/output error")}; }, "",
       "Error acquiring campaign OTP: read /dev/stdin: input/output error", "load_state", Carried::kEmpty},
      {"only Enter at the prompt", [](FakeInstaller& f) { f.input = {std::string("\r\n")}; }, "",
       "Can't acquire campaign OTP but did not get any error", "load_state", Carried::kEmpty},
      {"option made of quotes", [](FakeInstaller&) {}, "\"\"\"",
       "Can't acquire campaign OTP but did not get any error", "load_state", Carried::kEmpty},
      {"line feed inside the option", [](FakeInstaller&) {}, "otp-1\nX-Other: 1",
       "Invalid campaign OTP: control character 0x0A at position 6", "load_state", Carried::kEmpty},
      {"carriage return left at the prompt", [](FakeInstaller& f) { f.input = {std::string("otp-1\r\r\n")}; },
       "", "Invalid campaign OTP: control character 0x0D at position 6", "load_state", Carried::kEmpty},
      {"machine identifier", [](FakeInstaller& f) { f.machine_id = Fail("exit status 1"); }, "otp",
       "Error creating machine entropy: exit status 1", "machine_entropy", Carried::kEmpty},
      {"host name", [](FakeInstaller& f) { f.host = Fail("uname: bad"); }, "otp",
       "Error acquiring machine hostname: uname: bad", "hostname", Carried::kEmpty},
      {"directories", [](FakeInstaller& f) { f.paths = Fail("mkdir /opt/orvexagent/etc: not a directory"); },
       "otp", "Error creating paths: mkdir /opt/orvexagent/etc: not a directory", "create_paths",
       Carried::kNew},
      {"enrolment", [&](FakeInstaller& f) { f.enrolment = broken; }, "otp",
       "Error enrolling the new machine: boom: no", "enroll_machine", Carried::kNew},
      {"first state write, error text not appended", [&](FakeInstaller& f) { f.commits = {broken}; }, "otp",
       "Error saving the current machine state: ", "commit_state", Carried::kNew},
      {"updater set-up", [&](FakeInstaller& f) { f.setup = broken; }, "otp",
       "Error setting up periodic update & beaconing: boom: no", "setup_update", Carried::kNew},
      {"activation check", [](FakeInstaller& f) { f.activated = Fail("status 500"); }, "otp",
       "Panic while checking for agent activation: status 500", "check_activation", Carried::kNew},
      {"second state write",
       [&](FakeInstaller& f) {
         // The second write happens only for an activated machine, so activation has to be
         // scripted along with the queue. The first commit takes the success and the second one
         // takes `broken`, by which time the run's state is already enabled.
         f.activated = Activation{.activated = true, .not_ours = ""};
         f.commits = {Status{}, broken};
       },
       "otp", "Panic while committing new machine state: boom: no", "commit_state", Carried::kEnabled},
      {"first update", [](FakeInstaller& f) { f.first_update = Fail("exit status 3"); }, "otp",
       "Error running first update: exit status 3", "first_update", Carried::kNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per case, so that no records or scripted results carry over from the previous
    // one.
    FakeInstaller fake;
    c.arrange(fake);
    EXPECT_EQ(Drive(fake, Unattended(c.otp_option)), 1);
    // Guards the call to back() below, which is undefined on an empty vector.
    ASSERT_FALSE(fake.records.empty());
    const auto& last = fake.records.back();
    EXPECT_EQ(last.level, 0u);
    EXPECT_EQ(last.message, c.message);
    EXPECT_EQ(last.module, "orvexagent-core");
    const AgentState want = c.state == Carried::kEmpty ? AgentState{}
                            : c.state == Carried::kNew ? kNew
                                                       : kEnabled;
    EXPECT_EQ(last.state, want);
    int fatal_records = 0;
    // Adds 1 for a record at levels 0 to 2 and 0 for the information records at level 4. The last
    // record is known to be at level 0, so a total of 1 shows that the exit routine did not log
    // the same failure again.
    for (const auto& r : fake.records) fatal_records += r.level <= 2;
    EXPECT_EQ(fatal_records, 1);
    ASSERT_FALSE(fake.calls.empty());
    // Log records are not part of `calls`, so the failing step itself must be the last entry.
    EXPECT_EQ(fake.calls.back(), c.last_call);
    EXPECT_EQ(fake.transcript.find(kEnter), std::string::npos);
  }
}

// The interactive counterpart of the table above: after a fatal record the Enter prompt is still
// shown, and the status stays 1.
TEST(InstallModeTest, FatalFailureInteractivePromptsAfterTheRecord) {
  FakeInstaller fake;
  fake.setup = Fail("exit status 5");
  // The wait for Enter gets a failed read, which must end it just as a line would.
  fake.input = {Fail("EOF")};
  InstallerOptions options;
  options.otp = "x";
  EXPECT_EQ(Drive(fake, options), 1);
  EXPECT_EQ(fake.transcript, kConnecting + kEnter + kRead);
  EXPECT_EQ(fake.Messages().back(), "Error setting up periodic update & beaconing: exit status 5");
}

// Being uninteractive does not suppress the OTP prompt, only the Enter prompt after it. The
// interactive run therefore consumes both scripted lines and the other run just the first.
TEST(InstallModeTest, OtpFromThePromptIsReadSecretlyAndNormalised) {
  for (const bool uninteractive : {false, true}) {
    SCOPED_TRACE(uninteractive ? "uninteractive" : "interactive");
    FakeInstaller fake;
    fake.input = {std::string(" \"ab\tc\" \r\n"), std::string("\n")};
    InstallerOptions options;
    options.uninteractive = uninteractive;
    EXPECT_EQ(Drive(fake, options), 0);
    // The line end and the two quotes are gone, but the outer blanks and the tab inside are kept:
    // blank, quote, ab, tab, c, quote, blank becomes blank, ab, tab, c, blank.
    EXPECT_EQ(fake.otp_sent, " ab\tc ");
    // Checks the first read alone, since an interactive run makes a second one for the Enter
    // prompt, and that one is not secret.
    EXPECT_EQ(fake.secret_reads.front(), true);
    EXPECT_EQ(fake.transcript, kConnecting + kOtpPrompt + kRead + (uninteractive ? "" : kEnter + kRead));
  }
}

// A stored identifier ends an interactive run with status 0, although a run's status starts at 1,
// and without any log record. The calls stop at load_state, so the stored machine is left as it
// was.
TEST(InstallModeTest, StoredMachineStopsInteractiveRunBeforeTheOtp) {
  FakeInstaller fake;
  fake.stored = AgentState{"stored-id", true, "old", "quality"};
  fake.connectivity = {true, {}};
  EXPECT_EQ(Drive(fake, InstallerOptions{}), 0);
  EXPECT_THAT(fake.calls, ElementsAre("is_root", "connectivity_check", "load_state"));
  EXPECT_EQ(fake.transcript,
            kConnecting + "Machine state already present with id: stored-id" + kEnter + kRead);
  EXPECT_TRUE(fake.records.empty());
}

// Without interaction a stored machine is reported and then enrolled anew. The first half has no
// OTP and fails at the prompt, the second half runs through to the end.
TEST(InstallModeTest, StoredMachineIsEnrolledAgainWhenUninteractive) {
  FakeInstaller fake;
  fake.stored = AgentState{"stored-id", true, "old", "quality"};
  EXPECT_EQ(Drive(fake, Unattended("")), 1);  // no OTP line: the prompt follows on the same line
  EXPECT_EQ(fake.transcript,
            kConnecting + "Machine state already present with id: stored-id" + kOtpPrompt + kRead);

  FakeInstaller again;
  again.stored = AgentState{"stored-id", true, "old", "quality"};
  EXPECT_EQ(Drive(again, Unattended()), 0);
  EXPECT_EQ(again.calls, kAllSteps);
  // The written state has the new identifier and is not activated: nothing of the stored state,
  // which was enabled, is carried over.
  EXPECT_THAT(again.states["commit_state"], ElementsAre(kNew));
}

// Connectivity is checked before the state is loaded, so load_state is missing from the calls and
// the transcript has no line about a stored machine.
TEST(InstallModeTest, UnreachableBackendIsFatalEvenForAStoredMachine) {
  FakeInstaller fake;
  fake.stored = AgentState{"stored-id", false, "", ""};
  fake.connectivity = {false, {"https://api.orvexagent.example"}};
  EXPECT_EQ(Drive(fake, InstallerOptions{}), 1);
  EXPECT_THAT(fake.calls, ElementsAre("is_root", "connectivity_check"));
  EXPECT_EQ(fake.transcript, kConnecting + kEnter + kRead);
}

// A missing file, an unreadable one and a state with an empty identifier are treated alike, as no
// stored machine. The third case is enabled and has a name, which shows that the identifier is
// what counts.
TEST(InstallModeTest, NoUsableStoredStateLetsTheEnrolmentProceed) {
  const Result<AgentState> stored_cases[] = {
      Fail("open /opt/orvexagent/etc/.machine_state: no such file or directory"),
      Fail("unexpected end of JSON input"),
      AgentState{"", true, "name", "quality"},
  };
  for (const auto& stored : stored_cases) {
    FakeInstaller fake;
    fake.stored = stored;
    EXPECT_EQ(Drive(fake, Unattended()), 0);
    EXPECT_EQ(fake.calls, kAllSteps);
    // Nothing about a stored machine may be printed in any of the three cases.
    EXPECT_EQ(fake.transcript, kConnecting);
  }
}

// The cases fix the order of the steps: one line feed, then one carriage return, then the quotes.
// A carriage return hidden behind a quote survives, because it is not at the end when line ends
// are removed: abc, CR, quote, LF becomes abc, CR.
TEST(NormaliseOtpTest, RemovesOneLineEndThenQuotesOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"abc\r\n", "abc"},
      {"abc\n\r", "abc\n"},
      {"abc\n\n", "abc\n"},
      {"abc\r\r\n", "abc\r"},
      {"abc\r", "abc"},
      {"\"abc\"\n", "abc"},
      {"a\"b\"c", "abc"},
      {"\"\"\"", ""},
      {"  ab c \t\n", "  ab c \t"},
      {"\r\n", ""},
      {"\n", ""},
      {"", ""},
      {"abc\"\r\n", "abc"},
      {"abc\r\"\n", "abc\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormaliseOtp(c.in), c.want) << "input: " << c.in;
}

// Positions count bytes from 1, so the carriage return in "ab\r" is at position 3. Bytes from 0x80
// up are accepted, which lets UTF-8 text through. The case with a NUL passes its length
// explicitly, since a string built from the bare literal would end at the "a".
TEST(FindControlCharacterTest, NamesTheFirstC0CharacterOtherThanTabOrDel) {
  const struct {
    std::string otp;
    std::optional<std::string> found;
  } cases[] = {
      {"Otp Secret\t7319", std::nullopt},
      {"\xc3\xa9t\xc3\xa9~", std::nullopt},  // UTF-8 and the last printable character
      {std::string("a\0b", 3), "0x00 at position 2"},
      {"ab\r", "0x0D at position 3"},
      {"\x1b[2Jx\n", "0x1B at position 1"},
      {"abc\x7f", "0x7F at position 4"},
      {"\x1f", "0x1F at position 1"},
  };
  // When nothing is found the expected value is an empty optional, not an empty string.
  for (const auto& c : cases) EXPECT_EQ(FindControlCharacter(c.otp), c.found) << c.otp;
}

}  // namespace
}  // namespace orvex
