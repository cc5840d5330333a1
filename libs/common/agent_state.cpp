/*
 * Renders an agent state as a JSON object or as one line of plain text, with the fields in the
 * same order.
 */
#include "libs/common/agent_state.h"

#include "libs/common/json_writer.h"

namespace orvex {

std::string StateToJson(const AgentState& state) {
  return JsonObjectWriter()
      .String("MachineID", state.MachineID)
      .Bool("Enabled", state.Enabled)
      .String("Name", state.Name)
      .String("UpdateChannel", state.UpdateChannel)
      .Finish();
}

// Fields are joined by single spaces without quoting, as in "{id true name channel}", so a name
// containing spaces cannot be split back reliably.
std::string StateToPlainText(const AgentState& state) {
  return "{" + state.MachineID + " " + (state.Enabled ? "true" : "false") + " " + state.Name + " " +
         state.UpdateChannel + "}";
}

}  // namespace orvex

namespace orvex {
// Placeholder until the state decoder lands.
Result<AgentState> StateFromJson(std::string_view) { return Fail("not implemented"); }
}  // namespace orvex
