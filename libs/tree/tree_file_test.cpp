/*
 * Puts ReadTreeFile through a table of cases. Each one starts from a fresh tree with an acceptable
 * state file, lets the case's function alter or replace that file, then reads it with a bound of
 * 4096 bytes. The result must be the content or the exact refusal text, which shows which rule
 * refused the file and not merely that one did.
 */
#include "libs/tree/tree_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "libs/tree/tree_test_util.h"

namespace orvex {
namespace {

using testing::TempAgentTree;
using testing::WriteFile;

// Only a file that the tree's owner alone could have written is believed, and only up to the
// bound: a planted file, a pipe or a file of gigabytes is refused before a byte is read.
TEST(ReadTreeFileTest, OnlyTheOwnersClosedFileIsReadAndOnlyUpToTheBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a file of another user";
  const struct {
    const char* name;
    std::function<void(const std::string& path, const std::string& elsewhere)> plant;
    std::string want;  // "ok:<content>" or the refusal after the path
  } cases[] = {
      {"the owner's", [](const std::string&, const std::string&) {}, "ok:state"},
      {"at the bound",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::truncate(path.c_str(), 4096), 0); },
       "ok:4096"},
      {"another user's",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0); },
       ": it is owned by uid 1234, not root"},
      {"writable by others",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::chmod(path.c_str(), 0646), 0); },
       ": it is writable by group or others"},
      {"a second name",
       [](const std::string& path, const std::string& elsewhere) {
         // The second name leaves owner, mode and size as they were, so only the link count, now
         // 2, can cause the refusal.
         ASSERT_EQ(::link(path.c_str(), elsewhere.c_str()), 0);
       },
       ": it has 2 names"},
      {"larger than the bound (sparse, never read)",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::truncate(path.c_str(), 6LL << 30), 0); },
       ": it is larger than 4096 bytes"},
      {"a pipe (never blocks)",
       [](const std::string& path, const std::string&) {
         // mkfifo needs the name to be free. Nothing opens the writing end, so an ordinary
         // blocking open for reading would hang here.
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       ": it is not a regular file"},
      {"a link",
       [](const std::string& path, const std::string& elsewhere) {
         // The link leads to the acceptable file itself, so a reader that followed it would return
         // "state" instead of refusing.
         ASSERT_EQ(::rename(path.c_str(), elsewhere.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
       },
       ": it is a symbolic link"},
      {"a directory",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       },
       ": it is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempAgentTree t;
    const AgentTree tree(t.Tree().Root(), 0);
    std::filesystem::create_directories(tree.EtcDir());
    const std::string path = tree.StateFile();
    WriteFile(path, "state");
    // Sets the mode whatever the umask is, so that a group-writable default cannot spoil the
    // accepted cases.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    c.plant(path, t.Dir() / "elsewhere");
    const auto read = ReadTreeFile(path, tree, 4096);
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(read) << read.error().Text();
      const std::string content = c.want.substr(3);
      // The case at the bound is compared by size: truncate pads the 5 bytes of "state" with 4091
      // zero bytes, and 4096 bytes must still be accepted.
      EXPECT_EQ(content == "4096" ? std::to_string(read->size()) : *read, content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Text(), "refusing " + path + c.want);
    }
  }
}

}  // namespace
}  // namespace orvex
