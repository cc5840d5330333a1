/*
 * Drives Logger with small hooks, writers and formatters that record what reaches them, and
 * compares whole output lines. The fixture freezes the time with a fake clock and installs a UTC
 * JSON formatter, so each line is predictable down to the byte. Messages the logger prints to
 * standard error are caught with ConsoleCapture, which the tests stop before they read it. The
 * last two tests leave the fixture: one ends a child process through the default exit action, the
 * other checks the JSON formatter directly.
 */
#include "libs/log/logger.h"

#include <gtest/gtest.h>

#include "libs/base/fake_clock.h"
#include "libs/base/json_writer.h"
#include "libs/base/test_util.h"
#include "libs/log/json_formatter.h"

namespace orvex {
namespace {

using testing::ConsoleCapture;

// Collects what reaches it; can be told to fail or to take only part of a record.
class RecordingWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    if (fail) return Fail("disk on fire");
    // short_by must not exceed the record's size, or the unsigned subtraction wraps round and n no
    // longer tells what was taken.
    const size_t n = short_by > 0 ? bytes.size() - short_by : bytes.size();
    text.append(bytes.substr(0, n));
    return n;
  }
  std::string text;
  bool fail = false;
  size_t short_by = 0;
};

class NamedHook final : public Hook {
 public:
  NamedHook(std::string name, std::vector<Level> levels, std::vector<std::string>* calls, bool fail = false)
      : name_(std::move(name)), levels_(std::move(levels)), calls_(calls), fail_(fail) {}
  std::vector<Level> Levels() const override { return levels_; }
  Status Fire(Record& record) override {
    calls_->push_back(name_ + ":" + record.message);
    if (fail_) return Fail("tracker unreachable");
    return {};
  }

 private:
  std::string name_;
  std::vector<Level> levels_;
  std::vector<std::string>* calls_;
  bool fail_;
};

class LoggerTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so output is ready here although it is
  // declared after logger.
  LoggerTest() {
    logger.SetFormatter(std::make_shared<UTCFormatter>(std::make_shared<JsonFormatter>()));
    logger.SetOutput(output);
  }
  ScopedFakeClock clock;  // 2024-05-06T07:08:09Z
  Logger logger;
  std::shared_ptr<RecordingWriter> output = std::make_shared<RecordingWriter>();
};

TEST_F(LoggerTest, FailingHookSkipsTheRestButTheRecordIsWritten) {
  std::vector<std::string> calls;
  logger.AddHook(std::make_shared<NamedHook>("first", std::vector{Level::kError}, &calls));
  logger.AddHook(
      std::make_shared<NamedHook>("failing", std::vector{Level::kPanic, Level::kError}, &calls, true));
  logger.AddHook(std::make_shared<NamedHook>("skipped", std::vector{Level::kError}, &calls));
  logger.AddHook(std::make_shared<NamedHook>("info-only", std::vector{Level::kInfo}, &calls));
  ConsoleCapture console;
  logger.Write(Level::kError, "boom");
  console.Stop();

  EXPECT_EQ(calls, (std::vector<std::string>{"first:boom", "failing:boom"}));
  EXPECT_EQ(console.Stderr(), "Failed to fire hook: tracker unreachable\n");
  EXPECT_EQ(output->text, R"({"level":"error","msg":"boom","time":"2024-05-06T07:08:09Z"})"
                          "\n");
}

// A hook may log itself (the error report does on delivery trouble): it must not find the
// logger's lock held.
TEST_F(LoggerTest, HooksRunOutsideTheLock) {
  class LoggingHook final : public Hook {
   public:
    explicit LoggingHook(Logger* logger) : logger(logger) {}
    std::vector<Level> Levels() const override { return {Level::kError}; }
    Status Fire(Record&) override {
      logger->Write(Level::kInfo, "from hook");
      return {};
    }
    Logger* logger;
  };
  logger.AddHook(std::make_shared<LoggingHook>(&logger));
  logger.Write(Level::kError, "outer");
  // The inner record comes first: the hook's Write() runs to its end before the outer record is
  // formatted. Were the lock held during hooks, this test could hang rather than fail.
  EXPECT_EQ(output->text,
            "{\"level\":\"info\",\"msg\":\"from hook\",\"time\":\"2024-05-06T07:08:09Z\"}\n"
            "{\"level\":\"error\",\"msg\":\"outer\",\"time\":\"2024-05-06T07:08:09Z\"}\n");
}

TEST_F(LoggerTest, RecordsAboveTheThresholdReachNothing) {
  class CountingFormatter final : public Formatter {
   public:
    Result<std::string> Format(Record&) override { return ++calls, std::string("x\n"); }
    int calls = 0;
  };
  auto formatter = std::make_shared<CountingFormatter>();
  logger.SetFormatter(formatter);
  std::vector<std::string> calls;
  logger.AddHook(std::make_shared<NamedHook>("all", std::vector{Level::kDebug, Level::kTrace}, &calls));
  // The default threshold is kInfo, 4, so kDebug, 5, and kTrace, 6, are dropped before a hook or
  // the formatter is touched.
  logger.Write(Level::kDebug, "d");
  logger.Write(Level::kTrace, "t");
  EXPECT_EQ(formatter->calls, 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(output->text, "");
  logger.SetLevel(Level::kTrace);
  logger.Write(Level::kTrace, "t");
  EXPECT_EQ(formatter->calls, 1);
}

TEST_F(LoggerTest, FailuresGoToStandardErrorAndTheNextRecordTriesAgain) {
  // The file writer first: a record it refuses or cuts short still reaches the console whole.
  auto file = std::make_shared<RecordingWriter>();
  logger.SetOutput(std::make_shared<TeeWriter>(std::vector<std::shared_ptr<Writer>>{file, output}));
  ConsoleCapture console;
  file->fail = true;
  logger.Write(Level::kInfo, "lost");
  file->fail = false;
  // Cuts the closing quote, brace and newline from the line, so in the file the next record
  // follows on the same line.
  file->short_by = 3;
  logger.Write(Level::kInfo, "cut");
  file->short_by = 0;
  logger.Write(Level::kInfo, "kept");
  // Refused by the formatter, so neither writer sees it and the error names the field instead of a
  // writer.
  logger.Write(Level::kInfo, "bad field", {{"n", "not json"}});
  console.Stop();

  EXPECT_EQ(console.Stderr(),
            "Failed to write to log, disk on fire\n"
            "Failed to write to log, short write\n"
            "Failed to obtain reader, failed to marshal fields to JSON, field \"n\" holds no JSON value\n");
  const auto line = [](const std::string& msg) {
    return "{\"level\":\"info\",\"msg\":\"" + msg + "\",\"time\":\"2024-05-06T07:08:09Z\"}\n";
  };
  EXPECT_EQ(output->text, line("lost") + line("cut") + line("kept"));
  const std::string cut = line("cut");
  EXPECT_EQ(file->text, cut.substr(0, cut.size() - 3) + line("kept"));
}

TEST_F(LoggerTest, EveryWriterGetsTheRecordAndTheFirstFailureIsReported) {
  auto first = std::make_shared<RecordingWriter>();
  auto second = std::make_shared<RecordingWriter>();
  auto third = std::make_shared<RecordingWriter>();
  first->short_by = 1;
  second->fail = true;
  // The first writer falls short and the second fails outright; the expected text shows that the
  // earlier problem wins and that the third writer is still served.
  TeeWriter tee({first, second, third});
  const auto written = tee.Write("abc");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "short write");
  EXPECT_EQ(first->text, "ab");
  EXPECT_EQ(third->text, "abc");
  first->short_by = 0;
  second->fail = false;
  EXPECT_EQ(tee.Write("d"), 1u);
}

TEST_F(LoggerTest, FatalWritesThenExitsWithStatusOne) {
  std::vector<int> exits;
  logger.SetExitAction([&](int status) {
    exits.push_back(status);
    // The marker lands in the same text as the record, which proves that the record was written
    // before the action ran.
    output->text += "<exit>";
  });
  logger.Fatal("sentry.Init: bad DSN");
  EXPECT_EQ(exits, std::vector{1});
  EXPECT_EQ(
      output->text,
      "{\"level\":\"fatal\",\"msg\":\"sentry.Init: bad DSN\",\"time\":\"2024-05-06T07:08:09Z\"}\n<exit>");
}

// The death test runs the block in a child process, as the default action really exits; the
// pattern is matched against the child's standard error, where a default Logger writes.
TEST(LoggerDefaultsTest, ExitActionEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        Logger logger;
        logger.Fatal("bye");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"bye\"");
}

TEST(JsonFormatterTest, FieldsAndOwnMembersInByteOrder) {
  // Three fields share a name with the record's own members and come out under "fields."; the
  // moved msg takes the place of the given fields.msg. Names sort by byte value: 'Z' is 0x5A, '_'
  // 0x5F, 'a' 0x61, and the accented key starts with 0xC3.
  Record record{.level = Level::kWarning,
                .message = "a<b",
                .time = WallTime(std::chrono::seconds(1714979289)),
                .fields = {{"time", "1"},
                           {"msg", "\"shadow\""},
                           {"fields.msg", "\"hidden by the renamed msg\""},
                           {"fields.other", "3"},
                           {"level", "null"},
                           {"Zeta", "true"},
                           {"_x", "[]"},
                           {"agent_state", R"({"MachineID":"m","Enabled":false})"},
                           {"\xc3\xa9", "2"}}};
  // The seconds above are 07:08:09 in UTC, so a zone nine hours ahead must show 16:08:09+09:00.
  testing::ScopedTimeZone tz("Asia/Tokyo");
  JsonFormatter json;
  const auto local = json.Format(record);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local,
            "{\"Zeta\":true,\"_x\":[],\"agent_state\":{\"MachineID\":\"m\",\"Enabled\":false},"
            "\"fields.level\":null,\"fields.msg\":\"shadow\",\"fields.other\":3,\"fields.time\":1,\"level\":"
            "\"warning\","
            "\"msg\":\"a\\u003cb\",\"time\":\"2024-05-06T16:08:09+09:00\",\"\xc3\xa9\":2}\n");

  // Must come after the local case, because UTCFormatter leaves utc set on the shared record and a
  // later plain Format() would show UTC as well.
  UTCFormatter utc(std::make_shared<JsonFormatter>(TimeLayout::kRfc1123));
  const auto in_utc = utc.Format(record);
  ASSERT_TRUE(in_utc.has_value());
  EXPECT_NE(in_utc->find(R"("time":"Mon, 06 May 2024 07:08:09 UTC")"), std::string::npos) << *in_utc;
  EXPECT_TRUE(record.utc) << "the wrapper changes the record in place";
}

}  // namespace
}  // namespace orvex
