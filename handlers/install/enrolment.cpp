#include "handlers/install/enrolment.h"

#include <string>

#include "environments/settings.h"
#include "libs/backend/backend_client.h"
#include "libs/base/secret_redaction.h"
#include "libs/pki/certificate_request.h"
#include "libs/tree/file_replace.h"

namespace orvex {

Status EnrollMachine(const AgentTree& tree, const AgentState& state, std::string_view otp) {
  auto pair = CreateKeyAndCsr(state.machine_id);
  if (!pair) return Fail(pair.error());

  std::string machine_id = state.machine_id;
  std::string readable_machine_id = state.machine_id;
  std::string name = state.name;
  std::string csr = pair->csr_pem;
  const RecordRef submission{"AgentSubmission",
                             {{"machine_id", "MachineID", &machine_id},
                              {"readable_machine_id", "ReadableMachineID", &readable_machine_id},
                              {"name", "Name", &name},
                              {"csr", "CSR", &csr}}};

  auto client = ConfigureClientBase();
  auto response = client.NewRequest()
                      .SetRecordBody(submission)
                      .SetHeader("Authorization", "OTP " + std::string(otp))
                      .Send("POST", std::string(settings::kApiBaseUrl) + "/agent/agent/");
  if (!response) return Fail(response.error());

  if (response->status < 200 || response->status > 300) {
    // The body ends up in the log and the error reports: a server that echoes the OTP, in
    // whatever encoding, must not make it appear there.
    return Fail("Received a not valid return code from enroll service: " +
                QuotedBody(RedactSecret(response->BodyText(), otp)));
  }
  // The certificate and chain on disk certify the key about to be replaced: kept, they would
  // belong to no key of this machine until the backend answered again. They go first, so that a
  // run stopped half-way leaves a machine waiting for activation, never a certificate for
  // another key; the activation check then writes the new key's.
  for (const std::string& stale : {tree.CertFile(), tree.CaFile()}) {
    if (auto removed = RemoveFileWhole(stale); !removed) return removed;
  }
  if (auto written = ReplaceFileWhole(tree.CsrFile(), pair->csr_pem, FileMode{}); !written) return written;
  // The private key is the owner's alone, also when an older agent.key had wider bits.
  FileMode key_mode;
  key_mode.exact = 0600;
  return ReplaceFileWhole(tree.KeyFile(), pair->key_pem, key_mode);
}

}  // namespace orvex
