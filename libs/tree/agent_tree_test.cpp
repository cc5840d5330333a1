/*
 * Checks the paths, root and owner that a tree reports, for the fixed installed tree and for one
 * built from arguments. Both go through the same table of accessors, so a changed suffix fails on
 * both sides, while a changed installed root fails only on the real one. No file is created, since
 * the paths are only computed.
 */
#include "libs/tree/agent_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

// The real tree's paths are the installed agent's: every message, record and unit names them.
TEST(AgentTreeTest, PathsOfTheRealTreeAndOfATreeElsewhere) {
  const AgentTree real = AgentTree::Real();
  // The two trailing slashes need the constructor's loop: removing just one would give
  // "/tmp/t/agent//log/".
  const AgentTree elsewhere("/tmp/t/agent//", 1000);
  const struct {
    const char* name;
    // A pointer to member lets one row call the same accessor on both trees.
    std::string (AgentTree::*path)() const;
    const char* real;
    const char* elsewhere;
  } cases[] = {
      {"log", &AgentTree::LogDir, "/opt/orvexagent/log/", "/tmp/t/agent/log/"},
      {"etc", &AgentTree::EtcDir, "/opt/orvexagent/etc/", "/tmp/t/agent/etc/"},
      {"bin", &AgentTree::BinDir, "/opt/orvexagent/bin/", "/tmp/t/agent/bin/"},
      {"state", &AgentTree::StateFile, "/opt/orvexagent/etc/.machine_state",
       "/tmp/t/agent/etc/.machine_state"},
      {"csr", &AgentTree::CsrFile, "/opt/orvexagent/etc/agent.csr", "/tmp/t/agent/etc/agent.csr"},
      {"key", &AgentTree::KeyFile, "/opt/orvexagent/etc/agent.key", "/tmp/t/agent/etc/agent.key"},
      {"certificate", &AgentTree::CertFile, "/opt/orvexagent/etc/agent.pem", "/tmp/t/agent/etc/agent.pem"},
      {"ca", &AgentTree::CaFile, "/opt/orvexagent/etc/agent.ca", "/tmp/t/agent/etc/agent.ca"},
      {"updater", &AgentTree::UpdaterPath, "/opt/orvexagent/bin/orvexagent-updater.bin",
       "/tmp/t/agent/bin/orvexagent-updater.bin"},
      {"staged updater", &AgentTree::StagedUpdaterPath, "/opt/orvexagent/bin/orvexagent-updater.bin.new",
       "/tmp/t/agent/bin/orvexagent-updater.bin.new"},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, as the loop's expectations share their source lines.
    EXPECT_EQ((real.*c.path)(), c.real) << c.name;
    EXPECT_EQ((elsewhere.*c.path)(), c.elsewhere) << c.name;
  }
  EXPECT_EQ(real.Root(), "/opt/orvexagent");
  EXPECT_EQ(real.Owner(), 0u);
  EXPECT_EQ(elsewhere.Root(), "/tmp/t/agent");
  EXPECT_EQ(elsewhere.Owner(), 1000u);
}

}  // namespace
}  // namespace orvex
