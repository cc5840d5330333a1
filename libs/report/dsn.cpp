#include "libs/report/dsn.h"

#include <algorithm>
#include <cctype>

namespace orvex {
namespace {

std::unexpected<Error> Invalid(std::string_view what) { return Fail("invalid DSN: " + std::string(what)); }

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string Dsn::EnvelopeUrl() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + path + "/api/" + project_id + "/envelope/";
}

Result<Dsn> ParseDsn(std::string_view text) {
  if (text.empty()) return Invalid("empty");
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return Invalid("white space or control character");
  }
  if (text.find_first_of("?#") != std::string_view::npos) return Invalid("query or fragment not allowed");

  Dsn dsn;
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Invalid("missing scheme");
  dsn.scheme = std::string(text.substr(0, scheme_end));
  std::transform(dsn.scheme.begin(), dsn.scheme.end(), dsn.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return Invalid("scheme \"" + std::string(text.substr(0, scheme_end)) + "\" is not http or https");
  }
  std::string_view rest = text.substr(scheme_end + 3);

  size_t authority_end = rest.find('/');
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Invalid("missing public key");
  std::string_view user = authority.substr(0, at);
  std::string_view host_port = authority.substr(at + 1);
  size_t colon = user.find(':');
  dsn.public_key = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) dsn.secret_key = std::string(user.substr(colon + 1));
  if (dsn.public_key.empty()) return Invalid("missing public key");
  if (dsn.public_key.find('@') != std::string::npos) return Invalid("\"@\" in the public key");

  std::string_view port;
  if (host_port.starts_with('[')) {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed \"[\" in the host");
    dsn.host = std::string(host_port.substr(0, close + 1));
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return Invalid("unexpected text after the host");
    if (!after.empty()) port = after.substr(1);
    if (dsn.host.size() == 2) return Invalid("missing host");
    if (!after.empty() && port.empty()) return Invalid("empty port");
  } else {
    size_t port_colon = host_port.find(':');
    dsn.host = std::string(host_port.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
      port = host_port.substr(port_colon + 1);
      if (port.empty()) return Invalid("empty port");
    }
    if (dsn.host.empty()) return Invalid("missing host");
    if (dsn.host.find_first_of("[]") != std::string::npos) return Invalid("bad host \"" + dsn.host + "\"");
  }
  if (!port.empty()) {
    if (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
        std::stoi(std::string(port)) > 65535) {
      return Invalid("bad port \"" + std::string(port) + "\"");
    }
    dsn.port = std::string(port);
  }

  if (path.find("//") != std::string_view::npos) return Invalid("empty path segment");
  size_t last_slash = path.rfind('/');
  if (last_slash == std::string_view::npos || last_slash + 1 == path.size())
    return Invalid("missing project");
  std::string_view project = path.substr(last_slash + 1);
  if (!AllDigits(project)) return Invalid("project \"" + std::string(project) + "\" is not a number");
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last_slash));
  return dsn;
}

}  // namespace orvex
