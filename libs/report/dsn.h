// The error tracker's DSN, SCHEME://PUBLIC_KEY[:SECRET]@HOST[:PORT][/PATH]/PROJECT: where
// reports go and the key that authorises them. Pure functions on values: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace orvex {

struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;  // the user name of the URL
  std::string secret_key;  // the legacy password part; usually empty
  std::string host;        // a name, an IPv4 address or a bracketed IPv6 address
  std::string port;        // empty when the URL names none
  std::string path;        // the path before the project, "" or "/sentry" (no trailing slash)
  std::string project_id;  // decimal digits

  /// SCHEME://HOST[:PORT][PATH]/api/PROJECT/envelope/
  std::string EnvelopeUrl() const;
};

/// Parses `text` strictly: http or https, a public key, a host, a port of 1 to 65535 if
/// given, a numeric project as the last path segment, no query, fragment or white space.
/// Errors read "invalid DSN: <what is wrong>".
Result<Dsn> ParseDsn(std::string_view text);

}  // namespace orvex
