// Placeholder until the agent log lands.
#include "libs/common/agent_log.h"

namespace orvex {
void LogMessage(std::string_view) {}
void TimeTrack(WallTime, std::string_view) {}
}  // namespace orvex
