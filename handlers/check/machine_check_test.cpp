/*
 * Builds a throwaway agent installation under a temporary directory, damages one part of it, and
 * compares what CheckMachine reports with the expected verdicts. ThePki supplies real keys,
 * requests and certificates, Machine lays them out and answers for systemd, the identity and the
 * network, and Results and Named pull the verdicts out of the report. In the main table a case
 * runs in a fixed order: install, change, set the clock, take a snapshot, check, compare the
 * snapshot. The answers Machine gives are public fields read at call time, so a test sets them
 * before it calls CheckMachine. The cases that install need root, while those that start from an
 * empty machine do not.
 */
#include "handlers/check/machine_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "handlers/check/check_mode.h"
#include "libs/base/fake_clock.h"
#include "libs/base/test_util.h"
#include "libs/pki/crypto_test_util.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

// Two identifiers of equal form that differ in each character. kId is also the common name in the
// certificate requests, and 64 characters is the longest common name X.509 allows.
const std::string kId(64, 'a');
const std::string kOtherId(64, 'b');
// The text names the real installation path although the tree lives elsewhere. It is only written
// to a unit file and compared, so the path is not followed.
constexpr std::string_view kService = "[Service]\nExecStart=/opt/orvexagent/bin/orvexagent-updater.bin\n";
constexpr std::string_view kTimer = "[Timer]\nOnBootSec=1min";

// The key, requests and certificates of a healthy machine and of the wrong ones, made once per
// test program with the openssl CLI: the agent's RSA 4096 key and its request, a certificate
// for it valid for 100 days from the real now (the fake clock then moves "now" around it), one
// from another CA, one for another key.
struct Pki {
  testing::ScratchDir dir;
  // The three certificate strings are chains: the agent's certificate first, then a line feed and
  // the certificate of "ca". other_ca_cert also carries "ca", which did not sign it, so only the
  // signature gives it away.
  std::string key, csr, cert, ca, other_ca_cert, other_key, other_key_csr, other_key_cert, small_key;

  Pki() {
    const std::string d = dir.Path();
    // Standard error is folded into the captured text so that a failing openssl command explains
    // itself in the test log. A failure is recorded but does not stop the constructor, so later
    // commands still run on whatever files exist.
    const auto run = [](const std::string& command) {
      auto out = RunCommand(command + " 2>&1");
      EXPECT_EQ(out.status, 0) << command << "\n" << out.stdout_text;
    };
    // Both authorities last 400 days, longer than the 100 days of the certificates they sign.
    // Moving the clock 101 days ahead therefore expires the agent's certificate and not its
    // issuer.
    for (const char* ca : {"ca", "other-ca"}) {
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 400 -subj /CN=" +
          std::string(ca) + " -addext basicConstraints=critical,CA:TRUE -keyout " + d + "/" + ca +
          ".key -out " + d + "/" + ca + ".pem");
    }
    run("openssl genrsa -out " + d + "/agent.key 4096");
    run("openssl genrsa -out " + d + "/other.key 2048");
    // Both requests carry the same subject, so a check that compared names instead of public keys
    // would not tell them apart.
    for (const char* key : {"agent", "other"}) {
      run("openssl req -new -key " + d + "/" + key + ".key -subj /CN=" + kId + " -out " + d + "/" + key +
          ".csr");
    }
    // Validity starts at the moment of signing. An instant later slightly less than 100 days
    // remain, which counts as 99 whole days; the expected "99 days left" rests on this. The serial
    // option creates the CA's serial file when there is none yet.
    const auto sign = [&](const char* csr, const char* ca, const char* out) {
      run("openssl x509 -req -in " + d + "/" + csr + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" +
          ca + ".key -CAcreateserial -days 100 -out " + d + "/" + out + ".pem");
    };
    sign("agent", "ca", "agent");
    sign("agent", "other-ca", "agent-other-ca");
    sign("other", "ca", "other");
    key = dir.Read("agent.key");
    csr = dir.Read("agent.csr");
    ca = dir.Read("ca.pem");
    // The order matters: the agent's own certificate comes first and the issuer follows, as is
    // usual for a PEM chain.
    cert = dir.Read("agent.pem") + "\n" + ca;
    other_ca_cert = dir.Read("agent-other-ca.pem") + "\n" + ca;
    other_key = dir.Read("other.key");
    other_key_csr = dir.Read("other.csr");
    other_key_cert = dir.Read("other.pem") + "\n" + ca;
    // The 2048-bit key plays two parts: a key that does not match the agent's request and
    // certificate, and a key of the wrong size.
    small_key = other_key;
  }
};

const Pki& ThePki() {
  // Made on the first call and shared afterwards, because generating a 4096-bit key is slow. The
  // object is not deleted, so references to it hold until the process ends.
  static const Pki* pki = new Pki();
  return *pki;
}

// A machine in a temporary directory: the agent's tree (owned by root, as the test runs), the
// two unit directories, and fixed answers for the identity, systemd and the two services.
class Machine {
 public:
  // The functions given to machine_ capture `this` and read the public fields when they are
  // called. A Machine must therefore stay where it was built: in a copied or moved one they would
  // still refer to the old object.
  Machine()
      : tree_(dir_ / "opt/orvexagent", 0),
        machine_{
            .tree = tree_,
            .unit_directories = {dir_ / "lib-units/", dir_ / "etc-units/"},
            .service_text = kService,
            .timer_text = kTimer,
            .derive_machine_id = [this]() -> Result<std::string> {
              // A non-empty identity_error takes precedence over derived_id, so a test sets just
              // that one field to make the derivation fail.
              if (!identity_error.empty()) return Fail(identity_error);
              return derived_id;
            },
            .run_program = [this](const std::vector<std::string>& argv, std::string* out) -> Status {
              // argv[0] is the program and argv[1] the verb. The verb is noted before the lookup,
              // and a verb without a prepared answer makes at() throw, so an unexpected systemctl
              // command cannot pass unnoticed.
              systemctl_calls.push_back(argv.at(1));
              // The output is handed over before the exit status is judged, since systemctl prints
              // words such as "disabled" and also exits with a non-zero status. The check needs
              // the text in both cases.
              const auto& [text, status] = systemctl.at(argv.at(1));
              *out = text;
              if (status != 0) return Fail("exit status " + std::to_string(status));
              return {};
            },
            .backend_url = "https://api.test",
            .download_url = "https://download.test/",
            .probe = [this](const std::string& url) { return probes.at(url); },
        } {
    // Only the unit directories are made here. The agent's tree stays absent until Install, so a
    // Machine that was merely constructed stands for a computer where the agent was never
    // installed.
    fs::create_directories(dir_ / "lib-units");
    fs::create_directories(dir_ / "etc-units");
  }

  /// Everything a healthy installation leaves.
  void Install() {
    const Pki& pki = ThePki();
    // These directories get their modes from the umask, unlike the files below, whose modes File
    // sets exactly. A umask that leaves them writable by group or others would spoil the expected
    // "ok" for the tree.
    for (const char* d : {"opt/orvexagent/log", "opt/orvexagent/etc/nsclient", "opt/orvexagent/bin"}) {
      fs::create_directories(dir_ / d);
    }
    File("opt/orvexagent/log/orvexagent-setup.log", "{\"msg\":\"installed\"}\n", 0644);
    File("opt/orvexagent/etc/.machine_state",
         "{\"MachineID\":\"" + kId + "\",\"Enabled\":true,\"Name\":\"web01\",\"UpdateChannel\":\"quality\"}",
         0644);
    // The key, request, certificate and CA must belong together, because the checks compare them
    // with one another. A case that swaps one of them has to consider which other checks notice.
    File("opt/orvexagent/etc/agent.key", pki.key, 0600);
    File("opt/orvexagent/etc/agent.csr", pki.csr, 0644);
    File("opt/orvexagent/etc/agent.pem", pki.cert, 0644);
    File("opt/orvexagent/etc/agent.ca", pki.ca, 0644);
    File("opt/orvexagent/bin/orvexagent-updater.bin", "#!/bin/sh\nexit 0\n", 0700);
    // Both units go into the first directory and the second stays empty, which leaves room for
    // cases that move a unit there or add a competing one.
    File("lib-units/orvex-agent-updater.service", std::string(kService), 0644);
    File("lib-units/orvex-agent-updater.timer", std::string(kTimer), 0644);
  }

  void File(const std::string& name, const std::string& content, mode_t mode) {
    WriteFile(dir_ / name, content);
    // The mode is set after writing so that the umask has no say in it. A failed assertion leaves
    // only this method; the calling case goes on.
    ASSERT_EQ(::chmod((dir_ / name).c_str(), mode), 0) << name;
  }
  std::string Path(const std::string& name) const { return dir_ / name; }
  /// `text` with each "@" standing for the machine's directory.
  std::string Expand(std::string text) const {
    // After a replacement the search resumes behind the inserted path, so an "@" inside the
    // directory's own name is not expanded again. With the directory "/tmp/x", "@/opt" becomes
    // "/tmp/x/opt" and the search goes on at position 6.
    for (size_t at = 0; (at = text.find('@', at)) != std::string::npos; at += dir_.Path().size()) {
      text.replace(at, 1, dir_.Path());
    }
    return text;
  }
  void Remove(const std::string& name) { fs::remove(dir_ / name); }
  void Mode(const std::string& name, mode_t mode) {
    ASSERT_EQ(::chmod((dir_ / name).c_str(), mode), 0) << name;
  }
  void State(const std::string& json) { File("opt/orvexagent/etc/.machine_state", json, 0644); }

  /// Every path under the machine's directory with its status and content.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> seen;
    // The iterator does not descend through symbolic links, and lstat describes a link itself, so
    // a linked directory is recorded as the link it is. Access times are left out because merely
    // reading a file may change them.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.Path())) {
      struct stat st;
      ::lstat(entry.path().c_str(), &st);
      // The link count shows an added hard link, and the nanoseconds of the modification time can
      // show a file rewritten with the very same bytes, which mode, owner and content would miss.
      std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                          std::to_string(st.st_nlink) + " " + std::to_string(st.st_mtim.tv_nsec);
      if (S_ISREG(st.st_mode)) facts += " " + testing::ReadFile(entry.path());
      seen[entry.path()] = facts;
    }
    return seen;
  }

  const CheckedMachine& Checked() const { return machine_; }

  std::string derived_id = kId;
  std::string identity_error;
  // Verb to output and exit status. The line feed is part of the answer, as systemctl prints it,
  // so the check has to strip it before quoting the word in a detail.
  std::map<std::string, std::pair<std::string, int>> systemctl = {{"is-enabled", {"enabled\n", 0}},
                                                                  {"is-active", {"active\n", 0}}};
  std::vector<std::string> systemctl_calls;
  // CheckMachine reads this map from its probe threads, so it must be filled before the call and
  // left alone until the call returns. A URL that is not listed makes at() throw.
  std::map<std::string, ProbeAnswer> probes = {{"https://api.test", {200, ""}},
                                               {"https://download.test/", {200, ""}}};

 private:
  // Declared before tree_ and machine_ because members are initialised in declaration order and
  // both take their paths from it. It is also destroyed last.
  TempDir dir_;
  AgentTree tree_;
  CheckedMachine machine_;
};

// A path of the machine's directory in an expected text; see Expand.
std::string At(const char* path) { return std::string("@/") + path; }

// Joins the results in report order, for example "ok fail skip". One string comparison then covers
// the number of checks, their order and their outcomes.
std::string Results(const CheckReport& report) {
  std::string out;
  for (const CheckLine& check : report.checks)
    out += (out.empty() ? "" : " ") + std::string(CheckResultName(check.result));
  return out;
}

// The reference points into the report, so the report must outlive it. For an unknown name the
// test is marked as failed and a static empty line is returned, which keeps the reference valid
// for the caller's own comparison.
const CheckLine& Named(const CheckReport& report, std::string_view name) {
  for (const CheckLine& check : report.checks) {
    if (check.name == name) return check;
  }
  static const CheckLine none;
  ADD_FAILURE() << "no check " << name;
  return none;
}

// Each case changes a healthy machine (or starts from an empty one) and names the results of
// the nine checks in order, the status and a text one check's detail must hold. The check
// never changes what it looks at.
TEST(CheckMachineTest, JudgesEachPartByTheInstallersRulesAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent's tree and the units are root's";
  const Pki& pki = ThePki();
  // Must come after ThePki(), whose first call signs the certificates. Taken earlier, this time
  // could lie before their validity starts, and the cases with no offset would find a certificate
  // that is not yet valid.
  const auto real_now = std::chrono::system_clock::now();  // the certificates' validity starts before it
  using Days = std::chrono::days;
  struct Case {
    const char* name;
    std::function<void(Machine&)> change;
    // Added to real_now. An offset of 69 days less an hour leaves 31 days and nearly an hour,
    // counted as 31; 70 days less an hour leaves 30, which already warns. Without that hour, the
    // moments since signing would push each count down by one.
    std::chrono::system_clock::duration clock_offset;
    const char* results;
    const char* status;
    const char* check;
    // May hold "@" for the machine's directory, which is not known until the case runs. It need
    // only be a part of the detail.
    std::string detail;
  };
  const Case cases[] = {
      {"healthy", [](Machine&) {}, Days(0), "ok ok ok ok ok ok ok ok ok", "healthy", "certificate",
       "99 days left"},
      {"nothing of the agent",
       [](Machine& m) {
         fs::remove_all(m.Path("opt/orvexagent"));
         for (const char* unit :
              {"lib-units/orvex-agent-updater.service", "lib-units/orvex-agent-updater.timer"})
           m.Remove(unit);
       },
       Days(0), "skip skip skip skip skip skip skip ok ok", "not-enrolled", "identity",
       "derived " + kId + ", none stored"},
      {"only a log left by an early stop",
       [](Machine& m) {
         // The log directory survives, so there is a tree to judge and its check says "ok", while
         // the other checks of the installation have nothing to look at and are skipped.
         fs::remove_all(m.Path("opt/orvexagent/etc"));
         fs::remove_all(m.Path("opt/orvexagent/bin"));
         for (const char* unit :
              {"lib-units/orvex-agent-updater.service", "lib-units/orvex-agent-updater.timer"})
           m.Remove(unit);
       },
       Days(0), "ok skip skip skip skip skip skip ok ok", "not-enrolled", "tree", "as a run leaves it"},
      {"parts of the agent without a state",
       [](Machine& m) { m.Remove("opt/orvexagent/etc/.machine_state"); }, Days(0),
       "ok fail skip ok ok ok ok ok ok", "broken", "state",
       "but the agent's " + At("opt/orvexagent/etc/agent.csr")},
      {"a state not believed", [](Machine& m) { m.State("{\"MachineID\":"); }, Days(0),
       "ok fail skip ok ok ok ok ok ok", "broken", "state", "not believed: "},
      {"a state of another user",
       [](Machine& m) {
         // Two checks object to the same owner with different weight: the tree only warns, whereas
         // the state is not believed at all, which also leaves the identity with nothing to
         // compare.
         ASSERT_EQ(::chown(m.Path("opt/orvexagent/etc/.machine_state").c_str(), 1234, 1234), 0);
       },
       Days(0), "warn fail skip ok ok ok ok ok ok", "broken", "state", "it is owned by uid 1234, not root"},
      {"a state of another machine",
       [](Machine& m) {
         // The state itself is well formed, so its check stays "ok" and only the comparison with
         // the derived identifier fails.
         m.State("{\"MachineID\":\"" + kOtherId +
                 "\",\"Enabled\":true,\"Name\":\"web01\",\"UpdateChannel\":\"quality\"}");
       },
       Days(0), "ok ok fail ok ok ok ok ok ok", "broken", "identity",
       "stored " + kOtherId + ", derived now " + kId +
           ": this is not the machine that enrolled (cloned image, new network card or renamed host)"},
      {"no identity now", [](Machine& m) { m.identity_error = "exit status 1"; }, Days(0),
       "ok ok fail ok ok ok ok ok ok", "broken", "identity", "cannot be derived: exit status 1"},
      {"an open directory and another user's file",
       [](Machine& m) {
         // Two defects in one case, because the expected detail also fixes how several repairs are
         // listed: in one sentence, separated by a comma.
         m.Mode("opt/orvexagent/etc", 0777);
         m.File("opt/orvexagent/log/theirs", "x", 0644);
         ASSERT_EQ(::chown(m.Path("opt/orvexagent/log/theirs").c_str(), 1234, 1234), 0);
       },
       Days(0), "warn ok ok ok ok ok ok ok ok", "degraded", "tree",
       "a run would close " + At("opt/orvexagent/etc") + " to group and others, remove " +
           At("opt/orvexagent/log/theirs") + " (not the owner's own)"},
      {"an open bin/ with a staged update",
       [](Machine& m) {
         m.Mode("opt/orvexagent/bin", 0777);
         // The staged file is root's own and has mode 0700, yet it is listed for removal because
         // others could write to the directory holding it. The installed updater beside it still
         // passes its own check.
         m.File("opt/orvexagent/bin/orvexagent-updater.bin.new", "x", 0700);
       },
       Days(0), "warn ok ok ok ok ok ok ok ok", "degraded", "tree",
       "remove " + At("opt/orvexagent/bin/orvexagent-updater.bin.new")},
      {"a linked directory",
       [](Machine& m) {
         // The log directory keeps its content and stays reachable through the link, so it is the
         // link itself that is refused. The target lies inside the machine's directory, where the
         // snapshot covers it too.
         fs::rename(m.Path("opt/orvexagent/log"), m.Path("elsewhere"));
         fs::create_directory_symlink(m.Path("elsewhere"), m.Path("opt/orvexagent/log"));
       },
       Days(0), "fail ok ok ok ok ok ok ok ok", "broken", "tree",
       "refusing " + At("opt/orvexagent/log") +
           ": it is a symbolic link (the agent's directories must be real directories owned by root)"},
      {"a key open to the group", [](Machine& m) { m.Mode("opt/orvexagent/etc/agent.key", 0640); }, Days(0),
       "ok ok ok fail ok ok ok ok ok", "broken", "key", "has mode 0640, not 0600"},
      {"a key of another size",
       [&pki](Machine& m) {
         // The key, request and certificate are replaced together so that they still match one
         // another. Only the size is then wrong, and the certificate check stays "ok".
         m.File("opt/orvexagent/etc/agent.key", pki.small_key, 0600);
         m.File("opt/orvexagent/etc/agent.csr", pki.other_key_csr, 0644);
         m.File("opt/orvexagent/etc/agent.pem", pki.other_key_cert, 0644);
       },
       Days(0), "ok ok ok fail ok ok ok ok ok", "broken", "key", "is RSA 2048, not RSA 4096"},
      {"a request for another key",
       [&pki](Machine& m) { m.File("opt/orvexagent/etc/agent.csr", pki.other_key_csr, 0644); }, Days(0),
       "ok ok ok fail ok ok ok ok ok", "broken", "key", "agent.csr is not for this key"},
      {"a certificate for another key",
       [&pki](Machine& m) { m.File("opt/orvexagent/etc/agent.pem", pki.other_key_cert, 0644); }, Days(0),
       "ok ok ok fail fail ok ok ok ok", "broken", "certificate",
       "is not for " + At("opt/orvexagent/etc/agent.key")},
      {"a certificate of another CA",
       [&pki](Machine& m) { m.File("opt/orvexagent/etc/agent.pem", pki.other_ca_cert, 0644); }, Days(0),
       "ok ok ok ok fail ok ok ok ok", "broken", "certificate",
       "is not chained by " + At("opt/orvexagent/etc/agent.ca")},
      {"31 days left", [](Machine&) {}, Days(69) - std::chrono::hours(1), "ok ok ok ok ok ok ok ok ok",
       "healthy", "certificate", "31 days left"},
      {"30 days left", [](Machine&) {}, Days(70) - std::chrono::hours(1), "ok ok ok ok warn ok ok ok ok",
       "degraded", "certificate", "expires soon, 30 days left"},
      {"expired", [](Machine&) {}, Days(101), "ok ok ok ok fail ok ok ok ok", "broken", "certificate",
       "expired at "},
      {"not yet valid", [](Machine&) {}, -Days(2), "ok ok ok ok fail ok ok ok ok", "broken", "certificate",
       "is not yet valid"},
      {"not activated yet",
       [](Machine& m) {
         // Enabled is false here, so the missing certificate is merely awaited and gives a
         // warning. The next case removes the same file but leaves Enabled true, and there the
         // absence is a failure.
         m.State("{\"MachineID\":\"" + kId +
                 "\",\"Enabled\":false,\"Name\":\"web01\",\"UpdateChannel\":\"quality\"}");
         m.Remove("opt/orvexagent/etc/agent.pem");
       },
       Days(0), "ok ok ok ok warn ok ok ok ok", "degraded", "certificate",
       "not yet activated by the backend"},
      {"activated without a certificate", [](Machine& m) { m.Remove("opt/orvexagent/etc/agent.pem"); },
       Days(0), "ok ok ok ok fail ok ok ok ok", "broken", "certificate",
       "but the state says the backend activated"},
      {"an updater others may run",
       [](Machine& m) { m.Mode("opt/orvexagent/bin/orvexagent-updater.bin", 0755); }, Days(0),
       "ok ok ok ok ok fail ok ok ok", "broken", "updater", "has mode 0755, not 0700"},
      {"no updater", [](Machine& m) { m.Remove("opt/orvexagent/bin/orvexagent-updater.bin"); }, Days(0),
       "ok ok ok ok ok fail ok ok ok", "broken", "updater",
       "no " + At("opt/orvexagent/bin/orvexagent-updater.bin")},
      {"units in the second directory",
       [](Machine& m) {
         // The service stays in the first directory and only the timer moves, so this holds only
         // if each unit is looked for in both directories on its own.
         fs::rename(m.Path("lib-units/orvex-agent-updater.timer"),
                    m.Path("etc-units/orvex-agent-updater.timer"));
       },
       Days(0), "ok ok ok ok ok ok ok ok ok", "healthy", "units", "timer enabled, active"},
      {"a unit missing", [](Machine& m) { m.Remove("lib-units/orvex-agent-updater.timer"); }, Days(0),
       "ok ok ok ok ok ok fail ok ok", "broken", "units", "orvex-agent-updater.timer in none of"},
      {"a unit of other text",
       [](Machine& m) {
         // Owner and mode remain right and only the text differs, which warns. A wrong mode, as in
         // the next case, is a failure.
         m.File("lib-units/orvex-agent-updater.service", std::string(kService) + "Nice=5\n", 0644);
       },
       Days(0), "ok ok ok ok ok ok warn ok ok", "degraded", "units",
       "differ from what this installer writes"},
      {"a unit others may write", [](Machine& m) { m.Mode("lib-units/orvex-agent-updater.service", 0666); },
       Days(0), "ok ok ok ok ok ok fail ok ok", "broken", "units",
       "orvex-agent-updater.service: it is writable by group or others (unit files must be root's"},
      {"an old unit in the directory systemd prefers",
       [](Machine& m) { m.File("etc-units/orvex-agent-updater.timer", "[Timer]\nOnBootSec=1h", 0644); },
       Days(0), "ok ok ok ok ok ok warn ok ok", "degraded", "units",
       At("etc-units/orvex-agent-updater.timer") + " differ from what this installer writes"},
      {"the timer not enabled",
       [](Machine& m) {
         // systemctl answers with a non-zero status for both words, 1 and 3. The expected detail
         // quotes the words, so the check must use the output even when the command reports
         // failure.
         m.systemctl["is-enabled"] = {"disabled\n", 1};
         m.systemctl["is-active"] = {"inactive\n", 3};
       },
       Days(0), "ok ok ok ok ok ok fail ok ok", "broken", "units",
       "is not enabled (systemctl is-enabled: disabled; is-active: inactive)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    machine.Install();
    c.change(machine);
    // A new clock for each case keeps the offsets from adding up.
    ScopedFakeClock clock;
    // Subtracting the fake clock's present time makes its starting point irrelevant: after the
    // advance it shows real_now plus the offset.
    clock->Advance(std::chrono::duration_cast<Duration>(real_now - clock->Now() + c.clock_offset));
    // Taken after the case's own change and just before the check, so any difference found later
    // comes from CheckMachine.
    const auto before = machine.Snapshot();
    const CheckReport report = CheckMachine(machine.Checked(), /*offline=*/false);
    EXPECT_EQ(Results(report), c.results);
    EXPECT_EQ(report.status, c.status);
    // Ties the word to the exit status, since scripts may read either and the two must agree.
    const std::map<std::string, int> exit_statuses = {{"healthy", kCheckHealthy},
                                                      {"degraded", kCheckDegraded},
                                                      {"not-enrolled", kCheckNotEnrolled},
                                                      {"broken", kCheckBroken}};
    EXPECT_EQ(report.exit_status, exit_statuses.at(c.status));
    const std::string detail = machine.Expand(c.detail);
    EXPECT_NE(Named(report, c.check).detail.find(detail), std::string::npos) << Named(report, c.check).detail;
    EXPECT_EQ(machine.Snapshot(), before) << "the check changed the machine";
    // The two verbs only ask and do not alter a unit. The snapshot cannot show a changed systemd
    // state, so the calls are examined instead. An empty list passes, as nothing here demands that
    // systemctl be run.
    for (const std::string& verb : machine.systemctl_calls)
      EXPECT_TRUE(verb == "is-enabled" || verb == "is-active");
  }
}

// The two services: one attempt each, judged by its status or its failure. The probes say
// nothing about enrolment: an empty machine stays not enrolled whatever they answer.
TEST(CheckMachineTest, ProbesAreJudgedByStatusOrFailure) {
  struct Case {
    // The HTTP status, then the failure text, then what is known of the pins. A failure text
    // outweighs the status: the answer with 200 and "no complete answer" is expected to fail.
    // Status 0 accompanies a failure without any answer.
    ProbeAnswer answer;
    const char* result;
    const char* detail;
  };
  const Case cases[] = {
      {{200, ""}, "ok", "https://api.test answered 200"},
      {{429, ""}, "warn", "https://api.test answered 429: throttled"},
      {{503, ""}, "warn", "https://api.test answered 503: throttled"},
      {{204, ""}, "fail", "https://api.test answered 204"},
      {{404, ""}, "fail", "https://api.test answered 404"},
      {{0, "Get \"https://api.test\": dial tcp 127.0.0.2:443: connect: connection refused"},
       "fail",
       "Get \"https://api.test\": dial tcp 127.0.0.2:443: connect: connection refused"},
      {{0, "Get \"https://api.test\": SSL certificate problem: unable to get local issuer certificate"},
       "fail",
       "TLS failure: Get \"https://api.test\": SSL certificate problem"},
      {{200, "Get \"https://api.test\": no complete answer within 15s"},
       "fail",
       "no complete answer within 15s"},
      // What the chain held of the build's pins.
      {{200, "", "not pinned"}, "ok", "https://api.test answered 200, not pinned"},
      {{200, "", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
       "ok",
       "answered 200, chain holds pinned key sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {{429, "", "not pinned"}, "warn", "answered 429: throttled, not pinned"},
      {{0,
        "Get \"https://api.test\": certificate chain of api.test holds none of the pinned keys (presented: "
        "CN=api.test, sha256//BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=)"},
       "fail",
       "TLS failure: Get \"https://api.test\": certificate chain of api.test holds none of the pinned keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // Install is not called, so this test needs no root, and the overall status must stay
    // "not-enrolled" even when the backend fails.
    Machine machine;
    machine.probes["https://api.test"] = c.answer;
    const CheckReport report = CheckMachine(machine.Checked(), /*offline=*/false);
    EXPECT_EQ(CheckResultName(Named(report, "backend").result), c.result);
    EXPECT_NE(Named(report, "backend").detail.find(c.detail), std::string::npos)
        << Named(report, "backend").detail;
    EXPECT_EQ(CheckResultName(Named(report, "download").result), "ok");
    EXPECT_EQ(report.status, "not-enrolled");
  }
  Machine offline;
  offline.probes.clear();  // a probe made anyway would throw here
  const CheckReport report = CheckMachine(offline.Checked(), /*offline=*/true);
  EXPECT_EQ(Named(report, "backend").detail, "not probed (-offline)");
  EXPECT_EQ(CheckResultName(Named(report, "download").result), "skip");
}

// The JSON object keeps the keys, their order and their nulls; the human form aligns its
// columns and ends with the status.
TEST(CheckMachineTest, JsonAndHumanForms) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent's tree and the units are root's";
  Machine machine;
  machine.Install();
  // The one flaw in an otherwise healthy machine, so the overall "degraded" expected below comes
  // from this warning alone.
  machine.probes["https://download.test/"] = {429, ""};
  const CheckReport report = CheckMachine(machine.Checked(), /*offline=*/false);
  // ordered_json keeps the keys as they were written. The plain json type sorts them by name and
  // would hide a changed order.
  const auto json = nlohmann::ordered_json::parse(CheckReportJson(report));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "status", "stored_machine_id", "derived_machine_id",
                                            "state", "certificate", "checks"}));
  EXPECT_EQ(json["status"], "degraded");
  EXPECT_EQ(json["stored_machine_id"], kId);
  EXPECT_EQ(
      json["state"].dump(),
      "{\"MachineID\":\"" + kId + "\",\"Enabled\":true,\"Name\":\"web01\",\"UpdateChannel\":\"quality\"}");
  EXPECT_EQ(json["certificate"]["subject"], "CN=" + kId);
  EXPECT_EQ(json["certificate"]["issuer"], "CN=ca");
  // No fake clock is set here, so the days are counted from the real time, moments after the
  // certificates were signed.
  EXPECT_EQ(json["certificate"]["days_left"], 99);
  EXPECT_EQ(json["checks"][8].dump(),
            "{\"name\":\"download\",\"result\":\"warn\",\"detail\":\"https://download.test/ answered 429: "
            "throttled\"}");

  const std::string text = CheckReportText(report);
  // The leading line feed pins the name to the start of a line. Names fill 11 characters, the
  // length of "certificate", and results fill 4, each followed by two spaces; "units" therefore
  // has eight spaces after it.
  EXPECT_NE(text.find("\ncertificate  ok    subject CN="), std::string::npos) << text;
  EXPECT_NE(text.find("\nunits        ok    in "), std::string::npos) << text;
  EXPECT_NE(text.find("\ndownload     warn  https://download.test/ answered 429: throttled\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\nstatus: degraded\n")) << text;

  Machine empty;
  const auto nothing =
      nlohmann::json::parse(CheckReportJson(CheckMachine(empty.Checked(), /*offline=*/true)));
  for (const char* key : {"stored_machine_id", "state", "certificate"})
    EXPECT_TRUE(nothing[key].is_null()) << key;
  // The identifier is derived from the machine and not read from the tree, so it is reported even
  // where nothing is installed.
  EXPECT_EQ(nothing["derived_machine_id"], kId);
}

}  // namespace
}  // namespace orvex
