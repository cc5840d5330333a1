#include "libs/net/connectivity_check.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "environments/settings.h"
#include "libs/base/clock.h"
#include "libs/net/http_transport.h"
#include "libs/net/throttle.h"

namespace orvex {
namespace {

constexpr int kAttempts = 4;
// The page itself is not needed: a small one is read to its end, a larger one (or one that
// never ends) is dropped after this much and the status decides.
constexpr size_t kPageBytesRead = 16 * 1024;

/// The short name of the check in its wait lines on standard error.
constexpr std::string_view kConnectivityTag = "CONNECTIVITY-CHECK";

// One plain GET with the client's defaults and no header of ours: its answer's status and
// headers, also when its page was cut off.
HttpResult<HttpResponse> ProbeExchange(HttpSession& session, const HttpRequest& request) {
  HttpResponse head;
  size_t read = 0;
  auto answer = session.Perform(request, [&](const HttpResponse& h, std::string_view chunk) -> Status {
    if (read == 0) head = h;
    read += chunk.size();
    if (read > kPageBytesRead) return Fail("enough of the page read");
    return {};
  });
  if (!answer && answer.error().kind == HttpFailure::Kind::kSink) return head;
  return answer;
}

struct ProbeOutcome {
  bool passed = false;
  std::string pin;                     // of the answer's chain, see ProbedService
  std::optional<std::string> refusal;  // the chain held no pinned key: final
};

// Only a final 200 passes. A throttled answer is waited out and asked again, within the run's
// bound and the URL's share of throttled answers (`throttled`, over all its attempts).
ProbeOutcome Probe(const ProbeTarget& target, int& throttled) {
  const std::string& url = target.url;
  HttpSession session(HttpOptions{.user_agent = std::nullopt, .pinned_keys = target.pinned_keys});
  const HttpRequest request{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
  const ThrottledRequest line{.tag = kConnectivityTag, .method = request.method, .url = url};
  const auto answer = ExchangeWaitingOutThrottling(
      line, [&] { return ProbeExchange(session, request); }, throttled);
  if (!answer && answer.error().kind == HttpFailure::Kind::kPinned) {
    // The transport's text begins with `Get "URL": `; the list names the URL itself.
    const std::string& text = answer.error().error.Text();
    const size_t cause = text.find("certificate chain of ");
    return ProbeOutcome{false, "", cause == std::string::npos ? text : text.substr(cause)};
  }
  if (!answer) return {};
  return ProbeOutcome{answer->status == 200, answer->pin, std::nullopt};
}

}  // namespace

std::vector<ProbeTarget> ConnectivityTargets() {
  return {{std::string(settings::kApiBaseUrl), PinList(settings::kApiPinnedKeys)},
          {std::string(settings::kDownloadBaseUrl) + "/", PinList(settings::kDownloadPinnedKeys)}};
}

ProbeAnswer ProbeOnce(const ProbeTarget& target, std::chrono::milliseconds limit) {
  HttpSession session(HttpOptions{.user_agent = std::nullopt,
                                  .attempt_limit = limit,
                                  .header_limit = limit,
                                  .pinned_keys = target.pinned_keys});
  const HttpRequest request{.method = "GET", .url = target.url, .headers = {}, .body = std::nullopt};
  const auto answer = ProbeExchange(session, request);
  if (!answer) return {.status = answer.error().status, .error = answer.error().error.Text(), .pin = {}};
  return {.status = answer->status, .error = {}, .pin = answer->pin};
}

ConnectivityResult CheckConnectivity() { return CheckConnectivityOf(ConnectivityTargets()); }

ConnectivityResult CheckConnectivityOf(const std::vector<ProbeTarget>& targets) {
  ConnectivityResult result;
  for (const ProbeTarget& target : targets) {
    ProbeOutcome outcome;
    int throttled = 0;
    for (int attempt = 0; attempt < kAttempts && !outcome.passed; ++attempt) {
      outcome = Probe(target, throttled);
      // A chain without a pinned key is the same chain on the next attempt: no pause, no retry.
      if (outcome.refusal) break;
      // The pause follows every failed attempt, the fourth included.
      if (!outcome.passed) TheClock().Sleep(std::chrono::seconds(10 * attempt + 10));
    }
    if (!outcome.passed) {
      result.failed_urls.push_back(outcome.refusal ? target.url + ": " + *outcome.refusal : target.url);
    }
    result.services.push_back(ProbedService{target.url, outcome.pin});
  }
  result.all_reachable = result.failed_urls.empty();
  return result;
}

}  // namespace orvex
