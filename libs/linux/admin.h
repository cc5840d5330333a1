// The privilege check. Runs `id -u`; safe from any thread.
#pragma once

namespace orvex {

/// True when `id -u` (found on PATH, started without a shell) prints 0.
bool IsRoot();

}  // namespace orvex
