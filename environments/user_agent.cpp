/*
 * Joins the version and toolchain settings into one string on the first call; later calls return
 * the same string.
 */
#include "environments/user_agent.h"

#include "environments/settings.h"

namespace orvex {

const std::string& AgentUserAgent() {
  static const std::string value = "OrvexAgent v/" + std::string(settings::kAgentShortSha) + "; " +
                                   std::string(settings::kToolchainTag) + "; (linux,amd64)";
  return value;
}

}  // namespace orvex
