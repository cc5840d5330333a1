// The activation check: asks the backend for the machine's latest certificate and stores
// agent.pem and agent.ca when there is one. Blocks the calling thread.
#pragma once

#include "libs/common/agent_state.h"
#include "libs/common/error.h"

namespace orvex {

/// true: activated and the certificate files are stored; false: no certificate yet (404).
Result<bool> CheckActivation(const AgentState& state);

}  // namespace orvex
