// The connectivity pre-check of the backend API and the download site. Blocks the calling
// thread for the whole check, pauses included (through the program's clock): four attempts per
// service, each failed one followed by a pause of 10, 20, 30, 40 s; a 429 or 503 answer is waited
// out and asked again as libs/net/throttle.h says, without counting as an attempt. A service
// whose chain holds none of its pinned keys fails at once: the next attempt would meet the
// same chain.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvex {

/// One service to probe: its URL, and the keys its chain must hold (empty: not pinned).
struct ProbeTarget {
  std::string url;
  std::vector<std::string> pinned_keys;
};

/// What the probe of one service saw of its chain.
struct ProbedService {
  std::string url;  // exactly as sent
  /// The pinned key its chain held, kNotPinned (libs/net/http_transport.h) when the service is
  /// not pinned, empty when no answer came.
  std::string pin;
};

struct ConnectivityResult {
  bool all_reachable = true;
  /// Exactly as sent, in probe order; a URL whose chain held none of its pinned keys is followed
  /// by ": " and that refusal ("certificate chain of HOST holds none of the pinned keys ...").
  std::vector<std::string> failed_urls;
  std::vector<ProbedService> services = {};  // in probe order
};

/// The backend API and the download site root, with the build's pins for each.
ConnectivityResult CheckConnectivity();
/// The same probes of other targets (tests).
ConnectivityResult CheckConnectivityOf(const std::vector<ProbeTarget>& targets);

/// What the check probes, in its order: the API base, then the download site's root, each
/// with the build's pins.
std::vector<ProbeTarget> ConnectivityTargets();

struct ProbeAnswer {
  long status = 0;       // the final answer's status; 0 when none came
  std::string error;     // the transport error, when the exchange failed
  std::string pin = {};  // as in ProbedService
};

/// One attempt of the check at the target, for a look at the machine rather than an installation:
/// no pause, a throttled answer is returned rather than waited out, and the whole exchange
/// is bounded by `limit`.
ProbeAnswer ProbeOnce(const ProbeTarget& target, std::chrono::milliseconds limit);

}  // namespace orvex
