// The agent's state record and its external forms. A plain value type: copy freely.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace orvex {

struct AgentState {
  std::string machine_id;
  bool enabled = false;
  std::string name;
  std::string update_channel;

  bool operator==(const AgentState&) const = default;
};

/// Compact JSON, keys in field order: {"MachineID":"..","Enabled":false,"Name":"..","UpdateChannel":".."}
std::string StateToJson(const AgentState& state);

/// The plain form of the show-info mode: "{<MachineID> <Enabled> <Name> <UpdateChannel>}", texts unquoted.
std::string StateToPlainText(const AgentState& state);

/// Decodes the JSON form: exact then case-insensitive key match, last duplicate wins, null
/// gives the empty record; wrong types, malformed JSON, empty input or trailing data fail.
Result<AgentState> StateFromJson(std::string_view json);

}  // namespace orvex
