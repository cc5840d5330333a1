// Installing and registering the updater inside the test sandbox: nginx serves the test
// updater as the download site, a recording systemctl stands in for systemd. Running it needs
// neither: that runs in an agent tree in a temporary directory.
#include "handlers/install/updater_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "handlers/install/updater_verification.h"
#include "libs/base/fake_clock.h"
#include "libs/linux/shell_runner.h"
#include "libs/net/fake_throttle.h"
#include "libs/tree/agent_tree.h"
#include "libs/tree/tree_test_util.h"
#include "tests/support/in_sandbox.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace orvex::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kUpdater[] = "/opt/orvexagent/bin/orvexagent-updater.bin";
constexpr char kSiteFile[] = "/tmp/site/linux/orvexagent/quality/orvexagent-updater.bin";
constexpr char kUpdaterUrl[] =
    "https://download.orvexagent.example/linux/orvexagent/quality/orvexagent-updater.bin";
const std::string kPreviousUpdater = "#!/bin/sh\necho previous\n";
// A well-formed key set for cases whose signature is refused before any key is used.
constexpr char kAnyKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";

std::optional<unsigned> ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The machine as the installer finds it before this step: the bin directory with an updater
// from an earlier installation, systemd's unit directory, a recording systemctl on PATH.
void PrepareMachine() {
  ASSERT_EQ(Shell("mkdir -p /opt/orvexagent/bin /tmp/bin /tmp/site/linux/orvexagent/quality && "
                  "rm -rf /usr/lib/systemd/system && mkdir -p /usr/lib/systemd/system"),
            0);
  WriteWhole(kUpdater, kPreviousUpdater);
  ::chmod(kUpdater, 0755);
  WriteWhole("/tmp/bin/systemctl", "#!/bin/sh\necho \"$*\" >> /tmp/systemctl.log\n");
  ::chmod("/tmp/bin/systemctl", 0755);
  ::setenv("PATH", "/tmp/bin:/usr/bin:/bin", 1);
}

TEST(SetupUpdate, InstallsRegistersAndRunsTheUpdaterFromTheSite) {
  if (RerunInSandbox()) return;
  PrepareMachine();
  fs::copy_file(TestUpdaterPath(), kSiteFile);
  auto site = StartDownloadSite("/tmp/site");
  const mode_t old_mask = ::umask(0);

  Status setup = SetupUpdate(AgentTree::Real(), AgentState{});

  ::umask(old_mask);
  ASSERT_TRUE(setup) << setup.error().Text();
  EXPECT_EQ(ReadWhole(kUpdater), ReadWhole(TestUpdaterPath()));
  EXPECT_EQ(ModeOf(kUpdater), 0700u);
  EXPECT_THAT(Entries("/opt/orvexagent/bin"), ElementsAre("orvexagent-updater.bin"));
  EXPECT_THAT(Entries("/usr/lib/systemd/system"),
              ElementsAre("orvex-agent-updater.service", "orvex-agent-updater.timer"));
  EXPECT_EQ(ReadWhole("/tmp/systemctl.log"),
            "daemon-reload\nenable orvex-agent-updater.timer\nstart orvex-agent-updater.timer\n");

  Result<std::string> first = FirstUpdate(AgentTree::Real(), AgentState{});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "updater ran\n");
}

// Whatever the site serves that is not a Linux x86-64 program (or a script) is refused; the
// updater installed before stays as it was and nothing is registered.
TEST(SetupUpdate, RefusesWhatIsNotAnExecutable) {
  if (RerunInSandbox()) return;
  PrepareMachine();
  const std::string elf = ReadWhole(TestUpdaterPath());
  auto patched = [&elf](size_t offset, char value) {
    std::string copy = elf;
    copy[offset] = value;
    return copy;
  };
  const std::string refused =
      "downloaded updater is neither a Linux x86-64 executable nor a script; not installed";
  struct ServedCase {
    const char* name;
    std::optional<std::string> served;  // nullopt: no file on the site
    std::optional<std::string> error;
  };
  const ServedCase cases[] = {
      {"an HTML error page", "<html><body>Service temporarily unavailable</body></html>\n", refused},
      {"a 32-bit ELF", patched(4, 1), refused},
      {"a big-endian ELF", patched(5, 2), refused},
      {"an ARM64 ELF", patched(18, static_cast<char>(183)), refused},
      {"a relocatable object", patched(16, 1), refused},
      {"an empty file", "", refused},
      {"no file at all", std::nullopt,
       std::string("not-2xx response during GET request to ") + kUpdaterUrl + ": 404 Not Found"},
      {"a script", "#!/bin/sh\necho from a script\n", std::nullopt},
  };
  auto site = StartDownloadSite("/tmp/site");
  for (const ServedCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWhole(kUpdater, kPreviousUpdater);
    ::chmod(kUpdater, 0755);
    ::unlink("/tmp/systemctl.log");
    ::unlink(kSiteFile);
    if (c.served) WriteWhole(kSiteFile, *c.served);

    Status setup = SetupUpdate(AgentTree::Real(), AgentState{});

    EXPECT_THAT(Entries("/opt/orvexagent/bin"), ElementsAre("orvexagent-updater.bin"));
    if (c.error) {
      ASSERT_FALSE(setup);
      EXPECT_EQ(setup.error().Text(), *c.error);
      EXPECT_EQ(ReadWhole(kUpdater), kPreviousUpdater);
      EXPECT_EQ(ModeOf(kUpdater), 0755u);
      EXPECT_FALSE(fs::exists("/tmp/systemctl.log"));
    } else {
      EXPECT_TRUE(setup) << setup.error().Text();
      EXPECT_EQ(ReadWhole(kUpdater), *c.served);
      EXPECT_EQ(ModeOf(kUpdater), 0700u);
    }
  }
}

// With a signing key set, the updater is installed only with a valid detached signature at
// "<url>.sig" (Ed25519, base64) by one of its keys. While a new key takes over, the set holds
// the old and the new key, and updaters signed with either are installed.
TEST(DownloadVerifiedUpdater, ChecksTheSignature) {
  if (RerunInSandbox()) return;
  PrepareMachine();
  fs::copy_file(TestUpdaterPath(), kSiteFile);
  ASSERT_EQ(
      Shell("cd /tmp && for k in signer new other; do openssl genpkey -algorithm ed25519 -out $k.key && "
            "openssl pkey -in $k.key -pubout -out $k.pub || exit 1; done && "
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | "
            "openssl pkey -pubout -out ec.pub && "
            "openssl pkeyutl -sign -rawin -inkey signer.key -in " +
            std::string(kSiteFile) +
            " | base64 -w 64 > good.sig && echo tampered > tampered && echo '#not base64!' > garbage.sig && "
            "openssl pkeyutl -sign -rawin -inkey signer.key -in tampered | base64 -w0 > other-file.sig && "
            "openssl pkeyutl -sign -rawin -inkey new.key -in " +
            std::string(kSiteFile) +
            " | base64 -w0 > new.sig && "
            "openssl pkeyutl -sign -rawin -inkey other.key -in " +
            std::string(kSiteFile) +
            " | base64 -w0 > other-signer.sig && cat signer.pub new.pub > rotation.pem"),
      0);
  const std::string signer = ReadWhole("/tmp/signer.pub");
  const std::string rotation = ReadWhole("/tmp/rotation.pem");
  const std::string not_verified = "updater signature does not verify; not installed";
  struct SignatureCase {
    const char* name;
    const char* signature_file;  // served as "<url>.sig"; nullptr: none
    std::string keys;
    std::optional<std::string> error;
  };
  const SignatureCase cases[] = {
      {"valid signature", "/tmp/good.sig", signer, std::nullopt},
      {"signature of other bytes", "/tmp/other-file.sig", signer, not_verified},
      {"key of another signer", "/tmp/good.sig", ReadWhole("/tmp/other.pub"), not_verified},
      {"no signature on the site", nullptr, signer,
       std::string("not-2xx response during GET request to ") + kUpdaterUrl + ".sig: 404 Not Found"},
      {"signature not base64", "/tmp/garbage.sig", signer, "updater signature is not valid base64"},
      {"signing key not Ed25519", "/tmp/good.sig", ReadWhole("/tmp/ec.pub"),
       "updater signing key set: key 1 is not an Ed25519 public key in PEM form"},
      {"old key of a two-key set", "/tmp/good.sig", rotation, std::nullopt},
      {"new key of a two-key set", "/tmp/new.sig", rotation, std::nullopt},
      {"key not in the two-key set", "/tmp/other-signer.sig", rotation, not_verified},
      {"other bytes under a two-key set", "/tmp/other-file.sig", rotation, not_verified},
      // Refused although its first key would verify, and before the signature is asked for
      // (there is none on the site: its 404 would be the error otherwise).
      {"set with a cut-off second block", nullptr, signer + "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n",
       "updater signing key set: key 2 has no -----END PUBLIC KEY----- line"},
  };
  auto site = StartDownloadSite("/tmp/site");
  for (const SignatureCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWhole(kUpdater, kPreviousUpdater);
    ::unlink((std::string(kSiteFile) + ".sig").c_str());
    if (c.signature_file) fs::copy_file(c.signature_file, std::string(kSiteFile) + ".sig");

    Status result = DownloadVerifiedUpdater(kUpdater, kUpdaterUrl, c.keys);

    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), *c.error);
      EXPECT_EQ(ReadWhole(kUpdater), kPreviousUpdater);
    } else {
      EXPECT_TRUE(result) << result.error().Text();
      EXPECT_EQ(ReadWhole(kUpdater), ReadWhole(kSiteFile));
    }
    EXPECT_THAT(Entries("/opt/orvexagent/bin"), ElementsAre("orvexagent-updater.bin"));
  }
}

// The signature vouches for code root runs: fetched over https only, and never held in memory
// past 1 MiB, however small it arrives compressed.
TEST(DownloadVerifiedUpdater, FetchesTheSignatureOverHttpsOnlyAndBounded) {
  if (RerunInSandbox()) return;
  PrepareMachine();
  const std::string path = "/linux/orvexagent/quality/orvexagent-updater.bin";
  const std::string sig_url = std::string(kUpdaterUrl) + ".sig";
  struct SigCase {
    const char* name;
    nlohmann::json answers;  // of the fault server for "<path>.sig"
    std::string error;
  };
  const SigCase cases[] = {
      {"redirect to http",
       {{{"status", 302}, {"headers", {{"Location", "http://download.orvexagent.example" + path + ".sig"}}}}},
       "Get \"" + sig_url + "\": redirect to \"http://download.orvexagent.example" + path +
           ".sig\" refused: only https is allowed"},
      {"without end",
       {{{"endless", true}}},
       "Get \"" + sig_url + "\": answer larger than 1 MiB, not read further"},
      {"gzip bomb",
       {{{"endless", true}, {"gzip", true}, {"zeros", true}}},
       "Get \"" + sig_url + "\": answer larger than 1 MiB, not read further"},
      {"larger than a signature",
       {{{"body_size", 5000}}},
       "updater signature at " + sig_url + " is too large"},
      // Throttled answers are asked again (the clock is fake) and use up none of the four
      // attempts: the answer after them is the one judged.
      {"throttled four times, then larger than a signature",
       {{{"status", 429}, {"headers", {{"Retry-After", "3"}}}},
        {{"status", 503}},
        {{"status", 429}},
        {{"status", 503}, {"headers", {{"Retry-After", "Thu, 01 Jan 1970 00:00:00 GMT"}}}},
        {{"body_size", 5000}}},
       "updater signature at " + sig_url + " is too large"},
  };
  for (const SigCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWhole(kUpdater, kPreviousUpdater);
    const nlohmann::json config = {
        {path,
         {{"HEAD", {{{"body_file", TestUpdaterPath()}}}}, {"GET", {{{"body_file", TestUpdaterPath()}}}}}},
        {path + ".sig", {{"GET", c.answers}}},
    };
    WriteWhole("/tmp/sig-fault.json", config.dump());
    ::unlink("/tmp/sig-fault.log");
    auto site = StartFaultServer("127.0.0.3", "download", "/tmp/sig-fault.json", "/tmp/sig-fault.log");
    ScopedFakeClock clock;
    ScopedThrottleBudget throttle_budget;

    Status result = DownloadVerifiedUpdater(kUpdater, kUpdaterUrl, kAnyKey);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.error);
    EXPECT_EQ(ReadWhole(kUpdater), kPreviousUpdater);
    EXPECT_THAT(Entries("/opt/orvexagent/bin"), ElementsAre("orvexagent-updater.bin"));
  }
}

// The first run hands back what the tree's updater wrote on standard output, or the runner's
// error.
TEST(FirstUpdate, ReportsTheUpdatersOutcome) {
  const TempAgentTree t;
  const AgentTree& tree = t.Tree();
  const std::string updater = tree.UpdaterPath();
  fs::create_directories(tree.BinDir());
  fs::copy_file(TestUpdaterPath(), updater);
  struct RunCase {
    const char* name;
    const char* behaviour;
    std::optional<std::string> output;
    std::optional<std::string> error;
  };
  const RunCase cases[] = {
      {"prints a line", "stdout updated 3 applications\n", "updated 3 applications\n", std::nullopt},
      {"writes to its error stream and ends with 0", "stdout some text\nstderr a warning\n", "",
       std::nullopt},
      {"ends with status 3", "stdout partial\nexit 3\n", std::nullopt, "exit status 3"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWhole(updater + ".behaviour", c.behaviour);
    Result<std::string> result = FirstUpdate(tree, AgentState{});
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(*result, *c.output);
    }
  }

  // An updater that runs past the limit gives the time-out error and is left running.
  const std::string finished = t.Dir() / "finished";
  WriteWhole(updater + ".behaviour", "sleep 5\ntouch " + finished + "\n");
  ShellResult late = ExecuteShell(updater, std::chrono::milliseconds(300));
  ASSERT_FALSE(late.status);
  EXPECT_EQ(late.status.error().Text(), "Shell command command '" + updater + "' timed out");
  EXPECT_FALSE(fs::exists(finished));
  // Its 5 s may run long on a loaded machine: up to 30 s are given, and the wait ends early.
  for (int i = 0; i < 300 && !fs::exists(finished); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(fs::exists(finished));

  fs::remove(updater);
  EXPECT_EQ(FirstUpdate(tree, AgentState{}).error().Text(), "exit status 127");
}

TEST(CheckUpdaterExecutable, ShortOrForeignStartsAreRefused) {
  for (std::string_view start : {std::string_view(""), std::string_view("#"),
                                 std::string_view("\x7f"
                                                  "ELF\x02\x01"),
                                 std::string_view("MZ\x90\x00", 4), std::string_view("PK\x03\x04")}) {
    EXPECT_FALSE(CheckUpdaterExecutable(start)) << start.size();
  }
  EXPECT_TRUE(CheckUpdaterExecutable("#!/usr/bin/env python3\n"));
}

}  // namespace
}  // namespace orvex
