// The agent's fixed directory tree and the one way its directories are created.
// Constants and stateless functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace orvex {

inline constexpr std::string_view kAgentRoot = "/opt/orvexagent";
inline constexpr std::string_view kLogDir = "/opt/orvexagent/log/";
inline constexpr std::string_view kEtcDir = "/opt/orvexagent/etc/";
inline constexpr std::string_view kBinDir = "/opt/orvexagent/bin/";
inline constexpr std::string_view kStateFile = "/opt/orvexagent/etc/.machine_state";
inline constexpr std::string_view kCsrFile = "/opt/orvexagent/etc/agent.csr";
inline constexpr std::string_view kKeyFile = "/opt/orvexagent/etc/agent.key";
inline constexpr std::string_view kCertFile = "/opt/orvexagent/etc/agent.pem";
inline constexpr std::string_view kCaFile = "/opt/orvexagent/etc/agent.ca";
inline constexpr std::string_view kUpdaterPath = "/opt/orvexagent/bin/orvexagent-updater.bin";
/// An update staged by the updater itself; its service promotes it over the updater, as root.
inline constexpr std::string_view kStagedUpdaterPath = "/opt/orvexagent/bin/orvexagent-updater.bin.new";

/// Creates `path` with any missing parents (like mkdir -p); an existing directory is
/// accepted, an existing non-directory is an error ("mkdir <path>: not a directory").
/// New directories get `mode` reduced by the umask and are never writable by group or
/// others, whatever the umask: the installer runs as root, and anyone who may add entries to
/// a directory of its may plant what it later reads or runs.
Status MakeDirectories(std::string_view path, unsigned mode);

/// What PrepareAgentDirectory found in the last directory of the path.
struct PreparedDirectory {
  /// It was writable by group or others before it was repaired.
  bool was_open = false;
  /// Names of the root-owned files in it that were writable by group or others.
  std::vector<std::string> repaired_files;
};

/// Creates `path` (mode 0777 as MakeDirectories) and makes it and every directory between
/// `tree_root` and it safe for root to write into, walking down with descriptors opened
/// without following symbolic links:
/// - a directory that is a symbolic link, or that is not owned by root, is refused
///   ("refusing <dir>: it is a symbolic link ...", "... it is owned by uid <n> ..."); nothing
///   below it is touched;
/// - a root-owned directory writable by group or others loses those bits, and so does each
///   root-owned regular file directly inside it.
/// Directories above `tree_root` are ordinary system directories (links followed); a `path`
/// outside `tree_root` is simply created with MakeDirectories.
Result<PreparedDirectory> PrepareAgentDirectory(std::string_view path,
                                                std::string_view tree_root = kAgentRoot);

}  // namespace orvex
