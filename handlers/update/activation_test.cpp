// The activation check against the stand-in backend over real TLS, inside the test sandbox.
#include "handlers/update/activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/base/fake_clock.h"
#include "libs/tree/agent_paths.h"
#include "libs/tree/agent_tree.h"
#include "tests/standins/standin_process.h"

namespace orvex {
namespace {

using ::orvex::testing::SandboxPki;
using ::orvex::testing::StandinBackend;
using ::orvex::testing::WriteTempFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison later, not as an error here.
std::string ReadFile(std::string_view path) {
  std::ifstream in{std::string(path)};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sandbox has a fresh /opt of its own: the files are where the installed agent has them.
const AgentTree kTree = AgentTree::Real();

// All cases share one backend and one path, so the order of the table is the order in which the
// answers are served. Each case makes exactly one call and then compares the outcome and both
// files on disk.
TEST(CheckActivation, OutcomeByAnswer) {
  ORVEX_IN_SANDBOX();
  // The machine's key is the api certificate's; the download certificate is another key's.
  const std::string key = ReadFile(SandboxPki("api.key"));
  const std::string cert = ReadFile(SandboxPki("api.pem"));
  const std::string other = ReadFile(SandboxPki("download.pem"));
  const std::string chain = ReadFile(SandboxPki("ca.pem"));
  const auto answer = [](const std::string& certificate, const std::string& ca_chain) {
    return nlohmann::json{{"certificate", certificate}, {"full_ca_chain", ca_chain}}.dump();
  };
  const std::string json = answer(cert, chain);
  // Lacks the line feed that normally ends a PEM file, so the one CheckActivation writes before
  // the chain is all that keeps the two PEM blocks on separate lines.
  const std::string trimmed_cert = cert.substr(0, cert.size() - 1);
  const std::string no_cert = "Received no valid certificate from renew service: ";
  const std::string no_chain = "Received no valid CA chain from renew service: ";
  const std::string refused = "Received a not valid return code from renew service: ";
  const std::string not_ours =
      "the certificate from the backend is not for the key in /opt/orvexagent/etc/agent.key";
  const std::string no_key = "open /opt/orvexagent/etc/agent.key: no such file or directory";
  const auto ok = [](int status, const std::string& body) {
    return nlohmann::json{{"status", status}, {"content_type", "application/json"}, {"body", body}};
  };
  // A non-empty error means the call must fail; otherwise activated and not_ours are compared. The
  // client decodes only JSON or XML bodies with a status from 200 to 299 other than 204, so the
  // 300, 204 and text/plain cases leave the certificate empty and end in the "no valid
  // certificate" error.
  const struct {
    nlohmann::json step;
    bool activated;
    std::string pem, error;     // pem: expected agent.pem when activated
    std::string not_ours = "";  // the reason when not activated without an error
    bool without_key = false;   // agent.key missing
  } cases[] = {
      {{{"status", 404}, {"body", "no"}}, false, "", ""},
      {ok(200, json), true, cert + "\n" + chain, ""},
      {ok(200, answer(trimmed_cert, chain)), true, trimmed_cert + "\n" + chain, ""},
      {ok(200, answer(other, chain)), false, "", "", not_ours},
      {ok(200, answer(cert + other, chain)), true, cert + other + "\n" + chain, ""},  // the first one counts
      {ok(200, answer(other + cert, chain)), false, "", "", not_ours},
      {ok(200, answer(cert, "garbage")), false, "", no_chain + answer(cert, "garbage")},
      {ok(200, answer(cert, chain + key)), false, "", no_chain + answer(cert, chain + key)},
      {ok(200, answer(cert, "")), false, "", no_chain + answer(cert, "")},
      {ok(200, json), false, "", no_key, "", true},
      {{{"status", 200}, {"content_type", "text/plain"}, {"body", json}}, false, "", no_cert + json},
      {{{"status", 204}, {"content_type", "application/json"}}, false, "", no_cert},
      {ok(300, json), false, "", no_cert + json},
      {ok(200, R"({"certificate":"garbage"})"), false, "", no_cert + R"({"certificate":"garbage"})"},
      {ok(200, "{oops"), false, "", "invalid character 'o'"},
      {{{"status", 403}, {"body", " not yours \n"}}, false, "", refused + "not yours"},
      // The backend knows the OTP of the enrolment: what it sends back is quoted without it.
      {{{"status", 403}, {"body", "otp-1 refused"}}, false, "", refused + "[redacted] refused"},
      {ok(200, answer(cert, "otp%2D1")), false, "", no_chain + answer(cert, "[redacted]")},
      {{{"status", 502}}, false, "", refused},
  };
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& c : cases) steps.push_back(c.step);
  // The machine identifier used below is "m 1": its space must arrive percent-encoded in the path.
  const std::string path = "/agent/agent/m%201/certs/latest/";
  StandinBackend backend({"--behaviour", WriteTempFile("latest.json", nlohmann::json{{path, steps}}.dump())});
  ASSERT_TRUE(MakeDirectories(kTree.EtcDir(), 0777));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.step.dump());
    // Written anew for each case, since an activating one replaces both files. The marker texts
    // show whether a file was touched.
    std::ofstream(kTree.CertFile()) << "good pem";
    std::ofstream(kTree.CaFile()) << "good ca";
    if (c.without_key) {
      // The key is still there from the case before, so it has to be deleted; the next case writes
      // it again.
      std::remove(kTree.KeyFile().c_str());
    } else {
      std::ofstream(kTree.KeyFile()) << key;
    }
    ScopedFakeClock clock;
    ::testing::internal::CaptureStderr();
    // The last argument is the secret to redact. It must be found in its percent-encoded form too,
    // as the body with "otp%2D1" checks.
    const auto result = CheckActivation(kTree, AgentState{"m 1", false, "h", "quality"}, "otp-1");
    ::testing::internal::GetCapturedStderr();
    // Even a 502 counts as an answer and not as a transport failure, so the client neither waits
    // nor tries again.
    EXPECT_THAT(clock->Sleeps(), IsEmpty());
    ASSERT_EQ(backend.Requests().size(), i + 1) << "one request, no retry";
    EXPECT_EQ(backend.Requests().back()["path"], path);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      // Only the "{oops" case has an expected text that ends in a quote: its message comes from
      // the JSON decoder and is matched in part, while the other errors must match whole.
      if (c.error.back() == '\'') {
        EXPECT_THAT(result.error().Text(), HasSubstr(c.error));
      } else {
        EXPECT_EQ(result.error().Text(), c.error);
      }
    } else {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(result->activated, c.activated);
      EXPECT_EQ(result->not_ours, c.not_ours);
    }
    // Checked after errors as well: whatever does not activate the machine must leave the earlier
    // certificate and CA files in place.
    EXPECT_EQ(ReadFile(kTree.CertFile()), c.activated ? c.pem : "good pem");
    EXPECT_EQ(ReadFile(kTree.CaFile()), c.activated ? chain : "good ca");
  }
}

}  // namespace
}  // namespace orvex
