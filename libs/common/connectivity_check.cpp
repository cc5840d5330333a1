// Placeholder until this operation lands.
#include "libs/common/connectivity_check.h"

namespace orvex {
ConnectivityResult ConnectivityReqsCheck() { return {}; }
}  // namespace orvex
