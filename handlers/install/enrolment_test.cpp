// Enrolment against the stand-in backend over real TLS, inside the test sandbox.
#include "handlers/install/enrolment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "handlers/update/activation.h"
#include "libs/base/fake_clock.h"
#include "libs/pki/certificate_reader.h"
#include "libs/tree/agent_paths.h"
#include "libs/tree/agent_tree.h"
#include "tests/standins/standin_process.h"

namespace orvex {
namespace {

using ::orvex::testing::StandinBackend;
using ::orvex::testing::WriteTempFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The sandbox has a fresh /opt of its own: the files are where the installed agent has them.
const AgentTree kTree = AgentTree::Real();

std::string ReadFile(std::string_view path) {
  std::ifstream in{std::string(path)};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned ModeOf(std::string_view path) {
  struct stat st {};
  if (stat(std::string(path).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The files of an enrolled and activated machine, and one the enrolment has no business with.
void PrepareEtc() {
  ASSERT_TRUE(MakeDirectories(kTree.EtcDir(), 0777));
  std::ofstream(kTree.CsrFile()) << "old csr";
  std::ofstream(kTree.KeyFile()) << "old key";
  std::ofstream(kTree.CertFile()) << "old pem";
  std::ofstream(kTree.CaFile()) << "old ca";
  std::ofstream(kTree.EtcDir() + "/neighbour") << "neighbour";
  chmod(kTree.CsrFile().c_str(), 0640);
  chmod(kTree.KeyFile().c_str(), 0644);
}

std::set<std::string> EtcNames() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kTree.EtcDir()))
    names.insert(entry.path().filename().string());
  return names;
}

const AgentState kState{"0123456789abcdef", false, "sandbox-host", "quality"};

TEST(EnrollMachine, OutcomeByStatusAndFilesWrittenOnlyOnAcceptance) {
  ORVEX_IN_SANDBOX();
  const std::string prefix = "Received a not valid return code from enroll service: ";
  const struct {
    nlohmann::json step;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"status", 201}, {"body", "anything"}}, ""},
      {{{"status", 200}}, ""},
      {{{"status", 300}, {"body", "<html>"}}, ""},
      {{{"status", 400}, {"body", "\tbad submission\n"}}, prefix + "bad submission"},
      {{{"status", 401}, {"body", " denied\n"}}, prefix + "denied"},
      {{{"status", 403}}, prefix},
      {{{"status", 500}, {"body", "oops"}}, prefix + "oops"},
      {{{"status", 401}, {"body", "OTP otp-secret-1 is not valid"}}, prefix + "OTP [redacted] is not valid"},
      {{{"status", 401}, {"body", R"({"detail":"otp\u002dsecret-1","url":"/e?otp=otp%2dsecret%2D1"})"}},
       prefix + R"({"detail":"[redacted]","url":"/e?otp=[redacted]"})"},
  };
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& c : cases) steps.push_back(c.step);
  StandinBackend backend(
      {"--behaviour", WriteTempFile("enrol.json", nlohmann::json{{"/agent/agent/", steps}}.dump())});
  umask(0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.step.dump());
    PrepareEtc();
    ScopedFakeClock clock;
    ::testing::internal::CaptureStderr();
    const auto status = EnrollMachine(kTree, kState, "otp-secret-1");
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(stderr_text, Not(HasSubstr("otp-secret")));
    EXPECT_THAT(clock->Sleeps(), IsEmpty());
    const auto requests = backend.Requests();
    ASSERT_EQ(requests.size(), i + 1) << "one request per enrolment, no retry";
    if (!c.error.empty()) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Text(), c.error);
      EXPECT_EQ(ReadFile(kTree.CsrFile()), "old csr");
      EXPECT_EQ(ReadFile(kTree.KeyFile()), "old key");
      EXPECT_EQ(ReadFile(kTree.CertFile()), "old pem") << "the old key stays, and its certificate with it";
      EXPECT_EQ(ReadFile(kTree.CaFile()), "old ca");
      continue;
    }
    ASSERT_TRUE(status) << status.error().Text();
    const auto submission = nlohmann::json::parse(requests.back()["body"].get<std::string>(), nullptr, false);
    EXPECT_EQ(ReadFile(kTree.CsrFile()), submission["csr"].get<std::string>());
    EXPECT_THAT(ReadFile(kTree.KeyFile()), HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
    EXPECT_EQ(ModeOf(kTree.CsrFile()), 0640u) << "an existing agent.csr keeps its mode";
    EXPECT_EQ(ModeOf(kTree.KeyFile()), 0600u) << "agent.key is the owner's alone";
    EXPECT_EQ(EtcNames(), (std::set<std::string>{"agent.csr", "agent.key", "neighbour"}))
        << "the old key's certificate and chain are gone, nothing else";
    EXPECT_EQ(ReadFile(kTree.EtcDir() + "/neighbour"), "neighbour");
  }
}

// The whole road: enrolment with a CSR that independent parsers accept, 404 until the
// backend activates the machine, then a stored certificate whose common name reads back.
TEST(EnrollMachine, EnrolsThenActivatesAgainstTheBackend) {
  ORVEX_IN_SANDBOX();
  StandinBackend backend({"--otp", "good-otp"});
  ASSERT_TRUE(MakeDirectories(kTree.EtcDir(), 0777));
  umask(022);
  ScopedFakeClock clock;

  const auto refused = EnrollMachine(kTree, kState, "wrong-otp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Received a not valid return code from enroll service: denied");
  EXPECT_NE(access(kTree.KeyFile().c_str(), F_OK), 0);

  ASSERT_TRUE(EnrollMachine(kTree, kState, "good-otp"));
  const auto requests = backend.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(StandinBackend::HeaderValues(requests[1], "Authorization"),
            std::vector<std::string>{"OTP good-otp"});
  const auto submission = nlohmann::json::parse(requests[1]["body"].get<std::string>(), nullptr, false);
  EXPECT_EQ(submission["machine_id"], kState.machine_id);
  EXPECT_EQ(submission["readable_machine_id"], kState.machine_id);
  EXPECT_EQ(submission["name"], kState.name);
  EXPECT_EQ(ModeOf(kTree.CsrFile()), 0755u) << "0777 reduced by the umask";
  EXPECT_EQ(ModeOf(kTree.KeyFile()), 0600u);
  const std::string csr = kTree.CsrFile(), key = kTree.KeyFile();
  EXPECT_EQ(std::system(("openssl req -in " + csr + " -verify -noout 2>/dev/null").c_str()), 0);
  EXPECT_EQ(std::system(("test \"$(openssl req -in " + csr + " -noout -pubkey)\" = \"$(openssl pkey -in " +
                         key + " -pubout)\"")
                            .c_str()),
            0)
      << "agent.key holds the key of agent.csr";

  auto activated = CheckActivation(kTree, kState);
  ASSERT_TRUE(activated) << activated.error().Text();
  EXPECT_FALSE(activated->activated);
  EXPECT_NE(access(kTree.CertFile().c_str(), F_OK), 0);

  ASSERT_EQ(std::system(("curl -sf -o /dev/null -X POST https://api.orvexagent.example/_control/activate/" +
                         kState.machine_id)
                            .c_str()),
            0);
  activated = CheckActivation(kTree, kState);
  ASSERT_TRUE(activated) << activated.error().Text();
  EXPECT_TRUE(activated->activated);
  const auto name = GetVantiroIDFromCert(kTree);
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, kState.machine_id);
  const std::string chain = ReadFile(kTree.CaFile());
  EXPECT_EQ(chain, ReadFile(orvex::testing::SandboxPki("ca.pem")));
  EXPECT_THAT(ReadFile(kTree.CertFile()), ::testing::EndsWith("-----END CERTIFICATE-----\n\n" + chain));
  EXPECT_EQ(
      std::system(
          ("openssl verify -CAfile " + kTree.CaFile() + " " + kTree.CertFile() + " >/dev/null").c_str()),
      0);

  // Enrolled again over the activated tree (a repaired clone): the old key's certificate goes,
  // and the next activation check stores one for the new key.
  const std::string old_key = ReadFile(kTree.KeyFile());
  ASSERT_TRUE(EnrollMachine(kTree, kState, "good-otp"));
  EXPECT_NE(ReadFile(kTree.KeyFile()), old_key);
  EXPECT_NE(access(kTree.CertFile().c_str(), F_OK), 0);
  EXPECT_NE(access(kTree.CaFile().c_str(), F_OK), 0);
  activated = CheckActivation(kTree, kState);
  ASSERT_TRUE(activated) << activated.error().Text();
  EXPECT_TRUE(activated->activated) << activated->not_ours;
  auto ours = CertifiesAgentKey(kTree, ReadFile(kTree.CertFile()));
  ASSERT_TRUE(ours) << ours.error().Text();
  EXPECT_TRUE(*ours);
  EXPECT_THAT(clock->Sleeps(), IsEmpty());
}

}  // namespace
}  // namespace orvex
