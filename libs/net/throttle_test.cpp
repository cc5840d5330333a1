// The waits after throttled answers, exact through the fake clock and a fixed random fraction.
#include "libs/net/throttle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/base/fake_clock.h"
#include "libs/base/test_util.h"
#include "libs/net/fake_throttle.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The fake clock's start: Mon, 06 May 2024 07:08:09 GMT.
const WallTime kNow = WallTime(std::chrono::seconds(1714979289));

TEST(ParseRetryAfter, SecondsOrADateFromNow) {
  const struct {
    const char* value;
    std::optional<Duration> wait;
  } cases[] = {
      {"12", 12s},
      {" 120\t", 120s},
      {"0", 1s},
      {"Mon, 06 May 2024 07:08:39 GMT", 30s},
      {"Monday, 06-May-24 07:09:09 GMT", 60s},
      {"Mon May  6 07:08:19 2024", 10s},
      {"Mon, 06 May 2024 07:08:09 GMT", 1s},  // now
      {"Sun, 06 Nov 1994 08:49:37 GMT", 1s},  // long past
      {"99999999999999999999999", 601s},      // past the cap, whatever its size
      {"Mon, 06 May 2024 07:18:09 GMT", 600s},
      {"Mon, 06 May 2024 07:20:00 GMT", 601s},
      // Past the end of what a WallTime holds (2262), and long before its start.
      {"Sat, 01 Jan 2263 00:00:00 GMT", 601s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 601s},
      {"Mon, 01 Jan 0001 00:00:00 GMT", 1s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"12s", std::nullopt},
      {"soon", std::nullopt},
      {"Mon, 06 May 2024 07:08:39 CEST", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.wait) << c.value;
  // A date in a fraction of a second is still a wait of at least the least one.
  EXPECT_EQ(ParseRetryAfter("Mon, 06 May 2024 07:08:10 GMT", kNow + 700ms), 1s);
  EXPECT_EQ(ParseRetryAfter("Mon, 06 May 2024 07:08:12 GMT", kNow + 700ms), 2300ms);
}

TEST(ThrottleWaitFor, RetryAfterPlusASpreadOrGrowingWaits) {
  const struct {
    std::optional<Duration> retry_after;
    int throttled;
    double fraction;
    Duration wait;
  } cases[] = {
      // Never earlier than asked, at most 5 % later.
      {12s, 1, 0.0, 12s},
      {12s, 3, 0.5, 12300ms},
      {12s, 1, 0.9999, 12600ms},
      {1s, 1, 0.5, 1025ms},
      {0s, 1, 0.0, 1s},
      {2300ms, 1, 0.001, 2301ms},  // rounded up to the millisecond
      // Capped, however much is asked.
      {590s, 1, 0.9, 600s},
      {100h, 1, 0.0, 600s},
      // Without Retry-After: [b/2, b) with b 10 s, 20 s, ... up to 160 s.
      {std::nullopt, 1, 0.0, 5s},
      {std::nullopt, 1, 0.5, 7500ms},
      {std::nullopt, 2, 0.0, 10s},
      {std::nullopt, 3, 0.9999, 39998ms},
      {std::nullopt, 5, 0.0, 80s},
      {std::nullopt, 5, 0.5, 120s},
      {std::nullopt, 40, 0.5, 120s},
  };
  for (const auto& c : cases) {
    const ThrottleWait got = ThrottleWaitFor(c.retry_after, c.throttled, c.fraction);
    EXPECT_EQ(got.wait, c.wait) << c.throttled << " " << c.fraction;
    EXPECT_EQ(got.from_retry_after, c.retry_after.has_value());
  }
}

HttpResponse Answer(long status, std::string retry_after = "", std::string reason = "") {
  HttpResponse r;
  r.status = status;
  r.reason = reason.empty() ? std::string(StandardReasonPhrase(status)) : reason;
  if (!retry_after.empty()) r.headers.emplace_back("retry-after", retry_after);
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A sequence of answers to one request, as the clients see them: which are waited out, how
// long, what each wait says, and where the run's bound stops the waiting.
TEST(WaitIfThrottled, WaitsSayWhyAndStopAtTheRunsBound) {
  const std::string line =
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} ERROR TEST-CLIENT )"
      R"(Post "https://api\.example/p": )";
  const struct {
    const char* name;
    std::vector<HttpResponse> answers;
    Duration bound;
    size_t waited;  // answers waited out, from the first
    std::vector<Duration> waits;
    std::vector<std::string> lines;  // after the common start
  } cases[] = {
      {"seconds",
       {Answer(429, "12"), Answer(201)},
       15min,
       1,
       {12300ms},
       {"429 Too Many Requests, retrying in 12\\.3s \\(Retry-After\\)$"}},
      // The growing waits count every throttled answer of the request, Retry-After or not.
      {"date, then without",
       {Answer(503, "Mon, 06 May 2024 07:09:09 GMT"), Answer(503), Answer(200)},
       15min,
       2,
       {61500ms, 15s},
       {"503 Service Unavailable, retrying in 1m1\\.5s \\(Retry-After\\)$",
        "503 Service Unavailable, retrying in 15s \\(no Retry-After\\)$"}},
      {"malformed is absent",
       {Answer(429, "later"), Answer(429, "-1"), Answer(200)},
       15min,
       2,
       {7500ms, 15s},
       {"429 Too Many Requests, retrying in 7\\.5s \\(no Retry-After\\)$",
        "429 Too Many Requests, retrying in 15s \\(no Retry-After\\)$"}},
      {"huge is capped, then the bound is spent",
       {Answer(429, "86400"), Answer(429, "86400"), Answer(429, "86400")},
       15min,
       1,
       {10min},
       {"429 Too Many Requests, retrying in 10m0s \\(Retry-After\\)$"}},
      {"a wait that fits what is left is taken",
       {Answer(429, "400"), Answer(429, "60"), Answer(200)},
       8min,
       2,
       {410s, 61500ms},
       {".*retrying in 6m50s .*", ".*retrying in 1m1\\.5s .*"}},
      {"no bound left", {Answer(503, "1")}, 1s, 0, {}, {}},
      {"the reason phrase as sent",
       {Answer(429, "5", "Slow Down Please"), Answer(200)},
       15min,
       1,
       {5125ms},
       {"429 Slow Down Please, retrying in 5\\.125s \\(Retry-After\\)$"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFakeClock clock;
    ScopedThrottleBudget budget(0.5, c.bound);
    testing::ConsoleCapture console;
    const ThrottledRequest request{.tag = "TEST-CLIENT", .method = "POST", .url = "https://api.example/p"};
    int throttled = 0;
    size_t waited = 0;
    for (const HttpResponse& answer : c.answers) {
      if (!WaitIfThrottled(request, answer, 0s, throttled)) break;
      ++waited;
    }
    console.Stop();
    EXPECT_EQ(waited, c.waited);
    EXPECT_EQ(throttled, static_cast<int>(c.waited));
    EXPECT_EQ(clock->Sleeps(), c.waits);
    const auto lines = Lines(console.Stderr());
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], MatchesRegex(line + c.lines[i])) << i;
  }
}

// Only 429 and 503 ask to come back later: every other answer stands as it is, with or without
// a Retry-After, and costs neither a wait nor a line.
TEST(WaitIfThrottled, OtherStatusesStand) {
  for (const long status : {500L, 502L, 504L, 401L, 404L, 408L, 200L, 301L}) {
    for (const char* retry_after : {"", "5"}) {
      SCOPED_TRACE(std::to_string(status) + " " + retry_after);
      ScopedFakeClock clock;
      ScopedThrottleBudget budget;
      testing::ConsoleCapture console;
      int throttled = 0;
      EXPECT_FALSE(WaitIfThrottled({.tag = "T", .method = "GET", .url = "https://a.example/"},
                                   Answer(status, retry_after), 0s, throttled));
      console.Stop();
      EXPECT_EQ(throttled, 0);
      EXPECT_THAT(clock->Sleeps(), IsEmpty());
      EXPECT_EQ(console.Stderr(), "");
    }
  }
}

// Every second of a throttled exchange counts: the peer's answer advances the clock while it
// is sent, and that time is taken from the run's bound with the wait after it. Quick answers
// asking for the least wait meet the cap on throttled answers per request instead.
TEST(ExchangeWaitingOutThrottling, CountsEachAnswersTimeAndCapsTheAnswers) {
  const struct {
    const char* name;
    Duration answer_time;  // of every answer
    const char* retry_after;
    int throttled_before;  // by earlier attempts of the request
    Duration bound;
    size_t exchanges;
    std::vector<Duration> waits;
  } cases[] = {
      // 3 x (4 min + 1.025 s) fit in 15 min; a fourth would not.
      {"slow answers", 4min, "0", 0, 15min, 4, std::vector<Duration>(3, 1025ms)},
      {"the answer alone takes more than is left", 16min, "0", 0, 15min, 1, {}},
      // The wait alone (410 s) would fit, the answer's 500 s with it do not.
      {"time and wait together", 500s, "400", 0, 15min, 1, {}},
      {"time and wait fill the bound exactly", 490s, "400", 0, 15min, 2, {410s}},
      {"quick answers meet the cap", 0s, "0", 0, 15min, kThrottleMostPerRequest + 1,
       std::vector<Duration>(kThrottleMostPerRequest, 1025ms)},
      {"the cap counts earlier attempts", 0s, "0", kThrottleMostPerRequest - 2, 15min, 3, {1025ms, 1025ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFakeClock clock;
    ScopedThrottleBudget budget(0.5, c.bound);
    testing::ConsoleCapture console;
    size_t exchanges = 0;
    const HttpExchange slow_peer = [&]() -> HttpResult<HttpResponse> {
      ++exchanges;
      clock->Advance(c.answer_time);
      return Answer(429, c.retry_after);
    };
    int throttled = c.throttled_before;
    const auto answer = ExchangeWaitingOutThrottling(
        {.tag = "T", .method = "GET", .url = "https://a.example/"}, slow_peer, throttled);
    console.Stop();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 429);  // the answer left standing
    EXPECT_EQ(exchanges, c.exchanges);
    EXPECT_EQ(throttled, c.throttled_before + static_cast<int>(c.waits.size()));
    EXPECT_EQ(clock->Sleeps(), c.waits);
    EXPECT_EQ(Lines(console.Stderr()).size(), c.waits.size());
  }
}

// What the bound has left after slow answers is what a later request of the run may use.
TEST(ExchangeWaitingOutThrottling, SlowAnswersLeaveLessForTheRun) {
  ScopedFakeClock clock;
  ScopedThrottleBudget budget(0.0);
  testing::ConsoleCapture console;
  const ThrottledRequest request{.tag = "T", .method = "GET", .url = "https://a.example/"};
  int answers = 0;
  const HttpExchange peer = [&]() -> HttpResult<HttpResponse> {
    clock->Advance(100s);
    return ++answers < 3 ? Answer(503, "50") : Answer(200);
  };
  int throttled = 0;
  const auto answer = ExchangeWaitingOutThrottling(request, peer, throttled);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // 2 x (100 s + 50 s) taken: 600 s are left, and a wait of 600 s after a quick answer fits
  // them exactly; nothing is left after it.
  int later = 0;
  EXPECT_TRUE(WaitIfThrottled(request, Answer(429, "600"), 0s, later));
  EXPECT_FALSE(WaitIfThrottled(request, Answer(429, "0"), 0s, later));
  console.Stop();
  EXPECT_THAT(clock->Sleeps(), ElementsAre(50s, 50s, 600s));
}

// A failure is no answer to wait out: it is returned at once, after the waits before it.
TEST(ExchangeWaitingOutThrottling, AFailureEndsTheExchanges) {
  ScopedFakeClock clock;
  ScopedThrottleBudget budget(0.0);
  testing::ConsoleCapture console;
  int exchanges = 0;
  const HttpExchange peer = [&]() -> HttpResult<HttpResponse> {
    if (++exchanges == 1) return Answer(429, "3");
    return std::unexpected(HttpFailure{HttpFailure::Kind::kTransport, Error("reset"), 0});
  };
  int throttled = 0;
  const auto answer = ExchangeWaitingOutThrottling({.tag = "T", .method = "GET", .url = "https://a.example/"},
                                                   peer, throttled);
  console.Stop();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error.Text(), "reset");
  EXPECT_EQ(exchanges, 2);
  EXPECT_THAT(clock->Sleeps(), ElementsAre(3s));
}

// The bound is the run's, not the request's: what one request waited, the next cannot.
TEST(WaitIfThrottled, RequestsOfOneRunShareTheBound) {
  ScopedFakeClock clock;
  ScopedThrottleBudget budget(0.0);
  testing::ConsoleCapture console;
  const ThrottledRequest first{.tag = "A", .method = "GET", .url = "https://a.example/"};
  const ThrottledRequest second{.tag = "B", .method = "HEAD", .url = "https://b.example/f"};
  int first_throttled = 0, second_throttled = 0;
  EXPECT_TRUE(WaitIfThrottled(first, Answer(429, "600"), 0s, first_throttled));
  EXPECT_TRUE(WaitIfThrottled(second, Answer(503, "240"), 0s, second_throttled));
  EXPECT_FALSE(WaitIfThrottled(second, Answer(503, "61"), 0s, second_throttled));
  EXPECT_TRUE(WaitIfThrottled(first, Answer(503, "60"), 0s, first_throttled));
  EXPECT_FALSE(WaitIfThrottled(first, Answer(503), 0s, first_throttled));
  console.Stop();
  EXPECT_THAT(clock->Sleeps(), ElementsAre(600s, 240s, 60s));
  EXPECT_THAT(Lines(console.Stderr()),
              ElementsAre(MatchesRegex(R"(.* ERROR A Get "https://a\.example/": 429 .*)"),
                          MatchesRegex(R"(.* ERROR B Head "https://b\.example/f": 503 .*)"),
                          MatchesRegex(R"(.* ERROR A Get "https://a\.example/": 503 .*)")));
}

// A peer may repeat the credential in its reason phrase: the line never shows it.
TEST(WaitIfThrottled, TheSecretNeverAppearsInTheLine) {
  ScopedFakeClock clock;
  ScopedThrottleBudget budget;
  testing::ConsoleCapture console;
  const ThrottledRequest request{
      .tag = "T", .method = "POST", .url = "https://api.example/agent/", .secret = "otp-secret-1"};
  int throttled = 0;
  for (const char* reason : {"Slow down otp-secret-1", "Slow down otp%2Dsecret%2d1"})
    EXPECT_TRUE(WaitIfThrottled(request, Answer(429, "1", reason), 0s, throttled));
  console.Stop();
  EXPECT_THAT(Lines(console.Stderr()),
              ElementsAre(MatchesRegex(".*: 429 Slow down \\[redacted\\], retrying.*"),
                          MatchesRegex(".*: 429 Slow down \\[redacted\\], retrying.*")));
}

// A hostile reason phrase reaches the line escaped, never as bytes the terminal acts on, and
// without the secret (the transport keeps a reason phrase short: see http_transport_test).
TEST(WaitIfThrottled, TheReasonPhraseIsShownEscaped) {
  ScopedFakeClock clock;
  ScopedThrottleBudget budget;
  testing::ConsoleCapture console;
  const ThrottledRequest request{
      .tag = "T", .method = "GET", .url = "https://a.example/", .secret = "otp-secret-1"};
  int throttled = 0;
  EXPECT_TRUE(WaitIfThrottled(request, Answer(503, "1", "\x1b]0;owned\x07\x1b[2J\x1b[31motp-secret-1\u009b"),
                              0s, throttled));
  console.Stop();
  EXPECT_THAT(
      Lines(console.Stderr()),
      ElementsAre(MatchesRegex(R"(.*: 503 \\x1b\]0;owned\\x07\\x1b\[2J\\x1b\[31m\[redacted\]\\u009b, )"
                               R"(retrying in [0-9.]+s \(Retry-After\))")));
}

}  // namespace
}  // namespace orvex
