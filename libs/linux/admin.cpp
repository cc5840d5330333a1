// Placeholder until this operation lands.
#include "libs/linux/admin.h"

namespace orvex {
bool IamAdmin() { return false; }
}  // namespace orvex
