#include "handlers/diagnostics/tree_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "libs/base/test_util.h"

namespace orvex {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Each kind of entry with its owner, mode and size; a link is named with its target and
// never followed, even to a directory; odd names are shown escaped.
TEST(TreeListing, ListsEveryEntryWithoutFollowingLinks) {
  TempDir tmp;
  const std::string root = tmp / "opt";
  const std::string elsewhere = tmp / "elsewhere";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  WriteFile(elsewhere + "/secret", "not listed");
  ASSERT_EQ(::mkdir((root + "/etc").c_str(), 0750), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root + "/etc").c_str(), 0750), 0);
  WriteFile(root + "/etc/agent.key", "0123456789");
  ASSERT_EQ(::chmod((root + "/etc/agent.key").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((root + "/pipe").c_str(), 0620), 0);
  WriteFile(root + "/new\nline", "");
  ASSERT_EQ(::chmod((root + "/new\nline").c_str(), 0644), 0);

  const std::string ids = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
  struct stat st;
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  const std::string dir_size = std::to_string(st.st_size);
  ASSERT_EQ(::lstat((root + "/etc").c_str(), &st), 0);
  const std::string etc_size = std::to_string(st.st_size);

  EXPECT_EQ(TreeListing({root, tmp / "missing"}, 100),
            "dir " + ids + " 0755 " + dir_size + " " + root + "\n" +          //
                "dir " + ids + " 0750 " + etc_size + " " + root + "/etc\n" +  //
                "file " + ids + " 0600 10 " + root + "/etc/agent.key\n" +     //
                "link " + ids + " 0777 " + std::to_string(elsewhere.size()) + " " + root + "/link -> " +
                elsewhere + "\n" +                                     //
                "file " + ids + " 0644 0 " + root + "/new\\nline\n" +  //
                "fifo " + ids + " 0620 0 " + root + "/pipe\n" +        //
                "stat " + tmp / "missing" + ": no such file or directory\n");

  EXPECT_EQ(TreeListing({root}, 2), "dir " + ids + " 0755 " + dir_size + " " + root + "\n" + "dir " + ids +
                                        " 0750 " + etc_size + " " + root + "/etc\n" +
                                        "(listing cut at 2 entries)\n");
}

// A tree deeper than the listing walks is named down to its bound, not walked further.
TEST(TreeListing, DeepTreeIsCutAtItsDepthBound) {
  TempDir tmp;
  std::string path = tmp / "deep";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  for (int i = 0; i < 100; ++i) {
    path += "/d";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  }
  const std::string listing = TreeListing({tmp / "deep"}, 1000);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 33 + 1) << listing;
  EXPECT_TRUE(listing.ends_with("(not listed: deeper than 32 levels)\n")) << listing;
}

}  // namespace
}  // namespace orvex
