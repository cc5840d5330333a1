#include "libs/linux/admin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace orvex {
namespace {

// Puts a stand-in `id` first on PATH (or none at all) for the lifetime of the fixture.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/admin-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unlink((dir + "/id").c_str());
    ::rmdir(dir.c_str());
  }
  // `id` runs this shell script body.
  void StandIn(const std::string& body) {
    std::ofstream(dir + "/id") << "#!/bin/sh\n" << body << "\n";
    ::chmod((dir + "/id").c_str(), 0755);
    ::setenv("PATH", (dir + ":" + saved_path).c_str(), 1);
  }

 protected:
  std::string dir;
  std::string saved_path;
};

TEST_F(AdminTest, OnlyUserIdZeroIsAdmin) {
  const struct {
    const char* script;
    bool want;
  } cases[] = {
      {"echo 0", true},
      {"echo +0", true},
      {"echo -0", true},
      {"echo 000", true},
      {"echo 1000", false},
      {"echo 00001", false},
      {"printf 0", false},  // no line end: dropping the last character leaves nothing
      {"printf 0x", true},  // whatever the last character is, it is dropped
      {"printf ''", false},
      {"echo ' 0'", false},
      {"echo '0 '", false},
      {"echo 0x0", false},
      {"echo +", false},
      {"echo 99999999999999999999", false},
      {"printf '0\\n\\n'", false},
      {"echo 0; exit 1", false},
      {"echo 0; kill -9 $$", false},
      {"echo 0 >&2; echo 5", false},
  };
  for (const auto& c : cases) {
    StandIn(c.script);
    EXPECT_EQ(IsRoot(), c.want) << c.script;
  }
}

TEST_F(AdminTest, MissingOrUnusableIdIsNotAdmin) {
  ::setenv("PATH", dir.c_str(), 1);
  EXPECT_FALSE(IsRoot());  // not found on PATH
  std::ofstream(dir + "/id") << "#!/bin/sh\necho 0\n";
  ::chmod((dir + "/id").c_str(), 0644);
  EXPECT_FALSE(IsRoot());  // not executable
}

TEST_F(AdminTest, TheSystemIdAgreesWithTheProcess) { EXPECT_EQ(IsRoot(), ::getuid() == 0); }

}  // namespace
}  // namespace orvex
