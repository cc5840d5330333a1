#include "libs/net/throttle.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <string>

#include "environments/settings.h"
#include "libs/base/console.h"
#include "libs/base/quoted_text.h"
#include "libs/base/secret_redaction.h"
#include "libs/base/strings.h"
#include "libs/base/time_format.h"

namespace orvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Any wait past the cap waits the cap: no need to read a Retry-After further than this.
constexpr seconds kPastTheCap = std::chrono::ceil<seconds>(kThrottleWaitCap) + seconds(1);

Duration CeilMilliseconds(Duration d) { return std::chrono::ceil<milliseconds>(d); }

ThrottleBudget& OwnBudget() {
  static ThrottleBudget budget(kThrottleRunBound, [] {
    static std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  });
  return budget;
}

std::atomic<ThrottleBudget*> installed{nullptr};

}  // namespace

bool IsThrottledStatus(long status) { return status == 429 || status == 503; }

std::optional<Duration> ParseRetryAfter(std::string_view value, WallTime now) {
  value = Trim(value, " \t");
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t count = 0;
    for (const char c : value) count = std::min(kPastTheCap.count(), count * 10 + (c - '0'));
    return std::max<Duration>(seconds(count), kThrottleLeastWait);
  }
  const auto date = ParseHttpDate(value);
  if (!date) return std::nullopt;
  // Compared in whole seconds first: a WallTime cannot hold every date a peer may name.
  const auto now_seconds = std::chrono::floor<seconds>(now);
  if (*date <= now_seconds) return kThrottleLeastWait;
  if (*date - now_seconds >= kPastTheCap) return kPastTheCap;
  return std::max<Duration>(WallTime(*date) - now, kThrottleLeastWait);
}

ThrottleWait ThrottleWaitFor(std::optional<Duration> retry_after, int throttled, double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (retry_after) {
    const Duration asked = std::max(*retry_after, kThrottleLeastWait);
    const auto spread = std::chrono::duration_cast<Duration>(asked * (kThrottleSpread * fraction));
    return {std::min(CeilMilliseconds(asked + spread), kThrottleWaitCap), true};
  }
  Duration top = kThrottleFirstBackoff;
  for (int i = 1; i < throttled && top < kThrottleBackoffCap; ++i) top *= 2;
  top = std::min(top, kThrottleBackoffCap);
  const Duration half = top / 2;
  const auto jitter = std::chrono::duration_cast<Duration>(half * fraction);
  return {std::min(CeilMilliseconds(half + jitter), kThrottleWaitCap), false};
}

ThrottleBudget::ThrottleBudget(Duration bound, std::function<double()> random_fraction)
    : left_(bound), random_fraction_(std::move(random_fraction)) {}

bool ThrottleBudget::Take(Duration answer_time, Duration wait) {
  std::lock_guard lock(mu_);
  if (answer_time > left_ || wait > left_ - answer_time) return false;
  left_ -= answer_time + wait;
  return true;
}

double ThrottleBudget::RandomFraction() {
  std::lock_guard lock(mu_);
  return random_fraction_();
}

ThrottleBudget& TheThrottleBudget() {
  ThrottleBudget* budget = installed.load(std::memory_order_acquire);
  return budget ? *budget : OwnBudget();
}

void SetThrottleBudgetForTesting(ThrottleBudget* budget) {
  installed.store(budget, std::memory_order_release);
}

bool WaitIfThrottled(const ThrottledRequest& request, const HttpResponse& answer, Duration answer_time,
                     int& throttled) {
  if (!IsThrottledStatus(answer.status) || throttled >= kThrottleMostPerRequest) return false;
  ThrottleBudget& budget = TheThrottleBudget();
  const auto retry_after = ParseRetryAfter(answer.Header("Retry-After"), TheClock().Now());
  const ThrottleWait next = ThrottleWaitFor(retry_after, throttled + 1, budget.RandomFraction());
  // The answer's time is spent already; when it leaves no room for the wait, the answer stands
  // as one of the request's attempts, held to the attempt's own limits.
  if (!budget.Take(std::max(answer_time, Duration::zero()), next.wait)) return false;
  ++throttled;
  // The transport keeps the reason phrase short; whatever it holds must not act on the terminal.
  std::string line = OperationWord(request.method) + " \"" + std::string(request.url) +
                     "\": " + ShownPeerText(answer.StatusText(), std::string::npos) + ", retrying in " +
                     FormatDuration(next.wait) +
                     (next.from_retry_after ? " (Retry-After)" : " (no Retry-After)");
  if (!request.secret.empty()) line = RedactSecret(line, request.secret);
  WriteClientLine(request.tag, line);
  TheClock().Sleep(next.wait);
  return true;
}

HttpResult<HttpResponse> ExchangeWaitingOutThrottling(const ThrottledRequest& request,
                                                      const HttpExchange& exchange, int& throttled) {
  for (;;) {
    const WallTime sent = TheClock().Now();
    auto answer = exchange();
    // The divided test build shortens every wait but not a peer's answers: their time counts as
    // many times over, so that the bound holds the same share of a run as in the real build. A
    // clock set back counts as nothing; the cap on throttled answers still ends the request.
    constexpr Duration kMostMultiplied = Duration::max() / settings::kTestTimeDivisor;
    const Duration elapsed = std::clamp<Duration>(TheClock().Now() - sent, Duration::zero(), kMostMultiplied);
    const Duration answer_time = elapsed * settings::kTestTimeDivisor;
    if (!answer || !WaitIfThrottled(request, *answer, answer_time, throttled)) return answer;
  }
}

HttpResult<HttpResponse> PerformWaitingOutThrottling(HttpSession& session, const HttpRequest& request,
                                                     std::string_view tag, int& throttled,
                                                     const BodySink& sink) {
  const ThrottledRequest line{
      .tag = tag, .method = request.method, .url = request.url, .secret = request.secret};
  return ExchangeWaitingOutThrottling(
      line, [&] { return session.Perform(request, sink); }, throttled);
}

}  // namespace orvex
