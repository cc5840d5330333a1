// Enrolling the machine with the backend: key pair and CSR, the authorised POST, and on
// acceptance agent.csr and agent.key (the old key's agent.pem and agent.ca go). Blocks the
// calling thread (key generation, retries).
#pragma once

#include <string_view>

#include "libs/base/error.h"
#include "libs/state/agent_state.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

/// On acceptance writes the tree's etc/agent.csr and etc/agent.key, and removes the
/// etc/agent.pem and etc/agent.ca of the key they replace.
Status EnrollMachine(const AgentTree& tree, const AgentState& state, std::string_view otp);

}  // namespace orvex
