#include "libs/state/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "libs/log/process_log.h"
#include "libs/tree/agent_paths.h"
#include "libs/tree/file_replace.h"
#include "libs/tree/tree_file.h"

namespace orvex {

Result<AgentState> ReadState(const AgentTree& tree) {
  // Only a state the tree's owner alone could have written counts: another user's, or one
  // open to others, reads as none.
  auto content = ReadTreeFile(tree.StateFile(), tree);
  if (!content) return Fail(content.error());
  return StateFromJson(*content);
}

Result<AgentState> LoadState(const AgentTree& tree) {
  TrackedOperation track("LoadState");
  return ReadState(tree);
}

Status CommitState(const AgentTree& tree, const AgentState& state) {
  TrackedOperation track("CommitState");
  // Replaced whole so a crash or a full disk never leaves a truncated state; an existing
  // file keeps its permission bits (never open to group or others) and becomes root's, a new one is never
  // writable by group or others.
  FileMode mode;
  mode.new_mode = 0777;
  mode.agent_private = true;
  return ReplaceFileWhole(tree.StateFile(), StateToJson(state), mode);
}

namespace {

// A staged update that anyone but the tree's owner (root) could have written or replaced is
// dropped: the updater's service would otherwise promote it and run it as root. One the
// updater staged itself in a bin/ closed to others stays.
// Whether the staged update found with status `st` may stay, given whether bin/ or the file
// itself was open to others before the repair.
bool StagedUpdaterIsTrusted(const struct stat& st, const AgentTree& tree, bool bin_was_open, bool file_was_open) {
  return !bin_was_open && !file_was_open && S_ISREG(st.st_mode) && st.st_uid == tree.Owner() &&
         (st.st_mode & 022) == 0;
}

Status DropUntrustedStagedUpdater(const AgentTree& tree, const PreparedDirectory& bin) {
  const std::string staged = tree.StagedUpdaterPath();
  struct stat st;
  // As in PrepareAgentDirectory, only the tree's owner repairs it (a run by anyone else is ended
  // by the privilege check).
  if (::geteuid() != tree.Owner() || ::lstat(staged.c_str(), &st) != 0) return {};
  const std::string name = staged.substr(staged.rfind('/') + 1);
  const bool was_open_file =
      std::find(bin.repaired_files.begin(), bin.repaired_files.end(), name) != bin.repaired_files.end();
  if (StagedUpdaterIsTrusted(st, tree, bin.was_open, was_open_file)) return {};
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::FromErrno("remove", staged, errno));
  return {};
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

Status CreatePaths(const AgentTree& tree) {
  if (auto etc = PrepareAgentDirectory(tree.EtcDir(), tree); !etc) return Fail(etc.error());
  auto bin = PrepareAgentDirectory(tree.BinDir(), tree);
  if (!bin) return Fail(bin.error());
  return DropUntrustedStagedUpdater(tree, *bin);
}

Status RepairUpdaterDirectory(const AgentTree& tree) {
  // The service runs what bin/ holds as root on its own schedule, so an open bin/ cannot wait
  // for the next enrolment. The start-up has already vetted the tree's root (log/) when this runs.
  struct stat st;
  const std::string bin = tree.BinDir();
  if (::lstat(bin.substr(0, bin.size() - 1).c_str(), &st) != 0 && errno == ENOENT) return {};
  auto repaired = PrepareAgentDirectory(bin, tree);
  if (!repaired) return Fail(repaired.error());
  return DropUntrustedStagedUpdater(tree, *repaired);
}

Result<DirectoryInspection> InspectUpdaterDirectory(const AgentTree& tree) {
  const std::string bin = tree.BinDir();
  auto seen = InspectAgentDirectory(bin, tree);
  if (!seen || seen->missing) return seen;
  const std::string staged = tree.StagedUpdaterPath();
  struct stat st;
  if (::lstat(staged.c_str(), &st) != 0 || Contains(seen->removed, staged)) return seen;
  const std::string bin_dir = bin.substr(0, bin.size() - 1);
  if (!StagedUpdaterIsTrusted(st, tree, Contains(seen->open_directories, bin_dir),
                              Contains(seen->open_files, staged))) {
    seen->removed.push_back(staged);
  }
  return seen;
}

bool PathExists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

}  // namespace orvex
