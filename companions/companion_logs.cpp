// Placeholder until this operation lands.
#include "companions/companion_logs.h"

namespace orvex {
Status initKorvaneAgentLog() { return {}; }
Status initNsclientLog() { return {}; }
Status initSystemMonitorLog() { return {}; }
}  // namespace orvex
