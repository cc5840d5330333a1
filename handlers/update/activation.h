// The activation check: asks the backend for the machine's latest certificate and stores
// agent.pem and agent.ca when there is one. Blocks the calling thread.
#pragma once

#include <string>

#include "libs/base/error.h"
#include "libs/state/agent_state.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

struct Activation {
  /// The certificate files are stored: the machine is activated.
  bool activated = false;
  /// Set when the backend answered with a certificate that is not for this machine's key
  /// (agent.key): why it was not taken. Nothing was written then, as for a 404 answer.
  std::string not_ours;
};

/// Not activated and no reason: no certificate yet (404). An answer with a certificate or
/// chain that does not parse is an error, and no file is written. The files are the tree's
/// etc/agent.pem and etc/agent.ca, checked against its etc/agent.key. `otp` (the enrolment's,
/// if any) is redacted from what the error texts quote of the answer or of a redirect's URL.
Result<Activation> CheckActivation(const AgentTree& tree, const AgentState& state, std::string_view otp = {});

}  // namespace orvex
