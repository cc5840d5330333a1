#include "libs/tree/file_replace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace orvex {
namespace {

namespace fs = std::filesystem;

class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "file-replace-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  void Put(const std::string& name, const std::string& content) { std::ofstream(dir / name) << content; }
  std::string Read(const std::string& name) {
    std::ifstream in(dir / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 protected:
  fs::path dir;
};

// A process killed while writing (a partial download) leaves its temporary file; the next
// replacement of the same file removes it, and leaves every other file alone.
TEST_F(FileReplaceTest, ReplacingRemovesTemporariesLeftByAKilledWriter) {
  Put("agent.bin", "old");
  Put(".agent.bin.tmp-Ab12Cd", "partial");
  Put(".agent.bin.tmp-keep-me", "not ours");
  Put(".other.bin.tmp-Ab12Cd", "another file's");

  ASSERT_TRUE(ReplaceFileWhole((dir / "agent.bin").string(), "new", FileMode{}));

  EXPECT_EQ(Read("agent.bin"), "new");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"agent.bin", ".agent.bin.tmp-keep-me", ".other.bin.tmp-Ab12Cd"}));
}

// Removal takes the name only: a link goes as a link (what it names stays), a missing file is
// already removed, and a directory, whose content may be someone's, is refused and kept.
TEST_F(FileReplaceTest, RemovingTakesTheNameOnly) {
  Put("target", "elsewhere");
  Put("file", "old");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directory(dir / "directory");
  Put("directory/inside", "kept");
  const struct {
    std::string name;
    std::string error;  // empty: removed
  } cases[] = {
      {"file", ""},
      {"link", ""},
      {"missing", ""},
      {"directory", "remove " + (dir / "directory").string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto removed = RemoveFileWhole((dir / c.name).string());
    if (c.error.empty()) {
      ASSERT_TRUE(removed) << removed.error().Text();
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.name)));
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().Text(), c.error);
    }
  }
  EXPECT_EQ(Read("target"), "elsewhere");
  EXPECT_EQ(Read("directory/inside"), "kept");
}

}  // namespace
}  // namespace orvex
