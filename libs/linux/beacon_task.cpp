// Placeholder until this operation lands.
#include "libs/linux/beacon_task.h"

namespace orvex {
Status RegisterBeaconTask() { return Fail("not implemented"); }
}  // namespace orvex
