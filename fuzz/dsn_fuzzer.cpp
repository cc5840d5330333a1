// The DSN parser on arbitrary text: it never crashes, errors keep their prefix, and an
// accepted DSN, written back from its parts, parses to the same parts.
#include <algorithm>
#include <cctype>

#include "fuzz/fuzz_check.h"
#include "libs/report/dsn.h"

namespace {

bool SameParts(const orvex::Dsn& a, const orvex::Dsn& b) {
  return a.scheme == b.scheme && a.public_key == b.public_key && a.secret_key == b.secret_key &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.project_id == b.project_id;
}

// The empty test is needed because all_of holds for an empty range; the unsigned char parameter
// keeps bytes above 0x7F from reaching isdigit as negative values.
bool Digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  const auto dsn = ParseDsn(fuzz::AsText(data, size));
  // Refusal is a normal outcome for arbitrary text, so only the message is checked, and the parts
  // are read only once a value is known to exist.
  if (!dsn) {
    fuzz::Check(dsn.error().Text().starts_with("invalid DSN: "), "DSN errors start with \"invalid DSN: \"");
    return 0;
  }
  fuzz::Check(dsn->scheme == "http" || dsn->scheme == "https", "the scheme is http or https");
  fuzz::Check(!dsn->public_key.empty() && !dsn->host.empty(), "a public key and a host");
  fuzz::Check(Digits(dsn->project_id), "a numeric project");
  if (!dsn->port.empty()) {
    fuzz::Check(Digits(dsn->port) && dsn->port.size() <= 5, "a numeric port");
    // stol cannot throw here: Check has already aborted unless the port is one to five digits.
    // 99999 converts, then fails the range check.
    const long port = std::stol(dsn->port);
    fuzz::Check(port >= 1 && port <= 65535, "a port from 1 to 65535");
  }
  fuzz::Check(dsn->path.empty() || (dsn->path.starts_with('/') && !dsn->path.ends_with('/')),
              "the path is empty or starts with a slash and ends without one");

  std::string rebuilt = dsn->scheme + "://" + dsn->public_key;
  if (!dsn->secret_key.empty()) rebuilt += ":" + dsn->secret_key;
  rebuilt += "@" + dsn->host;
  if (!dsn->port.empty()) rebuilt += ":" + dsn->port;
  // The path carries no trailing slash, so one is added before the project: path "/a" and project
  // "7" give "/a/7", an empty path gives "/7".
  rebuilt += dsn->path + "/" + dsn->project_id;
  const auto again = ParseDsn(rebuilt);
  // Must come before the comparison, which dereferences the result.
  fuzz::Check(again.has_value(), "a DSN written back from its parts is accepted");
  fuzz::Check(SameParts(*again, *dsn), "a DSN written back from its parts has the same parts");

  const std::string url = dsn->EnvelopeUrl();
  // Only the two ends of the URL are compared; whatever stands between host and "/api/", such as a
  // port or path, is not checked.
  fuzz::Check(url.starts_with(dsn->scheme + "://" + dsn->host) &&
                  url.ends_with("/api/" + dsn->project_id + "/envelope/"),
              "the envelope URL is built from the host and the project");
  return 0;
}
