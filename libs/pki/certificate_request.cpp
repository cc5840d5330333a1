#include "libs/pki/certificate_request.h"

#include "environments/settings.h"
#include "libs/log/process_log.h"
#include "libs/pki/csr_builder.h"

namespace orvex {

namespace {

constexpr unsigned kRsaBits = 4096;

}  // namespace

Result<CsrAndKey> CreateKeyAndCsr(std::string_view machine_id) {
  return CreateKeyAndCsrWith(machine_id, [] { return GenerateRsaKey(kRsaBits); });
}

Result<CsrAndKey> CreateKeyAndCsrWith(std::string_view machine_id,
                                      const std::function<Result<EvpPkeyPtr>()>& make_key) {
  TrackedOperation track("CreateCSRKEY");
  // The subject is encoded before the expensive key generation: a value that cannot be
  // encoded fails at once, with the same error and the same empty outputs.
  auto subject = EncodeRequestSubject(settings::kCsrSubject, machine_id);
  if (!subject) return Fail(subject.error());
  auto key = make_key();
  if (!key) return Fail(key.error());
  return SignRequest(**key, *subject, settings::kCsrSubject.email);
}

}  // namespace orvex
