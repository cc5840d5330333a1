#include "handlers/diagnostics/tar_gzip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "libs/base/test_util.h"

namespace orvex {
namespace {

using testing::ReadFile;
using testing::TempDir;

constexpr int64_t kMiB = 1024 * 1024;
// 2026-12-18T12:00:00Z
const WallTime kTime = WallTime(std::chrono::seconds(1797595200));

std::string RunText(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) out += "\n(exit " + std::to_string(status) + ")";
  return out;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

// What Python's tarfile reads from the archive: one line per member with its name, type, mode,
// owner, time, size and the SHA-256 of its content.
std::string TarfileListing(const std::string& archive) {
  return RunText(
      "/usr/bin/python3 -c '"
      "import hashlib, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], \"r:gz\") as t:\n"
      "    for m in t.getmembers():\n"
      "        data = t.extractfile(m).read() if m.isfile() else b\"\"\n"
      "        print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid, m.uname, m.gname, m.mtime, m.size,\n"
      "              hashlib.sha256(data).hexdigest()[:16])\n"
      "' " +
      archive);
}

std::string Sha16(const std::string& data) {
  const std::string path = "/tmp/orvex-sha-" + std::to_string(::getpid());
  testing::WriteFile(path, data);
  std::string out = RunText("sha256sum " + path).substr(0, 16);
  ::unlink(path.c_str());
  return out;
}

struct Member {
  std::string name;
  std::string content;
};

// Names at and past ustar's 100 bytes, a name with a non-ASCII letter, and contents at the
// block boundaries: GNU tar and Python's tarfile read each back as it was given, and the
// reported size and digest are those of the file.
TEST(TarGzipWriter, ArchiveReadsBackWithTarfileAndGnuTar) {
  const std::string top = "orvexagent-diagnostics-20261218T120000Z";
  const std::vector<Member> members = {
      {top + "/empty", ""},
      {top + "/one-block", std::string(512, 'a')},
      {top + "/one-byte-more", std::string(513, 'b')},
      {top + "/" + std::string(100 - top.size() - 1, 'n'), "exactly a hundred bytes of name"},
      {top + "/" + std::string(101 - top.size() - 1, 'n'), "one byte past"},
      {top + "/files/opt/orvexagent/log/" + std::string(200, 'l') + ".log", "long"},
      {top + "/caf\xc3\xa9.txt", "not ASCII"},
      {top + "/random", RandomBytes(static_cast<size_t>(kMiB) + 77, 1)},
  };
  TempDir tmp;
  const std::string archive = tmp / "bundle.tar.gz";
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  TarGzipWriter writer(fd, 64 * kMiB, kTime);
  ASSERT_TRUE(writer.AddDirectory(top + "/", 0700).has_value());
  for (const Member& m : members) ASSERT_TRUE(writer.AddFile(m.name, m.content, 0600).has_value()) << m.name;
  Result<FinishedArchive> done = writer.Finish();
  ::close(fd);
  ASSERT_TRUE(done.has_value()) << done.error().Text();

  std::string want = top + " 5 0o700 0 0 root root 1797595200 0 " + Sha16("") + "\n";
  for (const Member& m : members) {
    want += m.name + " 0 0o600 0 0 root root 1797595200 " + std::to_string(m.content.size()) + " " +
            Sha16(m.content) + "\n";
  }
  EXPECT_EQ(TarfileListing(archive), want);

  std::string gnu_names = top + "/\n";
  for (const Member& m : members) gnu_names += m.name + "\n";
  EXPECT_EQ(RunText("tar --quoting-style=literal -tzf " + archive), gnu_names);

  const std::string bytes = ReadFile(archive);
  EXPECT_EQ(done->size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(done->sha256, RunText("sha256sum " + archive).substr(0, 64));
}

// The bound holds whatever the content: with incompressible data added while it fits, the
// file never passes the bound, and an entry that would pass it is refused whole, leaving the
// archive complete and readable.
TEST(TarGzipWriter, NeverPassesItsBound) {
  constexpr int64_t kLimit = 256 * 1024;
  TempDir tmp;
  const std::string archive = tmp / "bounded.tar.gz";
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  TarGzipWriter writer(fd, kLimit, kTime);
  EXPECT_GT(writer.StreamBudget(), kLimit - 1024);
  EXPECT_LT(writer.StreamBudget(), kLimit);

  int added = 0;
  for (unsigned seed = 1; seed < 100; ++seed) {
    const std::string name = "top/random-" + std::to_string(seed);
    const std::string content = RandomBytes(20000, seed);
    if (!writer.Fits(name, static_cast<int64_t>(content.size()))) {
      Status refused = writer.AddFile(name, content, 0600);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().Text(), "tar: " + name + " does not fit in the archive's bound");
      break;
    }
    ASSERT_TRUE(writer.AddFile(name, content, 0600).has_value());
    ++added;
  }
  EXPECT_GE(added, 10);
  // What is kept back for a later entry is not given to an earlier one.
  EXPECT_TRUE(writer.Fits("top/small", 100));
  EXPECT_FALSE(writer.Fits("top/small", 100, writer.StreamBudget()));
  ASSERT_TRUE(writer.AddFile("top/small", "last", 0600).has_value());
  Result<FinishedArchive> done = writer.Finish();
  ::close(fd);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_LE(done->size, kLimit);
  EXPECT_GT(done->size, kLimit - 30 * 1024);
  const std::string listing = RunText("tar -tzf " + archive);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), added + 1) << listing;
}

TEST(TarGzipWriter, EntrySizeCountsHeadersAndPadding) {
  struct Case {
    std::string name;
    int64_t size;
    int64_t stream;
  } cases[] = {
      {"a", 0, 512},
      {"a", 1, 1024},
      {"a", 512, 1024},
      {"a", 513, 1536},
      {std::string(100, 'n'), 10, 1024},
      // A pax header: its block and its record's block before the entry's own.
      {std::string(101, 'n'), 10, 2048},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TarGzipWriter::EntryStreamSize(c.name, c.size), c.stream) << c.name.size();
}

TEST(TarGzipWriter, WriteFailureIsReported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // no reader: every write fails with EPIPE (SIGPIPE is ignored below)
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  TarGzipWriter writer(fds[1], kMiB, kTime);
  Status added = writer.AddFile("top/x", RandomBytes(200000, 3), 0600);
  Result<FinishedArchive> done = added ? writer.Finish() : Result<FinishedArchive>(Fail(added.error()));
  ::sigaction(SIGPIPE, &saved, nullptr);
  ::close(fds[1]);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "write: broken pipe");
}

}  // namespace
}  // namespace orvex
