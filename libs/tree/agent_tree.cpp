/*
 * Derives each path by appending fixed text to one stored root, so two trees differ only in that
 * prefix and in the owner they carry, and no call here touches the disk.
 */
#include "libs/tree/agent_tree.h"

namespace orvex {
namespace {

constexpr std::string_view kRealRoot = "/opt/orvexagent";
constexpr uid_t kRealOwner = 0;

}  // namespace

// The directory methods add their own slash, so one left here would double it. The size check
// keeps a root of "/" from being emptied.
AgentTree::AgentTree(std::string_view root, uid_t owner) : root_(root), owner_(owner) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

AgentTree AgentTree::Real() { return AgentTree(kRealRoot, kRealOwner); }

std::string AgentTree::LogDir() const { return root_ + "/log/"; }
std::string AgentTree::EtcDir() const { return root_ + "/etc/"; }
std::string AgentTree::BinDir() const { return root_ + "/bin/"; }
std::string AgentTree::StateFile() const { return EtcDir() + ".machine_state"; }
std::string AgentTree::CsrFile() const { return EtcDir() + "agent.csr"; }
std::string AgentTree::KeyFile() const { return EtcDir() + "agent.key"; }
std::string AgentTree::CertFile() const { return EtcDir() + "agent.pem"; }
std::string AgentTree::CaFile() const { return EtcDir() + "agent.ca"; }
std::string AgentTree::UpdaterPath() const { return BinDir() + "orvexagent-updater.bin"; }
std::string AgentTree::StagedUpdaterPath() const { return UpdaterPath() + ".new"; }

std::vector<std::string> AgentTree::TrustedFiles() const {
  // Written out by hand: a new file accessor is not covered until it is added here as well.
  return {StateFile(), CsrFile(), KeyFile(), CertFile(), CaFile(), UpdaterPath(), StagedUpdaterPath()};
}

}  // namespace orvex
