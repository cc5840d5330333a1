// The activation check against the stand-in backend over real TLS, inside the test sandbox.
#include "handlers/update/activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/common/agent_paths.h"
#include "libs/common/fake_clock.h"
#include "tests/standins/standin_process.h"

namespace orvex {
namespace {

using ::orvex::testing::SandboxPki;
using ::orvex::testing::StandinBackend;
using ::orvex::testing::WriteTempFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string ReadFile(std::string_view path) {
  std::ifstream in{std::string(path)};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CheckActivation, OutcomeByAnswer) {
  ORVEX_IN_SANDBOX();
  const std::string cert = ReadFile(SandboxPki("api.pem"));
  const std::string chain = ReadFile(SandboxPki("ca.pem"));
  const std::string json = nlohmann::json{{"certificate", cert}, {"full_ca_chain", chain}}.dump();
  const std::string trimmed_cert = cert.substr(0, cert.size() - 1);
  const std::string no_cert = "Received no valid certificate from renew service: ";
  const std::string refused = "Received a not valid return code from renew service: ";
  const struct {
    nlohmann::json step;
    bool activated;
    std::string pem, error;  // pem: expected agent.pem when activated
  } cases[] = {
      {{{"status", 404}, {"body", "no"}}, false, "", ""},
      {{{"status", 200}, {"content_type", "application/json"}, {"body", json}},
       true,
       cert + "\n" + chain,
       ""},
      {{{"status", 200},
        {"content_type", "application/json"},
        {"body", nlohmann::json{{"certificate", trimmed_cert}, {"full_ca_chain", chain}}.dump()}},
       true,
       trimmed_cert + "\n" + chain,
       ""},
      {{{"status", 200}, {"content_type", "text/plain"}, {"body", json}}, false, "", no_cert + json},
      {{{"status", 204}, {"content_type", "application/json"}}, false, "", no_cert},
      {{{"status", 300}, {"content_type", "application/json"}, {"body", json}}, false, "", no_cert + json},
      {{{"status", 200}, {"content_type", "application/json"}, {"body", R"({"certificate":"garbage"})"}},
       false,
       "",
       no_cert + R"({"certificate":"garbage"})"},
      {{{"status", 200}, {"content_type", "application/json"}, {"body", "{oops"}},
       false,
       "",
       "invalid character 'o'"},
      {{{"status", 403}, {"body", " not yours \n"}}, false, "", refused + "not yours"},
      {{{"status", 503}}, false, "", refused},
  };
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& c : cases) steps.push_back(c.step);
  const std::string path = "/agent/agent/m%201/certs/latest/";
  StandinBackend backend({"--behaviour", WriteTempFile("latest.json", nlohmann::json{{path, steps}}.dump())});
  ASSERT_TRUE(MakeDirectories(kEtcDir, 0777));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.step.dump());
    std::ofstream(std::string(kCertFile)) << "good pem";
    std::ofstream(std::string(kCaFile)) << "good ca";
    ScopedFakeClock clock;
    ::testing::internal::CaptureStderr();
    const auto result = CheckActivation(AgentState{"m 1", false, "h", "quality"});
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(clock->Sleeps(), IsEmpty());
    ASSERT_EQ(backend.Requests().size(), i + 1) << "one request, no retry";
    EXPECT_EQ(backend.Requests().back()["path"], path);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      if (c.error.back() == '\'') {
        EXPECT_THAT(result.error().Text(), HasSubstr(c.error));
      } else {
        EXPECT_EQ(result.error().Text(), c.error);
      }
    } else {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(*result, c.activated);
    }
    EXPECT_EQ(ReadFile(kCertFile), c.activated ? c.pem : "good pem");
    EXPECT_EQ(ReadFile(kCaFile), c.activated ? chain : "good ca");
  }
}

}  // namespace
}  // namespace orvex
