// CheckConnectivity inside the test sandbox, where the build's host names point at fault
// servers on loopback; the pauses are recorded by the fake clock.
#include "libs/net/connectivity_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/base/fake_clock.h"
#include "libs/net/fake_throttle.h"
#include "libs/net/http_transport.h"
#include "tests/support/in_sandbox.h"

namespace orvex {
namespace {

using namespace orvex::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Both URLs must match what ConnectivityTargets builds from the settings, character for character,
// because failed_urls reports them as sent. The API base has no trailing slash, while the download
// URL has the "/" that ConnectivityTargets appends.
constexpr char kApi[] = "https://api.orvexagent.example";
constexpr char kDownloadRoot[] = "https://download.orvexagent.example/";

struct Site {
  const char* cert;     // nullptr: nothing listens
  const char* answers;  // JSON answers to GET /
};

// The expectations of one run over both services. `pauses` is a single list in the order of
// sleeping, the API's first, and mixes waits after throttled answers with pauses after failed
// attempts. The request counts include followed redirects and repeated throttled requests, so they
// can exceed the four attempts: the endless redirect expects 40, ten for each attempt. They are 0
// when the connection fails before a request is sent.
struct ConnectivityCase {
  const char* name;
  Site api, download;
  std::vector<std::string> failed;
  std::vector<Duration> pauses;
  int api_requests, download_requests;
};

// The pauses of one service that fails all four attempts: 10 * attempt + 10 seconds for attempts 0
// to 3. The 40 s one is there because the check also sleeps after the last failure.
const std::vector<Duration> kAllPauses{seconds(10), seconds(20), seconds(30), seconds(40)};
// Copies first and then appends from `v`, not from `out`: inserting a vector's own range into
// itself is not allowed.
std::vector<Duration> Twice(const std::vector<Duration>& v) {
  std::vector<Duration> out = v;
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

constexpr char kOk[] = R"([{"body":"ok"}])";

// Counts newline characters, so an empty log gives 0 and a last line without its newline would not
// count. The tests rely on one log line for each request.
int CountLines(const std::string& path) {
  const std::string text = ReadWhole(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(CheckConnectivity, ProbesBothServicesWithPauses) {
  if (RerunInSandbox()) return;
  // The cases count on a server repeating its last answer: a single 403 entry serves all four
  // attempts. In the case that spends the bound, the first attempt makes two requests around one
  // 600 s wait; with nothing left to wait, the other three make one request each, which gives 5
  // requests and then the usual four pauses. With Retry-After 3, the wait is 3000 ms plus 75 ms,
  // half of the spread.
  const ConnectivityCase cases[] = {
      {"both answer 200", {"api", kOk}, {"download", kOk}, {}, {}, 1, 1},
      {"API 502 twice then 200",
       {"api", R"([{"status":502},{"status":502},{"body":"ok"}])"},
       {"download", kOk},
       {},
       {seconds(10), seconds(20)},
       3,
       1},
      {"API 204 is not 200", {"api", R"([{"status":204}])"}, {"download", kOk}, {kApi}, kAllPauses, 4, 1},
      {"API 403", {"api", R"([{"status":403}])"}, {"download", kOk}, {kApi}, kAllPauses, 4, 1},
      {"API 404", {"api", R"([{"status":404}])"}, {"download", kOk}, {kApi}, kAllPauses, 4, 1},
      {"download root 403",
       {"api", kOk},
       {"download", R"([{"status":403}])"},
       {kDownloadRoot},
       kAllPauses,
       1,
       4},
      {"API redirects to a page answering 200",
       {"api", R"([{"status":301,"headers":{"Location":"/home"}}])"},
       {"download", kOk},
       {},
       {},
       2,
       1},
      {"API redirects without end",
       {"api", R"([{"status":302,"headers":{"Location":"/"}}])"},
       {"download", kOk},
       {kApi},
       kAllPauses,
       40,
       1},
      {"API certificate from an untrusted CA",
       {"untrusted", kOk},
       {"download", kOk},
       {kApi},
       kAllPauses,
       0,
       1},
      {"download certificate for another host",
       {"api", kOk},
       {"wrong-host", kOk},
       {kDownloadRoot},
       kAllPauses,
       1,
       0},
      // Only the status counts: a root page without end cannot hold the check.
      {"API root page without end", {"api", R"([{"endless":true}])"}, {"download", kOk}, {}, {}, 1, 1},
      {"download root page a gzip bomb",
       {"api", kOk},
       {"download", R"([{"endless":true,"gzip":true,"zeros":true}])"},
       {},
       {},
       1,
       1},
      {"API root page without end answering 502",
       {"api", R"([{"status":502,"endless":true},{"body":"ok"}])"},
       {"download", kOk},
       {},
       {seconds(10)},
       2,
       1},
      // A throttled answer is waited out as it asks (plus half the spread here) and uses up
      // no attempt; only the run's bound turns it back into a failed attempt.
      {"API 429 with Retry-After, download 503 without, then 200",
       {"api", R"([{"status":429,"headers":{"Retry-After":"3"}},{"body":"ok"}])"},
       {"download", R"([{"status":503},{"status":503},{"body":"ok"}])"},
       {},
       {milliseconds(3075), milliseconds(7500), seconds(15)},
       2,
       3},
      {"API 503 with a date and a root page without end, then 200",
       {"api", R"([{"status":503,"endless":true,"headers":{"Retry-After":"Mon, 06 May 2024 07:08:29 GMT"}},)"
               R"({"body":"ok"}])"},
       {"download", kOk},
       {},
       {milliseconds(20500)},
       2,
       1},
      {"API 429 until the bound is spent",
       {"api", R"([{"status":429,"headers":{"Retry-After":"86400"}}])"},
       {"download", kOk},
       {kApi},
       {seconds(600), seconds(10), seconds(20), seconds(30), seconds(40)},
       5,
       1},
      {"only the download site unreachable", {"api", kOk}, {nullptr, ""}, {kDownloadRoot}, kAllPauses, 1, 0},
      {"both unreachable", {nullptr, ""}, {nullptr, ""}, {kApi, kDownloadRoot}, Twice(kAllPauses), 0, 0},
  };
  for (const ConnectivityCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Background>> servers;
    const std::pair<const Site*, const char*> sites[] = {{&c.api, "127.0.0.2"}, {&c.download, "127.0.0.3"}};
    for (const auto& [site, ip] : sites) {
      // Named by address, so the two services keep separate answers and logs, for example
      // /tmp/127.0.0.2.json and /tmp/127.0.0.2.log.
      const std::string config = std::string("/tmp/") + ip + ".json",
                        log = std::string("/tmp/") + ip + ".log";
      ::unlink(log.c_str());
      // Written even when no server is started, so that the count below finds an empty file and
      // not the lines of the previous case.
      WriteWhole(log, "");
      if (site->cert == nullptr) continue;
      // "/home" exists for the redirect case: its 301 from "/" and the 200 from here make the two
      // requests expected there.
      WriteWhole(config,
                 std::string(R"({"/":{"GET":)") + site->answers + R"(},"/home":{"GET":[{"body":"home"}]}})");
      servers.push_back(StartFaultServer(ip, site->cert, config, log));
    }
    // Both are new for each case: Sleeps() then holds this case's waits alone, and a case that
    // spends the whole throttle bound leaves the next one its full share.
    ScopedFakeClock clock;
    ScopedThrottleBudget throttle_budget;

    const ConnectivityResult result = CheckConnectivity();

    // Released here rather than at the end of the scope, so that it happens before the logs are
    // counted.
    servers.clear();
    EXPECT_EQ(result.failed_urls, c.failed);
    EXPECT_EQ(result.all_reachable, c.failed.empty());
    EXPECT_EQ(clock->Sleeps(), c.pauses);
    EXPECT_EQ(CountLines("/tmp/127.0.0.2.log"), c.api_requests);
    EXPECT_EQ(CountLines("/tmp/127.0.0.3.log"), c.download_requests);
  }
}

// With pinned keys, each probe names the pin its chain held; a chain that holds none fails its
// URL at once (no second attempt, no pause, no request sent), with the reason in the list.
TEST(CheckConnectivity, APinnedServiceIsReachableOnlyThroughAPinnedKey) {
  if (RerunInSandbox()) return;
  const auto pins = nlohmann::json::parse(MakePinPki());
  // `pins` is const, so a name passed here must exist in the JSON: the const operator[] does not
  // add a missing key.
  const auto pin = [&](const char* name) { return pins[name].get<std::string>(); };
  WriteWhole("/tmp/site.json", R"({"/":{"GET":[{"body":"ok"}]}})");
  auto api = StartFaultServer("127.0.0.2", "pin-a", "/tmp/site.json", "/tmp/api.log");
  auto download = StartFaultServer("127.0.0.3", "pin-b", "/tmp/site.json", "/tmp/download.log");
  // One held key is enough: in the first case the download site lists a-root and b-leaf, and
  // b-leaf is the one reported. An empty list means not pinned and is seen as kNotPinned, while a
  // refused chain leaves the pin empty.
  const struct {
    const char* name;
    std::vector<std::string> api_pins, download_pins;
    std::vector<std::string> failed;
    std::vector<std::string> seen_pins;  // of each service
  } cases[] = {
      {"both pinned, both held",
       {pin("a-intermediate")},
       {pin("a-root"), pin("b-leaf")},
       {},
       {pin("a-intermediate"), pin("b-leaf")}},
      {"the API's chain holds none",
       {pin("b-root")},
       {},
       {kApi +
        std::string(": certificate chain of api.orvexagent.example holds none of the pinned keys (presented: "
                    "CN=api.orvexagent.example, ") +
        pin("a-leaf") + "; CN=Pin Test Intermediate A, " + pin("a-intermediate") + "; CN=Pin Test Root A, " +
        pin("a-root") + ")"},
       {"", std::string(kNotPinned)}},
  };
  // Expected lines in the API log over all cases, since both servers outlive the loop and their
  // logs are not emptied between cases.
  int api_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFakeClock clock;
    const ConnectivityResult result =
        CheckConnectivityOf({{kApi, c.api_pins}, {kDownloadRoot, c.download_pins}});
    EXPECT_EQ(result.failed_urls, c.failed);
    EXPECT_EQ(result.all_reachable, c.failed.empty());
    // An assertion that stops the test, because the next lines index the list. A refused service
    // is still listed, so two targets give two entries.
    ASSERT_EQ(result.services.size(), 2u);
    EXPECT_EQ(result.services[0].url, kApi);
    EXPECT_EQ(result.services[1].url, kDownloadRoot);
    EXPECT_EQ((std::vector<std::string>{result.services[0].pin, result.services[1].pin}), c.seen_pins);
    // Holds for the refused chain too: the check leaves its attempt loop before the sleep.
    EXPECT_THAT(clock->Sleeps(), ::testing::IsEmpty());
    // A refused chain ends the exchange before a request is sent, so that case adds nothing. This
    // works while the failing case fails at the API; one failing only at the download site would
    // still add an API request.
    if (c.failed.empty()) ++api_requests;
  }
  api.reset();
  EXPECT_EQ(CountLines("/tmp/api.log"), api_requests);
}

// The probes identify themselves as the HTTP library does on its own, not as the agent.
TEST(CheckConnectivity, SendsNoUserAgentOfItsOwn) {
  if (RerunInSandbox()) return;
  WriteWhole("/tmp/site.json", R"({"/":{"GET":[{"body":"ok"}]}})");
  auto api = StartFaultServer("127.0.0.2", "api", "/tmp/site.json", "/tmp/api.log");
  auto download = StartFaultServer("127.0.0.3", "download", "/tmp/site.json", "/tmp/download.log");
  // Keeps a failing probe from really sleeping, which would take 100 s for each service.
  ScopedFakeClock clock;
  EXPECT_TRUE(CheckConnectivity().all_reachable);
  api.reset();
  download.reset();
  for (const char* log : {"/tmp/api.log", "/tmp/download.log"}) {
    // Shows that a request was logged at all; without it, an empty log would pass the next check.
    EXPECT_THAT(ReadWhole(log), HasSubstr("\"path\": \"/\""));
    // The match is case-sensitive, so the lower-case host names, which contain "orvexagent", do
    // not trip it.
    EXPECT_THAT(ReadWhole(log), Not(HasSubstr("OrvexAgent")));
  }
}

// The health check's look at a service: one attempt, never a pause, a throttled answer given
// back as it came, and a failure with its cause.
TEST(CheckConnectivity, ProbeOnceMakesOneAttemptWithoutPauses) {
  if (RerunInSandbox()) return;
  const struct {
    const char* name;
    Site api;
    long status;
    const char* error;  // a part of it; empty: none
    // At most 1, even where a second answer is configured: the "ok" after the 429 or the 502 must
    // stay unasked.
    int requests;
  } cases[] = {
      {"200", {"api", kOk}, 200, "", 1},
      {"429 with Retry-After",
       {"api", R"([{"status":429,"headers":{"Retry-After":"3"}},{"body":"ok"}])"},
       429,
       "",
       1},
      {"502", {"api", R"([{"status":502},{"body":"ok"}])"}, 502, "", 1},
      {"root page without end", {"api", R"([{"endless":true}])"}, 200, "", 1},
      {"certificate from an untrusted CA", {"untrusted", kOk}, 0, "certificate", 0},
      {"nothing listens", {nullptr, ""}, 0, "dial tcp 127.0.0.2:443: connect: connection refused", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink("/tmp/probe.log");
    WriteWhole("/tmp/probe.log", "");
    std::unique_ptr<Background> server;
    if (c.api.cert != nullptr) {
      WriteWhole("/tmp/probe.json", std::string(R"({"/":{"GET":)") + c.api.answers + "}}");
      server = StartFaultServer("127.0.0.2", c.api.cert, "/tmp/probe.json", "/tmp/probe.log");
    }
    ScopedFakeClock clock;
    // No pinned keys, so a certificate failure here comes from ordinary verification. The page
    // without end still gives status 200 and no error, because ProbeExchange turns its own cut-off
    // after 16 KiB into the answer it had already received.
    const ProbeAnswer answer = ProbeOnce({kApi, {}}, seconds(15));
    server.reset();
    EXPECT_EQ(answer.status, c.status);
    // Compared exactly, since every string contains the empty one and HasSubstr would accept any
    // error.
    if (*c.error == '\0') {
      EXPECT_EQ(answer.error, "");
    } else {
      EXPECT_THAT(answer.error, HasSubstr(c.error));
    }
    EXPECT_EQ(clock->Sleeps(), std::vector<Duration>{});
    EXPECT_EQ(CountLines("/tmp/probe.log"), c.requests);
  }
  // Needs no server: it fixes the order of the targets and the slash after the download host, on
  // which the expected lists above depend.
  std::vector<std::string> urls;
  for (const ProbeTarget& target : ConnectivityTargets()) urls.push_back(target.url);
  EXPECT_EQ(urls, (std::vector<std::string>{kApi, kDownloadRoot}));
}

}  // namespace
}  // namespace orvex
