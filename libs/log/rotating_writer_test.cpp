/*
 * Exercises the rotating log file and its backup clean-up on real files in temporary directories,
 * with a fake clock that makes backup names and age limits predictable. Most tests plant files,
 * write one or more records and then compare the directory's entries, contents and modes with what
 * should be left. Clean-up runs in the background, so a test that looks at its results has to wait
 * for it to become idle first. Cases that need another user's files or a read-only or full file
 * system run only as root, the latter in a child process with its own mounts.
 */
#include "libs/log/rotating_writer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "libs/base/fake_clock.h"
#include "libs/base/test_util.h"
#include "libs/log/json_formatter.h"
#include "libs/log/log_cleanup.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// These repeat the limits ConfigureAgentLog uses, which sit in an unnamed namespace there and
// can't be reached from here; a change to one side has to be made on the other.
constexpr int64_t kMiB = 1'048'576;
constexpr Duration kFiveDays = std::chrono::hours(5 * 24);
// Name of a backup made at the fake clock's start, 2024-05-06T07:08:09Z.
constexpr const char* kBackupNow = "setup-2024-05-06T07-08-09.000.log";

// Passing false for `compress` leaves backups as plain .log files, so a test can read them
// directly and expect names without ".gz".
RotatingWriterOptions AgentLogOptions(const TempDir& dir, bool compress = true) {
  return {.path = dir / "setup.log",
          .max_size = kMiB,
          .max_backups = 3,
          .max_age = kFiveDays,
          .compress = compress};
}

// Returns bare names in a sorted set, so comparisons don't depend on the order the directory is
// listed in. Subdirectories appear by name but are not entered.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Decompresses with the external gzip program, so the archives are checked by something other than
// the code that wrote them. The path is put in single quotes for the shell and so must not contain
// one itself.
std::string Gunzip(const std::string& path) {
  std::string out;
  FILE* pipe = ::popen(("gzip -dc '" + path + "'").c_str(), "re");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  // Declared first, so it is in place before the directory and any writer exist and outlives them.
  // Time stands still unless a test calls Sleep, which is why kBackupNow can be a constant.
  ScopedFakeClock clock;
  TempDir dir;
};

// Covers the check made when an existing file is opened. With 1,048,000 bytes already there and a
// maximum of 1,048,576, a record of 575 bytes gives 1,048,575 and is appended; 576 reaches the
// maximum exactly and rotates, as does 600.
TEST_F(RotatingWriterTest, SizeRuleAtOpeningCountsTheRecordAndUsesGreaterOrEqual) {
  const struct {
    size_t record;
    bool rotates;
  } cases[] = {{575, false}, {576, true}, {600, true}};
  for (const auto& c : cases) {
    TempDir case_dir;
    const std::string old(1'048'000, 'o');
    WriteFile(case_dir / "setup.log", old);
    RotatingWriter writer(AgentLogOptions(case_dir, /*compress=*/false));
    // One byte short, since the newline added at the write counts towards the record's length.
    const std::string record(c.record - 1, 'r');
    ASSERT_EQ(writer.Write(record + "\n"), c.record);
    writer.WaitForCleanup();
    if (c.rotates) {
      EXPECT_EQ(ReadFile(case_dir / kBackupNow), old) << c.record;
      EXPECT_EQ(ReadFile(case_dir / "setup.log"), record + "\n") << c.record;
    } else {
      EXPECT_EQ(Entries(case_dir.Path()), std::set<std::string>{"setup.log"}) << c.record;
      EXPECT_EQ(ReadFile(case_dir / "setup.log"), old + record + "\n") << c.record;
    }
  }
}

// Covers the other check, made while the file is already open: it rotates only when the sum is
// greater than the maximum. 1,048,000 + 576 is exactly 1,048,576 and stays in one file, and the
// next single byte goes over.
TEST_F(RotatingWriterTest, ARecordThatFillsTheFileExactlyIsAppendedAndTheNextRotates) {
  RotatingWriter writer(AgentLogOptions(dir, /*compress=*/false));
  ASSERT_EQ(writer.Write(std::string(1'048'000, 'a')), 1'048'000u);
  ASSERT_EQ(writer.Write(std::string(576, 'b')), 576u);
  EXPECT_EQ(fs::file_size(dir / "setup.log"), static_cast<uintmax_t>(kMiB));
  EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{"setup.log"});

  // Moves the clock so the backup's name shows that it carries the time of the rotation, to the
  // millisecond, and not the time the file was opened.
  clock->Sleep(std::chrono::milliseconds(7));
  ASSERT_EQ(writer.Write("c"), 1u);
  writer.WaitForCleanup();
  EXPECT_EQ(ReadFile(dir / "setup.log"), "c");
  EXPECT_EQ(fs::file_size(dir / "setup-2024-05-06T07-08-09.007.log"), static_cast<uintmax_t>(kMiB));
}

TEST_F(RotatingWriterTest, ARecordOverTheMaximumIsRefusedButStillShownOnStandardOutput) {
  auto output = NewFileThenStdoutOutput(AgentLogOptions(dir));
  // The length is checked before the file is opened, so this refusal leaves no setup.log behind.
  EXPECT_EQ(output->Write(std::string(kMiB + 1, 'x')).error().Text(),
            "write length 1048577 exceeds maximum file size 1048576");

  Logger logger;
  logger.SetFormatter(std::make_shared<UTCFormatter>(std::make_shared<JsonFormatter>()));
  logger.SetOutput(output);
  ConsoleCapture console;
  // The message alone is exactly the maximum; the JSON around it is what takes the record over.
  logger.Write(Level::kInfo, std::string(kMiB, 'm'));
  logger.Write(Level::kInfo, "small");
  console.Stop();

  const std::string small = R"({"level":"info","msg":"small","time":"2024-05-06T07:08:09Z"})"
                            "\n";
  // The text around a message is the small record without its five letters: 61 - 5 = 56 bytes,
  // newline included. The refused record is therefore 1,048,576 + 56 = 1,048,632 bytes long.
  const std::string big_length = std::to_string(kMiB + small.size() - 5);
  EXPECT_EQ(console.Stderr(),
            "Failed to write to log, write length " + big_length + " exceeds maximum file size 1048576\n");
  EXPECT_EQ(console.Stdout().size(), kMiB + small.size() - 5 + small.size());
  EXPECT_TRUE(console.Stdout().ends_with("\"}\n" + small));
  // The refused record left no part of itself in the file, and the writer went on to accept the
  // next one.
  EXPECT_EQ(ReadFile(dir / "setup.log"), small);
}

TEST_F(RotatingWriterTest, NewFilesGet0644LessTheUmaskAndRotationKeepsTheOldMode) {
  // The umask belongs to the whole process, so it is put back once the writer is gone. Under 027 a
  // new file's 0644 becomes 0640 and a new directory's 0744 becomes 0740.
  const mode_t old_umask = ::umask(027);
  {
    // With a maximum of 10, the 8 bytes fit and the following 3 would make 11, which forces a
    // rotation. The count and age limits stay at 0, so the backup is kept.
    RotatingWriter writer({.path = dir / "sub/dir/setup.log", .max_size = 10, .compress = false});
    ASSERT_TRUE(writer.Write("12345678").has_value());
    EXPECT_EQ(fs::status(dir / "sub/dir/setup.log").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(dir / "sub/dir").permissions(), fs::perms(0740));
    ::chmod((dir / "sub/dir/setup.log").c_str(), 0604);
    ASSERT_TRUE(writer.Write("abc").has_value());
  }
  ::umask(old_umask);
  EXPECT_EQ(ReadFile(dir / "sub/dir/setup.log"), "abc");
  // Creating the file under umask 027 would cut 0604 down to 0600; the old mode survives because
  // OpenNew sets it again with fchmod, which ignores the umask.
  EXPECT_EQ(fs::status(dir / "sub/dir/setup.log").permissions(), fs::perms(0604));
  EXPECT_EQ(ReadFile(dir / ("sub/dir/" + std::string(kBackupNow))), "12345678");
}

// Root writes the log: whatever stands at the log file's name or at a backup's name and is
// not a file of its own (a link, a second name of another file, a pipe, another user's file) is replaced,
// never written through, and lends neither owner nor mode; a file of its own that group or others could write
// loses those bits.
TEST_F(RotatingWriterTest, LinksAtTheLogFileOrItsBackupsAreReplacedNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: gives a file to another user (chown)";
  // Each `plant` puts something at the log file's name before the writer is made. `victim` is a
  // file of another user that must come through unchanged.
  const struct {
    const char* name;
    std::function<void(const std::string& log, const std::string& victim)> plant;
  } cases[] = {
      {"symbolic link",
       [](const std::string& log, const std::string& victim) { fs::create_symlink(victim, log); }},
      {"second name",
       [](const std::string& log, const std::string& victim) { fs::create_hard_link(victim, log); }},
      {"dangling link",
       [](const std::string& log, const std::string& victim) {
         // With the target gone, opening the log through the link with O_CREAT would create a file
         // at the victim's path.
         fs::remove(victim);
         fs::create_symlink(victim, log);
       }},
      {"pipe", [](const std::string& log, const std::string&) { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
      // Another user's log file is theirs to rewrite at will: not appended to, not kept.
      {"another user's file",
       [](const std::string& log, const std::string&) {
         WriteFile(log, "planted records\n");
         ASSERT_EQ(::chown(log.c_str(), 1234, 5678), 0);
       }},
  };
  // Fixes the modes expected below whatever umask the tests are started with; modes that umask
  // would cut, such as 0666, are set with chmod.
  const mode_t old_umask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    const std::string victim = case_dir / "elsewhere";
    WriteFile(victim, "not a log\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
    ASSERT_EQ(::chown(victim.c_str(), 1234, 5678), 0);
    c.plant(case_dir / "setup.log", victim);
    {
      RotatingWriter writer(AgentLogOptions(case_dir));
      ASSERT_EQ(writer.Write("record\n"), 7u);
      writer.WaitForCleanup();
    }
    struct stat st {};
    ASSERT_EQ(::lstat((case_dir / "setup.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    // The planted file's mode and owner must not be carried over: 0644 is the default for a new
    // file, not 0666 with the write bits removed from a kept file.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(ReadFile(case_dir / "setup.log"), "record\n");
    // The victim is missing only in the dangling case. Had the record gone through that link, the
    // file would exist again and fail the content check.
    if (fs::exists(victim)) {
      EXPECT_EQ(ReadFile(victim), "not a log\n");
      EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0666));
    }
    EXPECT_EQ(Entries(case_dir.Path()).count(kBackupNow), 0u) << "a link never becomes a backup";
  }

  // Backups: a link under a backup's name is removed (its target stays as it is), and a backup
  // whose compressed name is a link is compressed into a new file there.
  TempDir backups;
  const std::string victim = backups / "elsewhere";
  WriteFile(victim, "not a log\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const std::string linked_backup = "setup-2024-05-06T07-00-00.000.log";
  const std::string real_backup = "setup-2024-05-06T06-00-00.000.log";
  // Nothing is rotated in this part: the first write asks for a clean-up as soon as it opens the
  // file, and that pass deals with the planted backups.
  fs::create_symlink(victim, backups / linked_backup);
  WriteFile(backups / real_backup, "old records\n");
  ASSERT_EQ(::chmod((backups / real_backup).c_str(), 0666), 0);
  fs::create_symlink(victim, backups / (real_backup + ".gz"));
  WriteFile(backups / "setup.log", "written before\n");
  // The writer owns this file, so it is appended to and only loses the write bits for group and
  // others: 0666 becomes 0644.
  ASSERT_EQ(::chmod((backups / "setup.log").c_str(), 0666), 0);
  {
    RotatingWriter writer(AgentLogOptions(backups));
    ASSERT_EQ(writer.Write("record\n"), 7u);
    writer.WaitForCleanup();
  }
  ::umask(old_umask);
  EXPECT_EQ(ReadFile(victim), "not a log\n");
  // The archive was not written through the link, and the mode given to it did not land on the
  // link's target either.
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::is_symlink(backups / linked_backup));
  EXPECT_FALSE(fs::exists(backups / real_backup));
  EXPECT_FALSE(fs::is_symlink(backups / (real_backup + ".gz")));
  // The archive takes its mode from the backup it replaces, again without write access for group
  // and others, so 0666 gives 0644.
  EXPECT_EQ(fs::status(backups / (real_backup + ".gz")).permissions(), fs::perms(0644));
  EXPECT_EQ(ReadFile(backups / "setup.log"), "written before\nrecord\n");
  EXPECT_EQ(fs::status(backups / "setup.log").permissions(), fs::perms(0644));
}

// Newest first, the distinct backups are the one just rotated, 05-06T06, 05-05, 05-04 and 05-03.
// The first three stay and the last two go, although both are well within the five days. If the
// .log and .gz of 05-06T06 counted as two, 05-05 would be lost as well.
TEST_F(RotatingWriterTest, CleanUpKeepsThreeDistinctBackupsCountingCompressedTwinsOnce) {
  WriteFile(dir / "setup.log", std::string(kMiB, 'L'));  // rotated at the first write
  WriteFile(dir / "setup-2024-05-06T06-00-00.000.log", "b1");
  WriteFile(dir / "setup-2024-05-06T06-00-00.000.log.gz", "partial");  // cut short earlier
  WriteFile(dir / "setup-2024-05-05T00-00-00.000.log", "b2");
  WriteFile(dir / "setup-2024-05-04T00-00-00.000.log.gz", "b3");
  WriteFile(dir / "setup-2024-05-03T00-00-00.000.log", "b4");
  // Not backups of this log: left alone.
  WriteFile(dir / "setup.log.bak", "");
  // Another prefix, a time without milliseconds and a directory each fail to qualify as a backup,
  // even though the dates are past the age limit.
  WriteFile(dir / "other-2024-05-01T00-00-00.000.log", "");
  WriteFile(dir / "setup-2024-05-01T00-00-00.log", "");
  fs::create_directory(dir / "setup-2024-04-01T00-00-00.000.log");
  ::chmod((dir / "setup-2024-05-05T00-00-00.000.log").c_str(), 0600);

  RotatingWriter writer(AgentLogOptions(dir));
  ASSERT_TRUE(writer.Write("first\n").has_value());
  writer.WaitForCleanup();

  EXPECT_EQ(Entries(dir.Path()),
            (std::set<std::string>{
                "setup.log", std::string(kBackupNow) + ".gz", "setup-2024-05-06T06-00-00.000.log.gz",
                "setup-2024-05-05T00-00-00.000.log.gz", "setup.log.bak", "other-2024-05-01T00-00-00.000.log",
                "setup-2024-05-01T00-00-00.log", "setup-2024-04-01T00-00-00.000.log"}));
  EXPECT_EQ(Gunzip(dir / (std::string(kBackupNow) + ".gz")), std::string(kMiB, 'L'));
  // The unfinished archive was replaced by a full one made from the .log, which still held the
  // records; keeping the .gz and dropping the .log would have lost them.
  EXPECT_EQ(Gunzip(dir / "setup-2024-05-06T06-00-00.000.log.gz"), "b1");
  const std::string b2 = dir / "setup-2024-05-05T00-00-00.000.log.gz";
  EXPECT_EQ(std::system(("gzip -t '" + b2 + "'").c_str()), 0);
  struct stat st;
  ASSERT_EQ(::stat(b2.c_str(), &st), 0);
  // The backup was private to its owner, and its archive must not become readable to others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A pass asked for before a rotation can list the backup that rotation made, named after a
// later time than the pass's own: still one of ours, counted and kept, never "from the future".
TEST_F(RotatingWriterTest, APassAskedForBeforeARotationKeepsTheBackupItMade) {
  // The pass is given this earlier time, .000, while the backup is named .007, as when a rotation
  // overtakes a clean-up already asked for.
  const WallTime asked = clock->Now();
  clock->Sleep(std::chrono::milliseconds(7));
  LogCleanup cleanup({.directory = dir.Path(),
                      .prefix = "setup-",
                      .extension = ".log",
                      .max_backups = 3,
                      .max_age = kFiveDays,
                      .compress = false});
  // Has to come before the pass runs: the noted time is what lets a backup named later than the
  // pass's own time count as genuine.
  cleanup.NoteRotation(clock->Now());
  WriteFile(dir / "setup-2024-05-06T07-08-09.007.log", "rotated after the pass was asked for");
  cleanup.Trigger(asked);
  cleanup.WaitIdle();
  EXPECT_EQ(ReadFile(dir / "setup-2024-05-06T07-08-09.007.log"), "rotated after the pass was asked for");
  // One millisecond past the last noted rotation is enough for a name to be treated as lying in
  // the future and removed.
  WriteFile(dir / "setup-2024-05-06T07-08-09.008.log", "later than any rotation");
  cleanup.Trigger(asked);
  cleanup.WaitIdle();
  EXPECT_FALSE(fs::exists(dir / "setup-2024-05-06T07-08-09.008.log"));
}

// What holds a backup's name without being one of ours never counts, and is removed: a far
// future time (it would always be "newest" and push the real backups out), a second name of a
// file elsewhere, another user's file, a link.
TEST_F(RotatingWriterTest, BackupsThatAreNotOursAreRemovedAndNeverPushOutTheRealOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: gives a backup to another user (chown)";
  TempDir elsewhere;
  WriteFile(elsewhere / "precious", "not a log");
  ::chmod((elsewhere / "precious").c_str(), 0666);
  WriteFile(dir / "setup.log", std::string(kMiB, 'L'));  // rotated at the first write
  WriteFile(dir / "setup-2024-05-06T06-00-00.000.log", "b1");
  WriteFile(dir / "setup-2024-05-05T00-00-00.000.log.gz", "b2");
  WriteFile(dir / "setup-2099-01-01T00-00-00.000.log", "from the future");
  WriteFile(dir / "setup-2099-01-02T00-00-00.000.log.gz", "from the future");
  // This name fails on two grounds, its future time and its second link; the next one has a
  // believable time and can only be told by its link count.
  ASSERT_EQ(::link((elsewhere / "precious").c_str(), (dir / "setup-2099-01-03T00-00-00.000.log").c_str()), 0);
  ASSERT_EQ(::link((elsewhere / "precious").c_str(), (dir / "setup-2024-05-06T05-00-00.000.log").c_str()), 0);
  WriteFile(dir / "setup-2024-05-06T04-00-00.000.log", "another user's");
  ASSERT_EQ(::chown((dir / "setup-2024-05-06T04-00-00.000.log").c_str(), 1234, 1234), 0);
  fs::create_symlink(elsewhere / "precious", dir / "setup-2024-05-06T03-00-00.000.log");

  RotatingWriter writer(AgentLogOptions(dir));
  ASSERT_TRUE(writer.Write("first\n").has_value());
  writer.WaitForCleanup();

  EXPECT_EQ(Entries(dir.Path()), (std::set<std::string>{"setup.log", std::string(kBackupNow) + ".gz",
                                                        "setup-2024-05-06T06-00-00.000.log.gz",
                                                        "setup-2024-05-05T00-00-00.000.log.gz"}));
  EXPECT_EQ(Gunzip(dir / "setup-2024-05-06T06-00-00.000.log.gz"), "b1");
  EXPECT_EQ(ReadFile(elsewhere / "precious"), "not a log");
  struct stat st;
  ASSERT_EQ(::stat((elsewhere / "precious").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  // Two hard links were added to the original name, giving a count of 3; back at 1, both are gone
  // and the file itself remains.
  EXPECT_EQ(st.st_nlink, 1u) << "only its second names were removed";
}

TEST_F(RotatingWriterTest, BackupsOlderThanFiveDaysGoEvenWhenFewerThanThree) {
  // The fake clock stands at 2024-05-06T07:08:09.000Z; the limit is 2024-05-01T07:08:09.000Z.
  WriteFile(dir / "setup-2024-05-01T07-08-08.999.log.gz", "too old");
  // A backup exactly five days old is kept, while the one a millisecond older goes. With only two
  // backups present, the limit of three plays no part.
  WriteFile(dir / "setup-2024-05-01T07-08-09.000.log", "at the limit");
  RotatingWriter writer(AgentLogOptions(dir, /*compress=*/false));
  // No log file exists yet, so nothing is rotated; opening the file for the first record is enough
  // to start the clean-up.
  ASSERT_TRUE(writer.Write("x\n").has_value());
  writer.WaitForCleanup();
  EXPECT_EQ(Entries(dir.Path()), (std::set<std::string>{"setup.log", "setup-2024-05-01T07-08-09.000.log"}));
}

TEST_F(RotatingWriterTest, FailedCompressionLeavesNoPartialArchive) {
  fs::create_directory(dir / "unreadable.log");  // reading a directory fails after the .gz exists
  EXPECT_FALSE(CompressFile(dir / "unreadable.log", dir / "unreadable.log.gz").has_value());
  // The source has to stay too: a failed compression must not cost the records it was meant to
  // pack.
  EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{"unreadable.log"});
}

// Runs `scenario` in a child with a private mount namespace (so a test file system can be
// mounted over `mount_point`), its standard output and error going to files in `dir`.
// Returns the child's exit status.
int RunInPrivateMounts(const TempDir& dir, const std::function<void()>& scenario) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A new namespace alone is not enough: where mounts are shared, a mount made in the child
    // would still spread to the parent. Marking the whole tree private stops that.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(90);
    }
    // These descriptors close on exec, but the copies dup2 makes on 1 and 2 do not, so programs
    // the scenario starts write to the same files.
    const int out = ::open((dir / "child.stdout").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const int err = ::open((dir / "child.stderr").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The child leaves with _exit, so it neither runs the parent's exit handlers nor flushes
    // output buffers copied by the fork. Output still buffered at that point would be lost.
    scenario();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus the signal number, as in a shell, so a crash can't
  // pass for the expected 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(RotatingWriterTest, ReadOnlyOrFullLogDirectoryLosesTheRecordOnlyInTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts test file systems in a private mount namespace";
  const std::string logs = dir / "logs";
  fs::create_directory(logs);
  const auto record = [](Logger& logger, const std::string& msg) { logger.Write(Level::kInfo, msg); };
  // The clock is never advanced in this test, so each expected record carries the same time.
  const auto line = [](const std::string& msg) {
    return R"({"level":"info","msg":")" + msg + R"(","time":"2024-05-06T07:08:09Z"})" + "\n";
  };

  ASSERT_EQ(RunInPrivateMounts(
                dir,
                [&] {
                  // The mount covers only `logs`; `dir` around it stays writable for the child's
                  // output files and the copy made below.
                  if (::mount("tmpfs", logs.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) _exit(91);
                  Logger logger;
                  logger.SetFormatter(std::make_shared<UTCFormatter>(std::make_shared<JsonFormatter>()));
                  logger.SetOutput(NewFileThenStdoutOutput(
                      {.path = logs + "/setup.log", .max_size = kMiB, .compress = true}));
                  // The open fails and the writer is left without a descriptor, so the next record
                  // tries to open the file again instead of failing for good.
                  record(logger, "lost");
                  // Remounting without MS_RDONLY makes the same file system writable while the
                  // logger stays in use.
                  if (::mount(nullptr, logs.c_str(), nullptr, MS_REMOUNT, "size=64k") != 0) _exit(92);
                  record(logger, "kept");
                  // The file system disappears with the child's namespace, so the log has to be
                  // copied out before the child ends.
                  std::system(("cp " + logs + "/setup.log " + dir.Path() + "/ro.copy").c_str());
                }),
            0);
  EXPECT_EQ(ReadFile(dir / "child.stderr"), "Failed to write to log, can't open new logfile: open " + logs +
                                                "/setup.log: read-only file system\n");
  EXPECT_EQ(ReadFile(dir / "child.stdout"), line("lost") + line("kept"));
  EXPECT_EQ(ReadFile(dir / "ro.copy"), line("kept"));

  // The child opens these files without O_TRUNC, so a longer text from the first run could
  // otherwise leave its tail behind the new one.
  fs::remove(dir / "child.stdout");
  fs::remove(dir / "child.stderr");
  const std::string filler(3000, 'f');
  ASSERT_EQ(RunInPrivateMounts(dir,
                               [&] {
                                 // With 4 KiB pages the file system holds a single page of data.
                                 // The first record takes 3000 + 56 = 3056 bytes and leaves 1040.
                                 if (::mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=4k") != 0) _exit(91);
                                 Logger logger;
                                 logger.SetFormatter(
                                     std::make_shared<UTCFormatter>(std::make_shared<JsonFormatter>()));
                                 logger.SetOutput(NewFileThenStdoutOutput(
                                     {.path = logs + "/setup.log", .max_size = kMiB, .compress = true}));
                                 record(logger, filler);
                                 // At 3063 bytes it fits only in part: 1040 bytes fill the page,
                                 // and the attempt to write the rest reports that no space is
                                 // left.
                                 record(logger, "second " + filler);
                                 // At 61 bytes it would have fitted into the 1040 left after the
                                 // first record; it fails because the partial write before it used
                                 // them up. Hence two errors below.
                                 record(logger, "third");
                               }),
            0);
  const std::string enospc =
      "Failed to write to log, write " + logs + "/setup.log: no space left on device\n";
  EXPECT_EQ(ReadFile(dir / "child.stderr"), enospc + enospc);
  // Standard output has all three records whole, including the one the file holds only in part.
  EXPECT_EQ(ReadFile(dir / "child.stdout"), line(filler) + line("second " + filler) + line("third"));
}

}  // namespace
}  // namespace orvex
