#include "libs/net/throttle.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <string>

#include "libs/base/console.h"
#include "libs/base/quoted_text.h"
#include "libs/base/secret_redaction.h"
#include "libs/base/strings.h"
#include "libs/base/time_format.h"

namespace orvex {
namespace {

using std::chrono::milliseconds;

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
    // Anything past the cap waits the cap: no need to read more digits than that takes.
    constexpr int64_t kEnough =
        std::chrono::duration_cast<std::chrono::seconds>(kThrottleWaitCap).count() + 1;
    int64_t seconds = 0;
    for (const char c : value) seconds = std::min(kEnough, seconds * 10 + (c - '0'));
    return std::max<Duration>(std::chrono::seconds(seconds), kThrottleLeastWait);
  }
  const auto date = ParseHttpDate(value);
  if (!date) return std::nullopt;
  if (*date <= now) return kThrottleLeastWait;
  return std::max<Duration>(*date - now, kThrottleLeastWait);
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

bool ThrottleBudget::Take(Duration wait) {
  std::lock_guard lock(mu_);
  if (wait > left_) return false;
  left_ -= wait;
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

bool WaitIfThrottled(const ThrottledRequest& request, const HttpResponse& answer, int& throttled) {
  if (!IsThrottledStatus(answer.status)) return false;
  ThrottleBudget& budget = TheThrottleBudget();
  const auto retry_after = ParseRetryAfter(answer.Header("Retry-After"), TheClock().Now());
  const ThrottleWait next = ThrottleWaitFor(retry_after, throttled + 1, budget.RandomFraction());
  if (!budget.Take(next.wait)) return false;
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

HttpResult<HttpResponse> PerformWaitingOutThrottling(HttpSession& session, const HttpRequest& request,
                                                     std::string_view tag, const BodySink& sink) {
  const ThrottledRequest line{.tag = tag, .method = request.method, .url = request.url};
  int throttled = 0;
  for (;;) {
    auto answer = session.Perform(request, sink);
    if (!answer || !WaitIfThrottled(line, *answer, throttled)) return answer;
  }
}

}  // namespace orvex
