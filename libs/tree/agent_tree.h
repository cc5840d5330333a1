// The agent's directory tree as a value: where it lies, the paths of its directories and files,
// and the user who must own it. The program binds the installed agent's tree (AgentTree::Real)
// once where its operations are wired; everything below takes the tree as a parameter, so
// that tests can give it a tree in a temporary directory of their own. Immutable value: safe
// from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class AgentTree {
 public:
  /// The tree at `root` (trailing slashes dropped), whose directories must belong to `owner`.
  AgentTree(std::string_view root, uid_t owner);

  /// The installed agent's tree: /opt/orvexagent, owned by root.
  static AgentTree Real();

  const std::string& Root() const { return root_; }
  uid_t Owner() const { return owner_; }

  // Directories end in a slash, files do not.
  std::string LogDir() const;
  std::string EtcDir() const;
  std::string BinDir() const;
  std::string StateFile() const;
  std::string CsrFile() const;
  std::string KeyFile() const;
  std::string CertFile() const;
  std::string CaFile() const;
  std::string UpdaterPath() const;
  /// An update staged by the updater itself; its service promotes it over the updater, as root.
  std::string StagedUpdaterPath() const;
  /// The files whose content the installer or the agent believes or runs (every file above):
  /// only a regular file of the owner's, with one name and closed to others, may stand there.
  std::vector<std::string> TrustedFiles() const;

 private:
  std::string root_;
  uid_t owner_;
};

}  // namespace orvex
