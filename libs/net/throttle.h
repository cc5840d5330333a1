// How the program answers a peer that asks it to come back later: a 429 Too Many Requests or
// 503 Service Unavailable answer (a busy backend, its load balancer, a CDN) is not a refusal.
// The request waits as the answer's Retry-After says, or with growing random waits when it says
// nothing usable, and is tried again without using up one of its ordinary attempts. All
// throttled exchanges of one run share one bound, each counted with the time its answer took
// (from the request to its last byte) and the wait after it: an answer whose time and wait
// would pass what is left is not waited out, and then stands as any other answer of that
// status would. So does the answer after kThrottleMostPerRequest waits of one request.
//
// Every wait and every answer's time goes through the program's clock. The run's budget (and its
// random source) is process-wide and safe from any thread; SetThrottleBudgetForTesting must be
// called while no other thread uses it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/net/http_transport.h"

namespace orvex {

/// No single wait is longer, whatever Retry-After asks.
inline constexpr Duration kThrottleWaitCap = std::chrono::minutes(10);
/// The most one run spends on throttled answers, all requests together: each answer's own time
/// and the wait after it.
inline constexpr Duration kThrottleRunBound = std::chrono::minutes(15);
/// The most throttled answers one request waits out, whatever time is left: a peer that asks
/// for waits of under 30 s each meets this before the run's bound.
inline constexpr int kThrottleMostPerRequest = 30;
/// The wait for a Retry-After of 0 or a date that has passed.
inline constexpr Duration kThrottleLeastWait = std::chrono::seconds(1);
/// Without a usable Retry-After: the first wait is in [5 s, 10 s), each next one in a range twice
/// as high, up to [80 s, 160 s).
inline constexpr Duration kThrottleFirstBackoff = std::chrono::seconds(10);
inline constexpr Duration kThrottleBackoffCap = std::chrono::seconds(160);
/// Machines told the same Retry-After come back spread over this share of it, never earlier.
inline constexpr double kThrottleSpread = 0.05;

/// 429 and 503: the answers that ask to come back later.
bool IsThrottledStatus(long status);

/// The wait a Retry-After value asks for, counted from `now`: delta-seconds or an HTTP-date
/// (surrounding blanks ignored). 0 and a date not after `now` ask for kThrottleLeastWait; a
/// wait past kThrottleWaitCap, however large the number or late the date, is given as one
/// second more than the cap. Nothing for an empty or malformed value.
std::optional<Duration> ParseRetryAfter(std::string_view value, WallTime now);

struct ThrottleWait {
  Duration wait;
  bool from_retry_after = false;
};

/// The wait after the `throttled`-th throttled answer (1, 2, ...) of one request, given a random
/// `fraction` in [0, 1). With a Retry-After wait (at least kThrottleLeastWait), that wait plus
/// `fraction` of kThrottleSpread of it; without, b/2 plus `fraction` of b/2, where b starts at
/// kThrottleFirstBackoff and doubles per earlier throttled answer up to kThrottleBackoffCap.
/// Rounded up to whole milliseconds, and at most kThrottleWaitCap.
ThrottleWait ThrottleWaitFor(std::optional<Duration> retry_after, int throttled, double fraction);

/// What is left of a run's bound on throttled answers (their time and waits), and where the
/// waits' random spread comes from.
class ThrottleBudget {
 public:
  /// `random_fraction` gives values in [0, 1); it is called under the budget's lock.
  ThrottleBudget(Duration bound, std::function<double()> random_fraction);

  /// Takes a throttled answer's time (not negative) and the wait after it from what is left;
  /// false, and nothing taken, when together they would pass the bound.
  bool Take(Duration answer_time, Duration wait);
  /// The next random fraction in [0, 1).
  double RandomFraction();

 private:
  std::mutex mu_;
  Duration left_;
  std::function<double()> random_fraction_;
};

/// The run's budget: kThrottleRunBound and a random source seeded from the system, unless a
/// test installed another.
ThrottleBudget& TheThrottleBudget();

/// Installs `budget` as the run's; nullptr restores the program's own (as it was left).
void SetThrottleBudgetForTesting(ThrottleBudget* budget);

/// A request as the wait lines on standard error name it.
struct ThrottledRequest {
  std::string_view tag;     // the client's short name, "BACKEND-CLIENT"
  std::string_view method;  // "POST"
  std::string_view url;
  std::string_view secret = {};  // redacted from the line, however the peer encoded it
};

/// After `answer` to `request`, which took `answer_time` from the request to its last byte:
/// when the answer is throttled, `throttled` (the request's throttled answers so far) is below
/// kThrottleMostPerRequest and the run's bound has room for the answer's time and the wait it
/// asks for, takes both from the bound, writes one line on standard error ("Post \"<url>\": 429
/// Too Many Requests, retrying in 12.3s (Retry-After)"), waits through the program's clock,
/// counts the answer in `throttled` and returns true: the caller tries again without counting
/// an attempt. Otherwise returns false without waiting or taking anything: the answer stands.
bool WaitIfThrottled(const ThrottledRequest& request, const HttpResponse& answer, Duration answer_time,
                     int& throttled);

/// One exchange of a request: sends it and reads its answer whole (or to a sink).
using HttpExchange = std::function<HttpResult<HttpResponse>()>;

/// Runs `exchange`, timed on the program's clock, and again after each throttled answer that
/// WaitIfThrottled waits out: returns the first other answer, a failure, or the throttled answer
/// left standing. `throttled` counts the request's throttled answers over all its attempts.
HttpResult<HttpResponse> ExchangeWaitingOutThrottling(const ThrottledRequest& request,
                                                      const HttpExchange& exchange, int& throttled);

/// ExchangeWaitingOutThrottling with `session.Perform(request, sink)`, its lines under `tag`.
HttpResult<HttpResponse> PerformWaitingOutThrottling(HttpSession& session, const HttpRequest& request,
                                                     std::string_view tag, int& throttled,
                                                     const BodySink& sink = nullptr);

}  // namespace orvex
