// DownloadFile against real servers inside the test sandbox: the fault server for every kind of
// bad answer, and nginx over TLS (HTTP/2) for the plain path.
#include "libs/net/file_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "environments/settings.h"
#include "environments/user_agent.h"
#include "libs/base/fake_clock.h"
#include "libs/net/fake_throttle.h"
#include "tests/support/in_sandbox.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace orvex::testing;

constexpr char kUrl[] = "https://download.orvexagent.example/f";
const std::string kMismatch(kSizeMismatchText);

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// Methods (and User-Agents) of the requests the fault server logged, in order.
std::vector<std::string> Requests(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(ReadWhole(log));
  for (std::string line; std::getline(lines, line);) out.push_back(line.substr(12, line.find('"', 12) - 12));
  return out;
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct FaultCase {
  const char* name;
  const char* answers;                   // JSON for the path /f
  std::optional<std::string> error;      // exact text, or nullopt for success
  const char* error_part;                // a part of the text when `error` is not exact
  std::optional<std::string> installed;  // content of the destination afterwards (nullopt: old content)
  int heads, gets;                       // requests the server saw
};

// Each case runs with an existing destination "old" (mode 0640): success replaces it and keeps
// the mode, any failure leaves it as it was and no temporary file behind.
TEST(DownloadFile, AnswersOfTheFaultServer) {
  if (RerunInSandbox()) return;
  const std::string not_found =
      "not-2xx response during GET request to https://download.orvexagent.example/f: 404 Not Found";
  const FaultCase cases[] = {
      {"size from HEAD matches", R"({"HEAD":[{"body_size":1048576}],"GET":[{"body_size":1048576}]})",
       std::nullopt, "", Pattern(1048576), 1, 1},
      {"HEAD 405 four times, body", R"({"HEAD":[{"status":405}],"GET":[{"body":"hello"}]})", kMismatch, "",
       std::nullopt, 4, 1},
      {"HEAD 405 four times, empty body", R"({"HEAD":[{"status":405}],"GET":[{"body":""}]})", std::nullopt,
       "", "", 4, 1},
      {"HEAD without length", R"({"HEAD":[{"content_length":"none"}],"GET":[{"body":"hello"}]})", kMismatch,
       "", std::nullopt, 1, 1},
      {"HEAD 502 then 200", R"({"HEAD":[{"status":502},{"body_size":10}],"GET":[{"body_size":10}]})",
       std::nullopt, "", Pattern(10), 2, 1},
      {"GET 500 three times then 200",
       R"({"HEAD":[{"body_size":7}],"GET":[{"status":500},{"status":500},{"status":500},{"body_size":7}]})",
       std::nullopt, "", Pattern(7), 1, 4},
      {"GET 404 four times", R"({"HEAD":[{"body_size":7}],"GET":[{"status":404}]})", not_found, "",
       std::nullopt, 1, 4},
      {"GET status text as sent",
       R"({"HEAD":[{"status":404}],"GET":[{"status":502},{"status":502},{"status":502},{"status":599,"reason":"Odd Reason"}]})",
       "not-2xx response during GET request to https://download.orvexagent.example/f: 599 Odd Reason", "",
       std::nullopt, 4, 4},
      {"HEAD announces more than GET delivers",
       R"({"HEAD":[{"content_length":20}],"GET":[{"body_size":10}]})", kMismatch, "", std::nullopt, 1, 1},
      {"GET body cut short",
       R"({"HEAD":[{"body_size":100000}],"GET":[{"body_size":100000,"cut_after":5000}]})", std::nullopt,
       "Get \"https://download.orvexagent.example/f\": transfer closed", std::nullopt, 1, 1},
      {"GET announces more than it sends",
       R"({"HEAD":[{"body_size":20}],"GET":[{"body_size":10,"content_length":20,"cut_after":10}]})",
       std::nullopt, "Get \"https://download.orvexagent.example/f\": transfer closed", std::nullopt, 1, 1},
      {"GET body without length, ended by close",
       R"({"HEAD":[{"body_size":3000}],"GET":[{"body_size":3000,"content_length":"none"}]})", std::nullopt,
       "", Pattern(3000), 1, 1},
      {"redirect to the file",
       R"({"HEAD":[{"status":302,"headers":{"Location":"/g"}}],"GET":[{"status":302,"headers":{"Location":"/g"}}]})",
       std::nullopt, "", Pattern(30), 2, 2},
      {"redirect loop",
       R"({"HEAD":[{"status":302,"headers":{"Location":"/f"}}],"GET":[{"status":302,"headers":{"Location":"/f"}}]})",
       std::nullopt, "Get \"https://download.orvexagent.example/f\": stopped after 10 redirects",
       std::nullopt, 40, 40},
      // Code is never fetched in the clear, and an answer without end never fills the disk.
      {"HEAD redirect to http",
       R"({"HEAD":[{"status":302,"headers":{"Location":"http://download.orvexagent.example/g"}}]})",
       "Head \"https://download.orvexagent.example/f\": redirect to \"http://download.orvexagent.example/g\" "
       "refused: only https is allowed",
       "", std::nullopt, 1, 0},
      {"GET redirect to http",
       R"({"HEAD":[{"body_size":30}],"GET":[{"status":307,"headers":{"Location":"http://download.orvexagent.example/g"}}]})",
       "Get \"https://download.orvexagent.example/f\": redirect to \"http://download.orvexagent.example/g\" "
       "refused: only https is allowed",
       "", std::nullopt, 1, 1},
      {"GET longer than announced, without end",
       R"({"HEAD":[{"body_size":1000}],"GET":[{"body_size":1000,"endless":true}]})",
       "download of https://download.orvexagent.example/f stopped: the answer is longer than the announced "
       "1000 bytes",
       "", std::nullopt, 1, 1},
      {"GET gzip bomb", R"({"HEAD":[{"body_size":1000}],"GET":[{"endless":true,"gzip":true,"zeros":true}]})",
       "download of https://download.orvexagent.example/f stopped: the answer is longer than the announced "
       "1000 bytes",
       "", std::nullopt, 1, 1},
      {"HEAD announces more than the maximum", R"({"HEAD":[{"content_length":268435457}]})",
       "download of https://download.orvexagent.example/f refused: the announced size of 268435457 bytes is "
       "more than the limit of 256 MiB",
       "", std::nullopt, 1, 0},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "/tmp/dl", config = "/tmp/fault.json", log = "/tmp/fault.log";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::remove(log);
    WriteWhole(config, std::string(R"({"/f":)") + c.answers +
                           R"(,"/g":{"HEAD":[{"body_size":30}],"GET":[{"body_size":30}]}})");
    const std::string dest = dir + "/file";
    WriteWhole(dest, "old");
    ::chmod(dest.c_str(), 0640);
    auto server = StartFaultServer("127.0.0.3", "download", config, log);
    ScopedFakeClock clock;

    Status result = DownloadFile(dest, kUrl);

    server.reset();
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), *c.error);
    } else if (*c.error_part) {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().Text(), HasSubstr(c.error_part));
      EXPECT_NE(result.error().Text(), kMismatch);
    } else {
      EXPECT_TRUE(result) << result.error().Text();
    }
    EXPECT_EQ(ReadWhole(dest), c.installed.value_or("old"));
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_THAT(DirectoryEntries(dir), ElementsAre("file"));
    EXPECT_TRUE(clock->Sleeps().empty());
    const auto requests = Requests(log);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "HEAD"), c.heads);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET"), c.gets);
  }
}

// A throttled HEAD or GET answer is waited out (Retry-After plus half the spread here) and
// asked again without using up one of the four attempts, until the run's bound is spent.
TEST(DownloadFile, ThrottledAnswersAreWaitedOutWithoutUsingAttempts) {
  if (RerunInSandbox()) return;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const struct {
    const char* name;
    const char* answers;  // JSON for the path /f
    std::optional<std::string> error;
    std::vector<Duration> waits;
    int heads, gets;
  } cases[] = {
      {"HEAD 429 with Retry-After, GET 503 without, then the file",
       R"({"HEAD":[{"status":429,"headers":{"Retry-After":"2"}},{"body_size":10}],)"
       R"("GET":[{"status":503},{"status":503},{"body_size":10}]})",
       std::nullopt,
       {milliseconds(2050), milliseconds(7500), seconds(15)},
       2,
       3},
      {"GET 500 three times between throttled answers, then the file",
       R"({"HEAD":[{"body_size":10}],"GET":[{"status":503,"headers":{"Retry-After":"1"}},{"status":500},)"
       R"({"status":500},{"status":429,"headers":{"Retry-After":"1"}},{"status":500},{"body_size":10}]})",
       std::nullopt,
       {milliseconds(1025), milliseconds(1025)},
       1,
       6},
      {"GET 429 until the bound is spent",
       R"({"HEAD":[{"body_size":10}],"GET":[{"status":429,"headers":{"Retry-After":"600"}}]})",
       "not-2xx response during GET request to https://download.orvexagent.example/f: 429 Too Many Requests",
       {seconds(600)},
       1,
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = "/tmp/fault.json", log = "/tmp/fault.log", dest = "/tmp/dl-file";
    fs::remove(log);
    WriteWhole(config, std::string(R"({"/f":)") + c.answers + "}");
    WriteWhole(dest, "old");
    auto server = StartFaultServer("127.0.0.3", "download", config, log);
    ScopedFakeClock clock;
    ScopedThrottleBudget throttle_budget;

    Status result = DownloadFile(dest, kUrl);

    server.reset();
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), *c.error);
      EXPECT_EQ(ReadWhole(dest), "old");
    } else {
      EXPECT_TRUE(result) << result.error().Text();
      EXPECT_EQ(ReadWhole(dest), Pattern(10));
    }
    EXPECT_EQ(clock->Sleeps(), c.waits);
    const auto requests = Requests(log);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "HEAD"), c.heads);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET"), c.gets);
  }
}

// Without an announced size the download stops at the maximum (smaller here than the 256 MiB
// of the installer); what arrived is removed.
TEST(DownloadFile, AnAnswerWithoutSizeStopsAtTheMaximum) {
  if (RerunInSandbox()) return;
  WriteWhole("/tmp/fault.json", R"({"/f":{"HEAD":[{"content_length":"none"}],"GET":[{"endless":true}]},)"
                                R"("/g":{"HEAD":[{"status":405}],"GET":[{"body_size":65536}]}})");
  auto server = StartFaultServer("127.0.0.3", "download", "/tmp/fault.json", "/tmp/fault.log");
  fs::remove_all("/tmp/dl");
  fs::create_directories("/tmp/dl");
  DownloadOptions options;
  options.max_size = 65536;
  Status endless = DownloadFile("/tmp/dl/file", kUrl, options);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Text(),
            "download of https://download.orvexagent.example/f stopped: no size was announced and the answer "
            "is longer than the limit of 65536 bytes");
  // Up to the maximum the rule of a missing size holds: the whole body, then the mismatch.
  Status at_maximum = DownloadFile("/tmp/dl/file", "https://download.orvexagent.example/g", options);
  ASSERT_FALSE(at_maximum);
  EXPECT_EQ(at_maximum.error().Text(), kMismatch);
  EXPECT_TRUE(DirectoryEntries("/tmp/dl").empty());
}

TEST(DownloadFile, SendsTheAgentUserAgentOnBothRequests) {
  if (RerunInSandbox()) return;
  WriteWhole("/tmp/fault.json", R"({"/f":{"HEAD":[{"body_size":5}],"GET":[{"body_size":5}]}})");
  auto server = StartFaultServer("127.0.0.3", "download", "/tmp/fault.json", "/tmp/fault.log");
  ASSERT_TRUE(DownloadFile("/tmp/file", kUrl));
  server.reset();
  std::istringstream lines(ReadWhole("/tmp/fault.log"));
  int seen = 0;
  for (std::string line; std::getline(lines, line); ++seen) {
    EXPECT_THAT(line, HasSubstr("\"user_agent\": \"" + AgentUserAgent() + "\""));
  }
  EXPECT_EQ(seen, 2);
}

// A new file gets 0666 reduced by the umask; the destination directory must exist and be
// writable, and a full disk fails the copy; none of them leaves a file behind.
TEST(DownloadFile, DestinationProblems) {
  if (RerunInSandbox()) return;
  WriteWhole("/tmp/fault.json", R"({"/f":{"HEAD":[{"body_size":1048576}],"GET":[{"body_size":1048576}]}})");
  auto server = StartFaultServer("127.0.0.3", "download", "/tmp/fault.json", "/tmp/fault.log");
  ASSERT_EQ(Shell("mkdir -p /tmp/ro /tmp/full && mount -t tmpfs -o ro tmpfs /tmp/ro && "
                  "mount -t tmpfs -o size=256k tmpfs /tmp/full && echo old > /tmp/full/file"),
            0);

  const mode_t old_mask = ::umask(027);
  EXPECT_TRUE(DownloadFile("/tmp/new-file", kUrl));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat("/tmp/new-file", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadWhole("/tmp/new-file"), Pattern(1048576));

  const std::pair<const char*, const char*> failures[] = {
      {"/tmp/missing/file", "open /tmp/missing/file: no such file or directory"},
      {"/tmp/ro/file", "open /tmp/ro/file: read-only file system"},
      {"/tmp/full/file", "write /tmp/full/file: no space left on device"},
  };
  for (const auto& [dest, error] : failures) {
    SCOPED_TRACE(dest);
    Status result = DownloadFile(dest, kUrl);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), error);
  }
  EXPECT_THAT(DirectoryEntries("/tmp/full"), ElementsAre("file"));
  EXPECT_EQ(ReadWhole("/tmp/full/file"), "old\n");
  EXPECT_FALSE(fs::exists("/tmp/missing"));
}

TEST(DownloadFile, RefusedVerificationKeepsTheDestination) {
  if (RerunInSandbox()) return;
  WriteWhole("/tmp/fault.json", R"({"/f":{"HEAD":[{"body_size":100}],"GET":[{"body_size":100}]}})");
  auto server = StartFaultServer("127.0.0.3", "download", "/tmp/fault.json", "/tmp/fault.log");
  fs::create_directories("/tmp/dl");
  WriteWhole("/tmp/dl/file", "old");
  DownloadOptions options;
  int64_t seen_size = -1;
  std::string seen_start;
  options.verify = [&](int fd, int64_t size) -> Status {
    seen_size = size;
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the download stays private until it is installed";
    seen_start.resize(4);
    seen_start.resize(static_cast<size_t>(::pread(fd, seen_start.data(), 4, 0)));
    return Fail("refused");
  };
  Status result = DownloadFile("/tmp/dl/file", kUrl, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "refused");
  EXPECT_EQ(seen_size, 100);
  EXPECT_EQ(seen_start, Pattern(4));
  EXPECT_EQ(ReadWhole("/tmp/dl/file"), "old");
  EXPECT_THAT(DirectoryEntries("/tmp/dl"), ElementsAre("file"));
}

// A download site whose chain holds none of the pinned keys: the download ends at the first
// HEAD, before any request is sent, and the destination is untouched; with its CA pinned the
// same site serves the file.
TEST(DownloadFile, ASiteWithoutAPinnedKeyIsRefusedAtOnce) {
  if (RerunInSandbox()) return;
  const auto pins = nlohmann::json::parse(MakePinPki());
  WriteWhole("/tmp/fault.json", R"({"/f":{"HEAD":[{"body_size":100}],"GET":[{"body_size":100}]}})");
  auto server = StartFaultServer("127.0.0.3", "pin-b", "/tmp/fault.json", "/tmp/fault.log");
  fs::create_directories("/tmp/dl");
  WriteWhole("/tmp/dl/file", "old");
  ScopedFakeClock clock;
  DownloadOptions options;
  options.pinned_keys = {pins["a-root"].get<std::string>()};
  Status refused = DownloadFile("/tmp/dl/file", kUrl, options);
  ASSERT_FALSE(refused);
  EXPECT_THAT(
      refused.error().Text(),
      ::testing::StartsWith(std::string("Head \"") + kUrl +
                            "\": certificate chain of download.orvexagent.example holds none of the pinned "
                            "keys (presented: CN=api.orvexagent.example, "));
  EXPECT_EQ(ReadWhole("/tmp/fault.log"), "");
  EXPECT_EQ(ReadWhole("/tmp/dl/file"), "old");

  options.pinned_keys.push_back(pins["b-root"].get<std::string>());
  ASSERT_TRUE(DownloadFile("/tmp/dl/file", kUrl, options));
  EXPECT_EQ(ReadWhole("/tmp/dl/file"), Pattern(100));
}

// The real download site: nginx over TLS, answering over HTTP/2 where no reason phrase exists.
TEST(DownloadFile, FromNginxOverHttp2) {
  if (RerunInSandbox()) return;
  fs::create_directories("/tmp/site/linux");
  const std::string body = Pattern(3 * 1048576 + 17);
  WriteWhole("/tmp/site/linux/updater.bin", body);
  auto site = StartDownloadSite("/tmp/site");

  ASSERT_TRUE(DownloadFile("/tmp/updater.bin", "https://download.orvexagent.example/linux/updater.bin"));
  EXPECT_EQ(ReadWhole("/tmp/updater.bin"), body);

  Status missing = DownloadFile("/tmp/other.bin", "https://download.orvexagent.example/linux/missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "not-2xx response during GET request to https://download.orvexagent.example/linux/missing.bin: "
            "404 Not Found");
  EXPECT_FALSE(fs::exists("/tmp/other.bin"));
}

TEST(DownloadFile, UnparsableUrlSendsNothing) {
  Status result = DownloadFile("/nonexistent-dir/file", "::not a url::");
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().Text().empty());
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// The download program of a build whose time limits are divided (the stall limit is 120 s
// in a normal build): the fast build of the test run, else this build if it is one.
std::optional<std::string> FastDownloadProbe() {
  std::vector<std::string> dirs;
  if (settings::kTestTimeDivisor >= 10) dirs.push_back(ORVEX_BINARY_DIR);
  if (const char* fast = std::getenv("ORVEX_SETUP_FAST")) dirs.push_back(fs::path(fast).parent_path());
  dirs.push_back(std::string(ORVEX_BINARY_DIR) + "-fast");
  for (const std::string& dir : dirs) {
    const std::string probe = dir + "/tests/standins/orvex-download-probe";
    if (::access(probe.c_str(), X_OK) == 0) return probe;
  }
  return std::nullopt;
}

// A server that stops sending in the middle of the body fails the download once no byte has
// arrived for the stall limit; the destination stays as it was.
TEST(DownloadFile, StalledTransferFails) {
  const std::optional<std::string> probe = FastDownloadProbe();
  if (!probe) GTEST_SKIP() << "needs orvex-download-probe from a build with -DTEST_TIME_DIVISOR=100";
  if (RerunInSandbox()) return;
  WriteWhole("/tmp/fault.json",
             R"({"/f":{"HEAD":[{"body_size":5000}],"GET":[{"body_size":5000,"stall_after":1000}]}})");
  auto server = StartFaultServer("127.0.0.3", "download", "/tmp/fault.json", "/tmp/fault.log");
  WriteWhole("/tmp/file", "old");
  const int status = Shell(*probe + " /tmp/file " + kUrl + " 2>/tmp/probe.err");
  EXPECT_EQ(status, 1);
  EXPECT_THAT(ReadWhole("/tmp/probe.err"), HasSubstr("Get \"https://download.orvexagent.example/f\": "));
  EXPECT_EQ(ReadWhole("/tmp/file"), "old");
}

}  // namespace
}  // namespace orvex
