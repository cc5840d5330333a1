// Registering the updater with systemd: unit files and systemctl daemon-reload, enable, start.
// Blocks the calling thread.
#pragma once

#include "libs/common/error.h"

namespace orvex {

Status RegisterBeaconTask();

}  // namespace orvex
