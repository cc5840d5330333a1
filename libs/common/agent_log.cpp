// Placeholder until the agent log lands.
#include "libs/common/agent_log.h"

namespace orvex {
Status initAgentLog(std::string_view) { return {}; }
// Level 0 leaves by exception, so statements after such a call do not run; any other level returns
// normally to the caller.
void Log(uint32_t level, std::string_view message, std::string_view, AgentState) {
  if (level == 0) throw SafetyPanic(message);
}
void LogMessage(std::string_view) {}
void TimeTrack(WallTime, std::string_view) {}
WallTime ExecutionStart() { return {}; }
const std::string& ExecutionUUID() {
  static const std::string uuid;
  return uuid;
}
}  // namespace orvex
