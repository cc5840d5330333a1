#include "libs/net/connectivity_check.h"

#include <chrono>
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

// Only a final 200 passes. A throttled answer is waited out and asked again, within the run's
// bound and the URL's share of throttled answers (`throttled`, over all its attempts).
bool Probe(const std::string& url, int& throttled) {
  HttpSession session(HttpOptions{.user_agent = std::nullopt});
  const HttpRequest request{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
  const ThrottledRequest line{.tag = kConnectivityTag, .method = request.method, .url = url};
  const auto answer = ExchangeWaitingOutThrottling(line, [&] { return ProbeExchange(session, request); }, throttled);
  return answer && answer->status == 200;
}

}  // namespace

std::vector<std::string> ConnectivityUrls() {
  return {std::string(settings::kApiBaseUrl), std::string(settings::kDownloadBaseUrl) + "/"};
}

ProbeAnswer ProbeOnce(const std::string& url, std::chrono::milliseconds limit) {
  HttpSession session(HttpOptions{.user_agent = std::nullopt, .attempt_limit = limit, .header_limit = limit});
  const HttpRequest request{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
  const auto answer = ProbeExchange(session, request);
  if (!answer) return {.status = answer.error().status, .error = answer.error().error.Text()};
  return {.status = answer->status, .error = {}};
}

ConnectivityResult CheckConnectivity() {
  ConnectivityResult result;
  for (const std::string& url : ConnectivityUrls()) {
    bool passed = false;
    int throttled = 0;
    for (int attempt = 0; attempt < kAttempts && !passed; ++attempt) {
      passed = Probe(url, throttled);
      // The pause follows every failed attempt, the fourth included.
      if (!passed) TheClock().Sleep(std::chrono::seconds(10 * attempt + 10));
    }
    if (!passed) result.failed_urls.push_back(url);
  }
  result.all_reachable = result.failed_urls.empty();
  return result;
}

}  // namespace orvex
