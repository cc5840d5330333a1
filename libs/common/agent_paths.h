// The agent's fixed directory tree and the one way its directories are created.
// Constants and a stateless function: safe from any thread.
#pragma once

#include <string_view>

#include "libs/common/error.h"

namespace orvex {

inline constexpr std::string_view kLogDir = "/opt/orvexagent/log/";
inline constexpr std::string_view kEtcDir = "/opt/orvexagent/etc/";
inline constexpr std::string_view kBinDir = "/opt/orvexagent/bin/";
inline constexpr std::string_view kStateFile = "/opt/orvexagent/etc/.machine_state";
inline constexpr std::string_view kCsrFile = "/opt/orvexagent/etc/agent.csr";
inline constexpr std::string_view kKeyFile = "/opt/orvexagent/etc/agent.key";
inline constexpr std::string_view kCertFile = "/opt/orvexagent/etc/agent.pem";
inline constexpr std::string_view kCaFile = "/opt/orvexagent/etc/agent.ca";
inline constexpr std::string_view kUpdaterPath = "/opt/orvexagent/bin/orvexagent-updater.bin";

/// Creates `path` with any missing parents (like mkdir -p); an existing directory is
/// accepted, an existing non-directory is an error ("mkdir <path>: not a directory").
/// New directories get `mode` reduced by the umask; with `agent_private` they are also never
/// writable by group or others, because the agent tree holds programs that run as root.
Status MakeDirectories(std::string_view path, unsigned mode, bool agent_private);

}  // namespace orvex
