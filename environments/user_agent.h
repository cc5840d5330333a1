// The agent User-Agent value sent by every backend request and by the file download.
// Computed from build settings only; safe from any thread.
#pragma once

#include <string>

namespace orvex {

// "OrvexAgent v/<version>; <toolchain tag>; (linux,amd64)"
const std::string& AgentUserAgent();

}  // namespace orvex
