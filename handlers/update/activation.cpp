#include "handlers/update/activation.h"

#include <string>

#include "environments/settings.h"
#include "libs/backend/backend_client.h"
#include "libs/base/quoted_text.h"
#include "libs/log/process_log.h"
#include "libs/pki/certificate_reader.h"
#include "libs/tree/file_replace.h"

namespace orvex {
namespace {

struct AgentCertificate {
  std::string certificate_id;
  std::string full_chain_ca;
  std::string certificate;
  std::string ca;
  std::string server;

  RecordRef Ref() {
    return {"AgentCertificate",
            {{"certificate_id", "CertificateID", &certificate_id},
             {"full_ca_chain", "FullChainCA", &full_chain_ca},
             {"certificate", "Certificate", &certificate},
             {"ca", "CA", &ca},
             {"server", "Server", &server}}};
  }
};

}  // namespace

Result<Activation> CheckActivation(const AgentTree& tree, const AgentState& state, std::string_view otp) {
  const TrackedOperation track("CheckActivation");

  AgentCertificate answer;
  auto client = ConfigureClientBase();
  auto response =
      client.NewRequest()
          .SetPathParams({{"machineID", state.machine_id}})
          .SetResult(answer.Ref())
          .SetSecret(otp)
          .Send("GET", std::string(settings::kApiBaseUrl) + "/agent/agent/{machineID}/certs/latest/");
  if (!response) return Fail(response.error());

  if (response->status == 404) return Activation{};
  if (response->status < 200 || response->status > 300) {
    return Fail("Received a not valid return code from renew service: " +
                QuotedPeerText(response->BodyText(), otp));
  }
  // An accepted answer without a certificate and a chain that parse (204, 300, a body that
  // is not JSON, an empty or broken field) must neither count as activation nor replace a
  // good agent.pem.
  if (!CommonNameOfFirstCertificate(answer.certificate)) {
    return Fail("Received no valid certificate from renew service: " +
                QuotedPeerText(response->BodyText(), otp));
  }
  if (!CheckCertificateChain(answer.full_chain_ca)) {
    return Fail("Received no valid CA chain from renew service: " +
                QuotedPeerText(response->BodyText(), otp));
  }
  // A certificate for another key (another machine's, or a request the backend mixed up)
  // is of no use to this machine's agent: it stays not activated, as if none had come.
  auto ours = CertifiesAgentKey(tree, answer.certificate);
  if (!ours) return Fail(ours.error());
  if (!*ours) {
    return Activation{.activated = false,
                      .not_ours = "the certificate from the backend is not for the key in " + tree.KeyFile()};
  }
  if (auto written =
          ReplaceFileWhole(tree.CertFile(), answer.certificate + "\n" + answer.full_chain_ca, FileMode{});
      !written) {
    return Fail(written.error());
  }
  if (auto written = ReplaceFileWhole(tree.CaFile(), answer.full_chain_ca, FileMode{}); !written)
    return Fail(written.error());
  return Activation{.activated = true, .not_ours = ""};
}

}  // namespace orvex
