#include "libs/net/connectivity_check.h"

#include <chrono>

#include "environments/settings.h"
#include "libs/base/clock.h"
#include "libs/net/http_transport.h"

namespace orvex {
namespace {

constexpr int kAttempts = 4;
// The page itself is not needed: a small one is read to its end, a larger one (or one that
// never ends) is dropped after this much and the status decides.
constexpr size_t kPageBytesRead = 16 * 1024;

// One plain GET with the client's defaults and no header of ours; only a final 200 passes.
bool Probe(const std::string& url) {
  HttpSession session(HttpOptions{.user_agent = std::nullopt});
  const HttpRequest request{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
  size_t read = 0;
  auto answer = session.Perform(request, [&read](const HttpResponse&, std::string_view chunk) -> Status {
    read += chunk.size();
    if (read > kPageBytesRead) return Fail("enough of the page read");
    return {};
  });
  if (answer) return answer->status == 200;
  return answer.error().kind == HttpFailure::Kind::kSink && answer.error().status == 200;
}

}  // namespace

ConnectivityResult CheckConnectivity() {
  const std::string urls[] = {std::string(settings::kApiBaseUrl),
                              std::string(settings::kDownloadBaseUrl) + "/"};
  ConnectivityResult result;
  for (const std::string& url : urls) {
    bool passed = false;
    for (int attempt = 0; attempt < kAttempts && !passed; ++attempt) {
      passed = Probe(url);
      // The pause follows every failed attempt, the fourth included.
      if (!passed) TheClock().Sleep(std::chrono::seconds(10 * attempt + 10));
    }
    if (!passed) result.failed_urls.push_back(url);
  }
  result.all_reachable = result.failed_urls.empty();
  return result;
}

}  // namespace orvex
