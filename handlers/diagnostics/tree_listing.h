// The listing of the agent's directories that the support bundle holds: every entry with its
// type, owner, mode and size, found without following a symbolic link or reading a file.
// Stateless: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

/// One line per entry under each of `roots` (the root itself first), depth first in name
/// order: "<type> <uid>:<gid> <mode> <size> <path>", type one of dir, file, link, fifo,
/// socket, char, block; a link adds " -> <target>". Paths and targets are shown escaped.
/// A root that cannot be opened gives one line with the reason. At most `max_entries` lines
/// of entries; a last line then says the listing was cut.
std::string TreeListing(const std::vector<std::string>& roots, size_t max_entries);

}  // namespace orvex
