// Placeholder until error reporting lands.
#include "libs/common/error_report.h"

namespace orvex {
void initSentry() {}
}  // namespace orvex
