// Removing a whole directory tree the way root may safely remove one that others could have
// written into: nothing is followed, nothing outside the tree's file system is touched, and
// however deep the tree is, the walk holds a few descriptors and no recursion.
// Stateless: safe from any thread (each call its own walk).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

/// A file as the kernel knows it, whatever its names.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

/// Something the removal left, and why: "it is a mount point ...", "operation not permitted".
struct RemovalProblem {
  std::string path;
  std::string reason;
  bool operator==(const RemovalProblem&) const = default;
};

/// The most problems a removal names one by one; the rest are counted.
inline constexpr size_t kMaxRemovalProblems = 20;

struct TreeRemoval {
  /// Something stood at the path.
  bool found = false;
  /// Nothing stands at the path any more.
  bool removed = false;
  /// What stays below or at the path, the first kMaxRemovalProblems of it, in walk order.
  std::vector<RemovalProblem> problems;
  /// How many more entries stayed for a reason of their own.
  size_t more_problems = 0;
  /// The file `keep` named was found in the tree and left there with the directories above it.
  bool kept = false;
};

struct RemovalOptions {
  /// A file left in place wherever it is found (the running program); the directories holding
  /// it stay too, and that is not a problem.
  std::optional<FileId> keep;
};

/// Removes `path` and everything below it, finishing whatever an earlier removal left:
/// - a symbolic link (at `path` too) is removed as a link, never followed; only the directories
///   above `path` are resolved as usual (/opt may be a link);
/// - a directory of another file system, or another mount, is not entered: it stays with every
///   directory above it, a problem named "it is a mount point ...";
/// - an entry that cannot be removed (immutable, say) stays with the directories above it, a
///   problem with the system's reason; everything else still goes;
/// - each directory is opened relative to the one above it, and the walk climbs back only to the
///   very directory it came from: one moved away meanwhile ends the walk, as a problem.
/// Missing, `path` is simply not found.
TreeRemoval RemoveTree(std::string_view path, const RemovalOptions& options = {});

}  // namespace orvex
