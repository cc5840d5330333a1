// Reading a file of the agent's tree that the installer trusts (the state, the key, the
// certificate): only a file its owner alone could have written is read, and only up to a bound,
// so that nothing a local user planted is believed and no planted file exhausts memory.
// Stateless: safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

/// The most a trusted file of the tree may hold (its real size is a few KiB).
inline constexpr int64_t kTreeFileReadLimit = 4 * 1024 * 1024;

/// The whole content of `path`, a file of `tree`. Refused, without reading a byte, unless it
/// is a regular file (a link is not followed, a pipe never blocks) with a single name, owned by
/// the tree's owner and not writable by group or others, of at most `limit` bytes:
/// "refusing <path>: it is owned by uid 1234, not root" and the like; a missing file gives
/// "open <path>: no such file or directory".
Result<std::string> ReadTreeFile(std::string_view path, const AgentTree& tree,
                                 int64_t limit = kTreeFileReadLimit);

/// ReadTreeFile for a file too large to hold whole (the updater): the same refusals, and the
/// content handed to `chunk` piece by piece as it is read.
Status ReadTreeFileChunks(std::string_view path, const AgentTree& tree, int64_t limit,
                          const std::function<void(std::string_view)>& chunk);

/// Why `st`, the status of a file of `tree`, makes it untrustworthy, or empty when it is not.
/// Shared by the reader and the tree's repair, so both judge a file the same way.
std::string UntrustedFileReason(const struct stat& st, const AgentTree& tree);

}  // namespace orvex
