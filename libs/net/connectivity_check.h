// The connectivity pre-check of the backend API and the download site. Blocks the calling
// thread for the whole check, pauses included (through the program's clock): four attempts per
// service, each failed one followed by a pause of 10, 20, 30, 40 s; a 429 or 503 answer is waited
// out and asked again as libs/net/throttle.h says, without counting as an attempt.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvex {

struct ConnectivityResult {
  bool all_reachable = true;
  std::vector<std::string> failed_urls;  // exactly as sent, in probe order
};

ConnectivityResult CheckConnectivity();

/// The URLs the check probes, in its order: the API base, then the download site's root.
std::vector<std::string> ConnectivityUrls();

struct ProbeAnswer {
  long status = 0;    // the final answer's status; 0 when none came
  std::string error;  // the transport error, when the exchange failed
};

/// One attempt of the check at `url`, for a look at the machine rather than an installation:
/// no pause, a throttled answer is returned rather than waited out, and the whole exchange
/// is bounded by `limit`.
ProbeAnswer ProbeOnce(const std::string& url, std::chrono::milliseconds limit);

}  // namespace orvex
