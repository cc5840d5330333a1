// Test helper: an agent tree in a temporary directory, owned by the user running the test, so
// that what reads and writes the agent's files runs without root and never near /opt.
// Main test thread only.
#pragma once

#include <unistd.h>

#include "libs/base/test_util.h"
#include "libs/tree/agent_tree.h"

namespace orvex::testing {

class TempAgentTree {
 public:
  TempAgentTree() : tree_(dir_ / "orvexagent", ::getuid()) {}
  const AgentTree& Tree() const { return tree_; }
  /// The temporary directory that holds the tree, with room for what lies outside it.
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  AgentTree tree_;
};

}  // namespace orvex::testing
