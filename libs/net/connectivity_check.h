// The connectivity pre-check of the backend API and the download site. Blocks the calling
// thread for the whole check, pauses included (through the program's clock): four attempts per
// service, each failed one followed by a pause of 10, 20, 30, 40 s; a 429 or 503 answer is waited
// out and asked again as libs/net/throttle.h says, without counting as an attempt.
#pragma once

#include <string>
#include <vector>

namespace orvex {

struct ConnectivityResult {
  bool all_reachable = true;
  std::vector<std::string> failed_urls;  // exactly as sent, in probe order
};

ConnectivityResult CheckConnectivity();

}  // namespace orvex
