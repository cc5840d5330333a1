// Registering the updater with systemd: unit files and systemctl daemon-reload, enable, start.
// Blocks the calling thread.
#pragma once

#include "libs/base/error.h"

namespace orvex {

Status RegisterBeaconTask();

}  // namespace orvex
