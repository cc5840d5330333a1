// Placeholder until this operation lands.
#include "libs/common/certificate_reader.h"

namespace orvex {
Result<std::string> GetVantiroIDFromCert() { return Fail("not implemented"); }
Result<std::string> CommonNameOfFirstCertificate(std::string_view) { return Fail("not implemented"); }
}  // namespace orvex
