// The one way the directories of the agent's tree are created and vetted.
// Stateless functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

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
  /// Names of the owner's files in it that were writable by group or others, now closed.
  std::vector<std::string> repaired_files;
  /// Names removed from it as planted (see PrepareAgentDirectory); a second name of a file
  /// elsewhere is only unlinked, the file itself untouched.
  std::vector<std::string> removed_names;
};

/// Creates `path` (mode 0777 as MakeDirectories) and makes it and every directory between
/// the tree's root and it safe for the tree's owner (root, for the real tree) to write into,
/// walking down with descriptors opened without following symbolic links:
/// - the directory holding the root (/opt) must be root's, or the owner's: a symbolic link
///   there is refused unless only root could have made it, another user's directory is
///   refused, one open to group or others without the sticky bit is closed;
/// - a directory that is a symbolic link, or that is not the owner's, is refused
///   ("refusing <dir>: it is a symbolic link ...", "... it is owned by uid <n> ..."); nothing
///   below it is touched;
/// - run by the owner, a directory writable by group or others loses those bits, and in each
///   directory on the way:
///   - another user's entry is removed (a directory only when empty; a full one is refused);
///   - a second name (a hard link) of a file elsewhere is removed, never changed;
///   - at the name of a file of AgentTree::TrustedFiles, anything but a regular file of the
///     owner's closed to others is removed (its content could be anyone's; an empty directory
///     there is removed, a full one refused);
///   - the owner's other regular files writable by group or others lose those bits.
///   Anyone else changes nothing.
/// A `path` outside the tree is simply created with MakeDirectories.
Result<PreparedDirectory> PrepareAgentDirectory(std::string_view path, const AgentTree& tree);

/// What PrepareAgentDirectory would do to a directory of the tree and the directories above
/// it, found without changing anything (paths in full).
struct DirectoryInspection {
  /// It, or a directory above it, does not exist yet: a run would create it.
  bool missing = false;
  /// Directories a run would close to group and others (the one holding the tree included).
  std::vector<std::string> open_directories;
  /// The owner's files a run would close to group and others.
  std::vector<std::string> open_files;
  /// Entries a run would remove as planted.
  std::vector<std::string> removed;
};

/// The read-only twin of PrepareAgentDirectory, applying the same rules to `path` (a
/// directory inside the tree) as the tree's owner would, whoever calls it: the refusal a run
/// would end with is the error, with the same text; otherwise what a run would repair.
/// Creates, changes and removes nothing.
Result<DirectoryInspection> InspectAgentDirectory(std::string_view path, const AgentTree& tree);

/// Whether `path`, a directory of the tree, may be read from as it stands: it and every
/// directory between the tree's root and it exist, are real directories (no symbolic link) and
/// belong to the tree's owner. Creates and changes nothing; for reads made before the tree is
/// prepared.
bool TreeDirectoryIsTrusted(std::string_view path, const AgentTree& tree);

}  // namespace orvex
