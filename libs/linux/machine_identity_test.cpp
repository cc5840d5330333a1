/*
 * Checks the machine identifier end to end against a digest of the input each case spells out. The
 * parameterised test runs a shell script in fresh namespaces and hands it this same test binary, a
 * scenario and the expected digest input; the script runs the binary's probe test in that set-up,
 * and the outer test compares the two lines that come back. Without the script's environment
 * variable the probe skips itself, and without root the cases do.
 */
#include "libs/linux/machine_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "libs/linux/hostname.h"
#include "libs/linux/program_runner.h"

namespace orvex {
namespace {

// Not a test of its own: the sandbox script runs it to compute the identifier on the host it
// built, and reads the result from the file it names.
TEST(MachineIdentityProbe, WritesTheIdentifierForTheSandbox) {
  const char* out = std::getenv("ORVEX_IDENTITY_PROBE_OUT");
  if (!out) GTEST_SKIP() << "run by identity_sandbox.sh only";
  Result<std::string> id = GetMachineEntropy();
  // A failure is written out as text too, because some cases expect a particular error instead of
  // a digest.
  std::ofstream(out) << (id ? "identity=" + *id : "error=" + id.error().Text()) << "\n";
}

// The closing semicolon ends the shell command, so scenarios can be built by joining these pieces.
constexpr char kEth0[] = "veth eth0 02:00:5e:10:20:30 02:00:5e:10:20:31 192.0.2;";
constexpr char kEth1[] = "veth eth1 02:00:5e:10:20:40 02:00:5e:10:20:41 198.51.100;";
// The two ids differ, so the digest reveals which file was read.
constexpr char kIds[] = "var_id 3f1d0c2a9b8e4d7f6a5b4c3d2e1f0a9b; etc_id 0123456789abcdef0123456789abcdef;";

// An empty `error` selects the digest comparison; otherwise the reported error must match exactly
// and `input` plays no part in the check.
struct IdentityCase {
  const char* name;
  std::string scenario;  // shell code run with the script's helpers
  std::string input;     // what the digest must cover; empty when `error` is expected
  std::string error;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// IdentityCase.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class MachineIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(MachineIdentity, MatchesAnIndependentDigest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs in private mount, network and UTS namespaces";
  const IdentityCase& c = GetParam();
  char self[4096];
  // readlink adds no terminator, so one byte of the buffer is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';

  std::string out;
  Status ran =
      RunProgram({"unshare", "--mount", "--net", "--uts", "--fork", "bash",
                  ORVEX_SOURCE_DIR "/libs/linux/testdata/identity_sandbox.sh", self, c.scenario, c.input},
                 &out);
  ASSERT_TRUE(ran.has_value()) << ran.error().Text() << "\n" << out;

  // The expected line comes first, the probe's line second.
  std::istringstream lines(out);
  std::string expected, actual;
  std::getline(lines, expected);
  std::getline(lines, actual);
  if (c.error.empty()) {
    // Must come before the substr calls: it ends the test on an error line, and it guarantees the
    // nine characters of "identity=" that substr(9) drops.
    ASSERT_THAT(actual, ::testing::MatchesRegex("identity=[0-9a-f]{64}"));
    EXPECT_EQ(actual.substr(9), expected.substr(9)) << "digest input should be:\n" << c.input;
  } else {
    EXPECT_EQ(actual, "error=" + c.error);
  }
}

// The line feed belongs to the digest input, since the pipeline's output is hashed untrimmed: 32
// id characters, 18 here and 15 of host name make 65 bytes.
const std::string kLinkEth0 = "02:00:5e:10:20:30\n";
const std::string kHost = "orvex-test-host";

// An id file that trims to nothing adds no bytes and is no error, while missing files are,
// reported for the last path tried. With no hardware address to print, the pipeline's final grep
// selects no line and exits with 1, hence "exit status 1".
INSTANTIATE_TEST_SUITE_P(
    Sandbox, MachineIdentity,
    ::testing::Values(
        IdentityCase{"BothIdFilesUseTheDbusOne", std::string(kIds) + kEth0 + "default_via eth0 192.0.2",
                     "3f1d0c2a9b8e4d7f6a5b4c3d2e1f0a9b" + kLinkEth0 + kHost, ""},
        IdentityCase{
            "OnlyEtcMachineId",
            std::string("etc_id 0123456789abcdef0123456789abcdef;") + kEth0 + "default_via eth0 192.0.2",
            "0123456789abcdef0123456789abcdef" + kLinkEth0 + kHost, ""},
        IdentityCase{"NoMachineId", std::string(kEth0) + "default_via eth0 192.0.2", "",
                     "machine-id: open /etc/machine-id: no such file or directory"},
        IdentityCase{"IdIsTrimmedOfLineFeedsAndSpaces",
                     std::string("var_id $'\\n \\t3f1d0c2a9b8e4d7f6a5b4c3d2e1f0a9b  \\n\\n';") + kEth0 +
                         "default_via eth0 192.0.2",
                     "3f1d0c2a9b8e4d7f6a5b4c3d2e1f0a9b" + kLinkEth0 + kHost, ""},
        IdentityCase{"EmptyIdFileGivesEmptyId",
                     std::string("var_id $'\\n';") + kEth0 + "default_via eth0 192.0.2", kLinkEth0 + kHost,
                     ""},
        IdentityCase{"DefaultRouteOnFirstInterface",
                     std::string(kIds) + kEth0 + kEth1 + "default_via eth0 192.0.2",
                     "3f1d0c2a9b8e4d7f6a5b4c3d2e1f0a9b" + kLinkEth0 + kHost, ""},
        IdentityCase{"DefaultRouteOnSecondInterface",
                     std::string(kIds) + kEth0 + kEth1 + "default_via eth1 198.51.100",
                     "3f1d0c2a9b8e4d7f6a5b4c3d2e1f0a9b02:00:5e:10:20:40\n" + kHost, ""},
        IdentityCase{"HostNameCounts", std::string(kIds) + kEth0 + "default_via eth0 192.0.2; host web01",
                     "3f1d0c2a9b8e4d7f6a5b4c3d2e1f0a9b" + kLinkEth0 + "web01", ""},
        // Without a default route every interface is listed: the loopback's two zero
        // addresses, then each link's own address in index order, broadcast ones dropped.
        IdentityCase{"NoDefaultRouteListsEveryInterface", std::string(kIds) + kEth0,
                     "3f1d0c2a9b8e4d7f6a5b4c3d2e1f0a9b"
                     "00:00:00:00:00:00\n00:00:00:00:00:00\n02:00:5e:10:20:31\n02:00:5e:10:20:30\n" +
                         kHost,
                     ""},
        IdentityCase{"DefaultInterfaceWithoutHardwareAddress",
                     std::string(kIds) + kEth0 + "tun tun0 203.0.113; default_via tun0 203.0.113", "",
                     "exit status 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares two routes to the same kernel value; getline drops the line feed that procfs appends
// and uname does not.
TEST(GetHostname, IsTheKernelsNodeName) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string expected;
  std::getline(in, expected);
  Result<std::string> name = GetHostname();
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  EXPECT_EQ(*name, expected);
}

}  // namespace
}  // namespace orvex
