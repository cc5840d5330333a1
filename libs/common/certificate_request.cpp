// Placeholder until this operation lands.
#include "libs/common/certificate_request.h"

namespace orvex {
Result<CsrAndKey> CreateCSRKEY(std::string_view) { return Fail("not implemented"); }
}  // namespace orvex
