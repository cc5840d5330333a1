// Error reports end to end at unit level: envelopes read back by an independent parser
// (Debian's sentry_sdk), the hook against the stand-in tracker on loopback, and the start-up
// of the reporting on a logger. The network lives in a private namespace of a test thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "environments/settings.h"
#include "libs/base/json_writer.h"
#include "libs/log/logger.h"
#include "libs/log/process_log.h"
#include "libs/report/dsn.h"
#include "libs/report/error_report.h"
#include "libs/report/report_delivery.h"
#include "libs/report/sentry_envelope.h"
#include "libs/report/sentry_hook.h"
#include "libs/tree/tree_test_util.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The trailing slash matters: callers append a script name directly.
const std::string kStandins = std::string(ORVEX_SOURCE_DIR) + "/tests/standins/";

// Owns a fresh directory under /tmp and deletes it with its contents on destruction, so whatever
// uses the directory has to be finished by then.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/sentry-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view content) {
  // The temporary stream is closed at the end of this statement, so the content can be read by
  // another process as soon as the function returns.
  std::ofstream(path, std::ios::binary) << content;
}

// What the independent reader makes of every envelope in `dir`.
json ReadEnvelopes(const std::string& dir) {
  // The command goes through a shell unquoted, so `dir` must hold no spaces or shell characters;
  // the directories made by TempDir meet this.
  std::string command = "/usr/bin/python3 " + kStandins + "read_envelopes.py " + dir;
  FILE* pipe = ::popen(command.c_str(), "re");
  if (!pipe) return json();
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // A reader that exits with an error yields a null value, and output that does not parse yields a
  // discarded one. Neither is an array, so callers test is_array() before they look inside.
  if (::pclose(pipe) != 0) return json();
  return json::parse(out, nullptr, false);
}

// Looks through the [name, value] pairs the tracker recorded. Names compare without regard to
// case, as HTTP requires; the first match wins and a missing header gives an empty string.
std::string HeaderOf(const json& request, const std::string& name) {
  for (const auto& pair : request["headers"]) {
    if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1];
  }
  return "";
}

// Runs `body` on a thread of its own with a private network (loopback up). The namespace
// belongs to the thread, so threads and processes it starts share it and the rest of the test
// program does not.
void InPrivateNetwork(const std::function<void()>& body) {
  // Written on the thread below and read only after join, so it needs no lock.
  std::string setup_error;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      setup_error = std::string("unshare: ") + strerror(errno);
      return;
    }
    // The socket carries no traffic; the ioctl merely needs one to reach the interface. A new
    // network namespace starts with its loopback down, and without this step nothing could connect
    // to 127.0.0.1.
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (sock < 0 || ::ioctl(sock, SIOCSIFFLAGS, &request) != 0) setup_error = "cannot bring lo up";
    if (sock >= 0) ::close(sock);
    if (setup_error.empty()) body();
  }).join();
  // Without root a refused unshare skips the test; for root the same refusal fails it below. Both
  // macros return from this function only, not from the calling test, which is why callers make
  // this call their last statement.
  if (setup_error.find("unshare") == 0 && geteuid() != 0) GTEST_SKIP() << "needs root: " << setup_error;
  ASSERT_EQ(setup_error, "");
}

// The stand-in tracker on 127.0.0.1:`port`, storing into its own directory.
class Tracker {
 public:
  // Starts the tracker and waits for its ready file, at most 200 rounds of 50 ms, or 10 s. The
  // constructor reports no failure itself, so a test must check Ready() before it sends anything.
  explicit Tracker(int port, std::vector<std::string> options = {}) : port_(port) {
    std::string ready = store_.Path() + "/ready";
    std::vector<std::string> args = {
        "/usr/bin/python3", kStandins + "tracker.py", "--listen",     "127.0.0.1:" + std::to_string(port),
        "--store",          store_.Path() + "/in",    "--ready-file", ready};
    args.insert(args.end(), options.begin(), options.end());
    // These pointers refer to the strings in `args`, which must not change or go away before the
    // spawn; the list has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error instead of setting errno. The -1 makes the wait below end at
    // once and tells the destructor that there is no process to stop.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0 && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Tracker() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Ready() const { return fs::exists(store_.Path() + "/ready"); }
  // The user part is the public key and the path is the project, so reports to this DSN arrive at
  // /api/42/envelope/ with sentry_key=0123456789abcdef.
  std::string Dsn() const { return "http://0123456789abcdef@127.0.0.1:" + std::to_string(port_) + "/42"; }
  std::string Store() const { return store_.Path() + "/in"; }
  // Waits until `n` envelopes were stored (the tracker stores before it answers).
  bool WaitForEnvelopes(size_t n) const {
    // Gives up after 200 rounds of 50 ms, about 10 s.
    for (int i = 0; i < 200; ++i) {
      size_t count = 0;
      // Iterating over a directory that does not exist would throw, so a missing store counts as
      // zero envelopes.
      if (fs::exists(Store())) {
        for (const auto& entry : fs::directory_iterator(Store()))
          count += entry.path().extension() == ".envelope";
      }
      if (count >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  // Members are destroyed after the destructor body, so the directory goes only once the process
  // has been waited for.
  TempDir store_;
  int port_;
  pid_t pid_ = -1;
};

ReportContext SomeContext() {
  return ReportContext{"QUALITY", "1.15.6-quality.1", {{"environment", "QUALITY"}, {"os", "linux"}}};
}

Record ErrorRecord(std::string message) {
  Record record;
  record.level = Level::kError;
  record.message = std::move(message);
  // Microseconds since the epoch: 1714979289 s is 2024-05-06 07:08:09 UTC, and the remaining
  // 123456 become the fraction the envelope test expects.
  record.time = WallTime(std::chrono::microseconds(1714979289123456));
  // Field values are JSON text, not plain text: the first is a quoted string, the second an object
  // that must come back as an object rather than as a string.
  record.fields = {
      {"agent_module", JsonString("orvexagent-core")},
      {"agent_state", R"({"MachineID":"abc","Enabled":false,"Name":"host","UpdateChannel":"quality"})"}};
  return record;
}

TEST(SentryEnvelope, TheIndependentReaderSeesTheRecordAsAnEventWithTheRightLevel) {
  struct Case {
    Level level;
    const char* expected;
  };
  const Case cases[] = {{Level::kError, "error"}, {Level::kPanic, "fatal"}, {Level::kFatal, "fatal"}};
  TempDir dir;
  // Holds what a JSON writer may escape or damage: markup characters, quotes, a line feed, a
  // two-byte letter and the U+2028 line separator. The line feed matters doubly, since line feeds
  // also separate the parts of an envelope.
  const std::string message = "Error enrolling <x> & \"y\"\n\u00fc\u2028 end";
  for (size_t i = 0; i < std::size(cases); ++i) {
    Record record = ErrorRecord(message);
    record.level = cases[i].level;
    // Not valid JSON, so the event must carry it as a string.
    record.fields["not_json"] = "plain text";
    std::string id = NewEventId().value();
    // One second after the record's time, so that swapping the two times would show: sent_at ends
    // in 10.123456Z, the event's timestamp in 09.123456Z.
    std::string envelope = BuildEnvelope(id, record.time + 1s, "https://key@errors.example/42",
                                         BuildEvent(record, SomeContext(), id));
    // Named by case index, because the checks below pair envelopes[i] with cases[i].
    WriteFile(dir.Path() + "/" + std::to_string(i) + ".envelope", envelope);
  }

  json envelopes = ReadEnvelopes(dir.Path());
  ASSERT_TRUE(envelopes.is_array()) << "the reader failed";
  ASSERT_EQ(envelopes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].expected);
    const json& e = envelopes[i];
    EXPECT_TRUE(e["framing_error"].is_null()) << e["framing_error"];
    EXPECT_EQ(e["headers"]["dsn"], "https://key@errors.example/42");
    EXPECT_EQ(e["headers"]["sent_at"], "2024-05-06T07:08:10.123456Z");
    // The length is copied from the reader's result, so this comparison pins the item's other
    // members and rules out extra ones, not the number itself.
    EXPECT_EQ(e["items"], json::parse(R"([{"type":"event","length":)" +
                                      std::to_string(e["items"][0]["length"].get<int>()) +
                                      R"(,"content_type":"application/json"}])"));
    const json& event = e["event"];
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event["event_id"], e["headers"]["event_id"]);
    EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(event["level"], cases[i].expected);
    EXPECT_EQ(event["message"], message);
    EXPECT_EQ(event["timestamp"], "2024-05-06T07:08:09.123456Z");
    EXPECT_EQ(event["tags"], json::parse(R"({"environment":"QUALITY","os":"linux"})"));
    EXPECT_EQ(event["extra"], json::parse(R"({"agent_module":"orvexagent-core",
        "agent_state":{"MachineID":"abc","Enabled":false,"Name":"host","UpdateChannel":"quality"},
        "not_json":"plain text"})"));
    EXPECT_EQ(event["environment"], "QUALITY");
    EXPECT_EQ(event["release"], "1.15.6-quality.1");
    EXPECT_EQ(event["sdk"]["name"], "orvexagent-setup");
  }
  EXPECT_NE(envelopes[0]["event"]["event_id"], envelopes[1]["event"]["event_id"]);
}

TEST(SentryHook, ReportsFromSeveralThreadsAllReachTheTrackerWithTheProtocolHeaders) {
  InPrivateNetwork([] {
    Tracker tracker(8000);
    ASSERT_TRUE(tracker.Ready());
    auto hook = NewSentryHook(tracker.Dsn(), SomeContext(), {Level::kError});
    ASSERT_TRUE(hook.has_value());
    (*hook)->SetTimeout(10s);

    // One slot per thread, sized before any thread starts, so the threads write without a lock. A
    // slot left empty means that Fire succeeded.
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The index is captured by value, since the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        Record record = ErrorRecord("failure " + std::to_string(i));
        if (auto fired = (*hook)->Fire(record); !fired) errors[i] = fired.error().Text();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(errors, std::vector<std::string>(4));

    // No waiting is needed: the tracker stores an envelope before it answers, and every Fire has
    // had its answer by now.
    json envelopes = ReadEnvelopes(tracker.Store());
    ASSERT_TRUE(envelopes.is_array());
    ASSERT_EQ(envelopes.size(), 4u);
    // The threads may be served in any order, so messages and ids are compared as sets. Four ids
    // in the set also prove that no two reports shared one.
    std::set<std::string> messages, ids;
    for (const json& e : envelopes) {
      EXPECT_TRUE(e["framing_error"].is_null()) << e["framing_error"];
      messages.insert(e["event"]["message"].get<std::string>());
      ids.insert(e["event"]["event_id"].get<std::string>());
      const json& request = e["request"];
      EXPECT_EQ(request["path"], "/api/42/envelope/");
      EXPECT_EQ(HeaderOf(request, "Content-Type"), "application/x-sentry-envelope");
      // This DSN has no secret, so the value must end right after the key.
      EXPECT_EQ(HeaderOf(request, "X-Sentry-Auth"),
                "Sentry sentry_version=7, sentry_client=orvexagent-setup/" +
                    std::string(settings::kAgentShortSha) + ", sentry_key=0123456789abcdef");
      EXPECT_EQ(e["headers"]["dsn"], tracker.Dsn());
    }
    EXPECT_EQ(messages, (std::set<std::string>{"failure 0", "failure 1", "failure 2", "failure 3"}));
    EXPECT_EQ(ids.size(), 4u);
  });
}

TEST(SentryHook, AFailedDeliveryIsReportedWithoutWaitingForTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> tracker_options;  // empty name: no tracker at all
    std::string error;                         // expected text, or its start when ending in "*"
  };
  // All but the last case start a tracker; empty options mean that nothing listens on the port.
  const Case cases[] = {
      {"server error", {"--status", "500"}, "sentry server answered 500 Internal Server Error"},
      {"back off", {"--status", "429"}, "sentry server answered 429 Too Many Requests (rate limited)"},
      {"closed without answer", {"--close"}, "Post \"http://127.0.0.1:8101/api/42/envelope/\": *"},
      {"connection refused", {}, "Post \"http://127.0.0.1:8101/api/42/envelope/\": *"},
  };
  InPrivateNetwork([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Lives for one round only: its destructor stops the process, so the next case can use port
      // 8101 again.
      std::optional<Tracker> tracker;
      if (!c.tracker_options.empty()) {
        tracker.emplace(8101, c.tracker_options);
        ASSERT_TRUE(tracker->Ready());
      }
      auto hook = NewSentryHook("http://0123456789abcdef@127.0.0.1:8101/42", SomeContext(), {Level::kError});
      ASSERT_TRUE(hook.has_value());
      // A limit far beyond any of these answers: the error must be the delivery's own.
      (*hook)->SetTimeout(60s);
      Record record = ErrorRecord("x");
      auto fired = (*hook)->Fire(record);
      ASSERT_FALSE(fired.has_value());
      if (c.error.ends_with('*')) {
        // Only the part before the asterisk is fixed, as the rest is the transport's own wording.
        // The size check then asks for at least two characters after that part: a prefix of 10
        // makes the pattern 11 long, and the error must be longer than 11.
        EXPECT_TRUE(fired.error().Text().starts_with(c.error.substr(0, c.error.size() - 1)))
            << fired.error().Text();
        EXPECT_GT(fired.error().Text().size(), c.error.size());
      } else {
        EXPECT_EQ(fired.error().Text(), c.error);
      }
    }
  });
}

TEST(SentryHook, ASlowTrackerCostsTheCallerOnlyTheLimit) {
  InPrivateNetwork([] {
    // The answer takes 2 s against a limit of 300 ms, so Fire has to give up long before the
    // outcome is there.
    Tracker tracker(8200, {"--delay", "2"});
    ASSERT_TRUE(tracker.Ready());
    auto dsn = ParseDsn(tracker.Dsn());
    ASSERT_TRUE(dsn.has_value());
    // Built by hand instead of through NewSentryHook, because the test needs the delivery itself
    // to queue a second item behind the slow report.
    auto delivery = std::make_shared<ReportDelivery>(
        [dsn = *dsn](const std::string& envelope) { return SendEnvelope(dsn, envelope); });
    SentryHook hook(tracker.Dsn(), SomeContext(), {Level::kError}, delivery);
    hook.SetTimeout(300ms);
    Record record = ErrorRecord("slow");
    auto fired = hook.Fire(record);
    ASSERT_FALSE(fired.has_value());
    EXPECT_EQ(fired.error().Text(), "no response from sentry server in 300ms");
    EXPECT_TRUE(tracker.WaitForEnvelopes(1)) << "the report was sent all the same";
    // Reports go out one at a time, in order: once a later one has its outcome, the slow one's
    // exchange is over and nothing of it is still in flight when the tracker stops.
    auto later = delivery->Queue("{}\n");
    // Only the arrival of an outcome counts here, not whether it is a success.
    EXPECT_EQ(later.wait_for(30s), std::future_status::ready);
  });
}

// A logger whose output and exit are recorded instead of written and taken.
struct RecordingLogger {
  struct Capture final : Writer {
    std::string text;
    Result<size_t> Write(std::string_view bytes) override {
      text += bytes;
      return bytes.size();
    }
  };
  // The members below are initialised before this body runs, so `output` already exists. The exit
  // action keeps a pointer to this object, which therefore has to stay in place as long as its
  // logger is used.
  RecordingLogger() {
    logger.SetOutput(output);
    logger.SetExitAction([this](int status) { exit_status = status; });
  }
  Logger logger;
  std::shared_ptr<Capture> output = std::make_shared<Capture>();
  // Stays -1 until the exit action is called, which sets it apart from any real exit status.
  int exit_status = -1;
};

TEST(InitErrorReporting, AnUnusableDsnEndsStartUpWithTheFatalRecord) {
  RecordingLogger recording;
  const testing::TempAgentTree t;
  // The DSN has no user part before the host, hence no public key. The recorded exit action
  // returns instead of ending the process, so the checks below are reached.
  InitErrorReporting("https://errors.orvexagent.example/42", recording.logger, t.Tree());
  EXPECT_EQ(recording.exit_status, 1);
  EXPECT_NE(recording.output->text.find("level=fatal msg=\"sentry.Init: invalid DSN: missing public key\""),
            std::string::npos)
      << recording.output->text;
}

TEST(InitErrorReporting, OnlyErrorLevelRecordsAreReportedWithTheTagsKnownAtStartUp) {
  struct Case {
    const char* name;
    const char* state_file;  // nullptr: none
    bool certificate;
    json extra_tags;
    // The files are then present and well formed, yet no tag may come from them.
    bool etc_linked = false;  // etc/ is a link to a directory holding the files
  };
  const char* activated = R"({"MachineID":"m-77","Enabled":true,"Name":"h","UpdateChannel":"quality"})";
  const Case cases[] = {
      {"fresh machine", nullptr, false, json::object()},
      {"enrolled, not activated", R"({"MachineID":"","Enabled":false,"Name":"h","UpdateChannel":"quality"})",
       false, json::parse(R"({"machine_id":""})")},
      {"activated", activated, true, json::parse(R"({"machine_id":"m-77","vantiro_id":"vantiro-77"})")},
      {"etc/ a link: nothing read through it", activated, true, json::object(), true},
  };
  InPrivateNetwork([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const testing::TempAgentTree t;
      const AgentTree& tree = t.Tree();
      fs::create_directories(tree.EtcDir());
      if (c.etc_linked) {
        // Drops the trailing slash of EtcDir(), because the rename and the link need the name of
        // the entry itself. The swap comes before the files are written, so they land in the
        // linked directory.
        const std::string etc = tree.EtcDir().substr(0, tree.EtcDir().size() - 1);
        fs::rename(etc, tree.Root() + "/elsewhere");
        fs::create_directory_symlink(tree.Root() + "/elsewhere", etc);
      }
      if (c.state_file) WriteFile(tree.StateFile(), c.state_file);
      if (c.certificate) {
        // Makes a self-signed certificate whose common name, vantiro-77, is the value expected in
        // the vantiro_id tag.
        ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
                               "/CN=vantiro-77 -keyout '" +
                               tree.KeyFile() + "' -out '" + tree.CertFile() + "' -days 1 2>/dev/null")
                                  .c_str()),
                  0);
      }
      Tracker tracker(8300);
      ASSERT_TRUE(tracker.Ready());
      RecordingLogger recording;
      InitErrorReporting(tracker.Dsn(), recording.logger, tree);
      // Start-up must not have taken the fatal path.
      EXPECT_EQ(recording.exit_status, -1);

      // The two lower levels are written first: had either been reported, its envelope would be in
      // the store by the time the error record is delivered, and the count of one below would
      // fail.
      recording.logger.Write(Level::kInfo, "an info record");
      recording.logger.Write(Level::kWarning, "a warning record");
      recording.logger.Write(Level::kError, "an error record",
                             {{"agent_module", JsonString("orvexagent-core")}});

      json envelopes = ReadEnvelopes(tracker.Store());
      ASSERT_TRUE(envelopes.is_array());
      ASSERT_EQ(envelopes.size(), 1u);
      const json& event = envelopes[0]["event"];
      EXPECT_EQ(event["message"], "an error record");
      EXPECT_EQ(event["level"], "error");
      EXPECT_EQ(event["extra"], json::parse(R"({"agent_module":"orvexagent-core"})"));
      json tags = {{"environment", settings::kEnvironment},
                   {"agent_version", settings::kAgentShortSha},
                   {"execution_uuid", ExecutionUUID()},
                   {"os", "linux"}};
      // Adds the case's own tags to the four common ones. The comparison is of whole objects, so a
      // tag too many fails as well: a fresh machine must send exactly four, an activated one six.
      tags.update(c.extra_tags);
      EXPECT_EQ(event["tags"], tags);
      // A report that failed would not stop the logger, so the captured output is searched for its
      // complaint.
      EXPECT_EQ(recording.output->text.find("Failed to fire hook"), std::string::npos);
    }
  });
}

}  // namespace
}  // namespace orvex
