// Placeholder until this operation lands.
#include "libs/common/state_file.h"

namespace orvex {
Result<AgentState> LoadState() { return Fail("not implemented"); }
Status CommitState(const AgentState&) { return Fail("not implemented"); }
Status CreatePaths() { return Fail("not implemented"); }
bool PathExists(std::string_view) { return false; }
}  // namespace orvex
