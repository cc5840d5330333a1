// The connectivity pre-check of the backend API and the download site. Blocks the calling
// thread for the whole check, pauses included (through the program's clock).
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
