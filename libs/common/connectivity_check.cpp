#include "libs/common/connectivity_check.h"

#include <chrono>

#include "environments/settings.h"
#include "libs/common/clock.h"
#include "libs/common/http_transport.h"

namespace orvex {
namespace {

constexpr int kAttempts = 4;

// One plain GET with the client's defaults and no header of ours; only a final 200 passes.
bool probe(const std::string& url) {
  HttpSession session(HttpOptions{.user_agent = std::nullopt});
  const HttpRequest request{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
  // The page itself is not needed: drop it as it arrives.
  auto answer = session.Perform(request, [](const HttpResponse&, std::string_view) -> Status { return {}; });
  return answer && answer->status == 200;
}

}  // namespace

ConnectivityResult ConnectivityReqsCheck() {
  const std::string urls[] = {std::string(settings::kApiBaseUrl),
                              std::string(settings::kDownloadBaseUrl) + "/"};
  ConnectivityResult result;
  for (const std::string& url : urls) {
    bool passed = false;
    for (int attempt = 0; attempt < kAttempts && !passed; ++attempt) {
      passed = probe(url);
      // The pause follows every failed attempt, the fourth included.
      if (!passed) TheClock().Sleep(std::chrono::seconds(10 * attempt + 10));
    }
    if (!passed) result.failed_urls.push_back(url);
  }
  result.all_reachable = result.failed_urls.empty();
  return result;
}

}  // namespace orvex
