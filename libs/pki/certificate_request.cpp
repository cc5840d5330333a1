#include "libs/pki/certificate_request.h"

#include "environments/settings.h"
#include "libs/log/process_log.h"
#include "libs/pki/csr_builder.h"

namespace orvex {

namespace {

constexpr unsigned kRsaBits = 4096;

// Writes the TimeTrack record however the operation ends.
class TimeTrackOnExit {
 public:
  explicit TimeTrackOnExit(std::string_view name) : name_(name), start_(TheClock().Now()) {}
  ~TimeTrackOnExit() { TimeTrack(start_, name_); }
  TimeTrackOnExit(const TimeTrackOnExit&) = delete;
  TimeTrackOnExit& operator=(const TimeTrackOnExit&) = delete;

 private:
  std::string_view name_;
  WallTime start_;
};

}  // namespace

Result<CsrAndKey> CreateKeyAndCsr(std::string_view machine_id) {
  TimeTrackOnExit track("CreateCSRKEY");
  LogMessage("CreateCSRKEY starting");
  // The subject is encoded before the expensive key generation: a value that cannot be
  // encoded fails at once, with the same error and the same empty outputs.
  auto subject = EncodeRequestSubject(settings::kCsrSubject, machine_id);
  if (!subject) return Fail(subject.error());
  auto key = GenerateRsaKey(kRsaBits);
  if (!key) return Fail(key.error());
  return SignRequest(**key, *subject, settings::kCsrSubject.email);
}

}  // namespace orvex
