// The state-file reader on arbitrary bytes: it never crashes, and a state it accepts is
// written and read back unchanged.
#include "fuzz/fuzz_check.h"
#include "libs/state/agent_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  const auto state = StateFromJson(fuzz::AsText(data, size));
  if (!state) {
    fuzz::Check(!state.error().Text().empty(), "a refused state file gives an error text");
    return 0;
  }
  const std::string written = StateToJson(*state);
  const auto again = StateFromJson(written);
  fuzz::Check(again.has_value(), "the written form of an accepted state is read back");
  fuzz::Check(*again == *state, "the written form of an accepted state reads back as the same state");
  fuzz::Check(StateToJson(*again) == written, "writing a state is stable");
  return 0;
}
