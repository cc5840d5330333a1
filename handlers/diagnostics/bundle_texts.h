// The texts of the support bundle that are made rather than copied: the proxy variables and
// build settings with their credentials taken out, and the test that keeps any private key
// out of the bundle. Pure functions: safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvex {

/// The proxy variables the bundle reports, in the order it lists them.
inline constexpr std::string_view kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                       "http_proxy",  "ALL_PROXY",   "all_proxy",
                                                       "NO_PROXY",    "no_proxy"};

/// `value` (one URL, or a comma-separated list of them) with the credentials of each item
/// masked: everything between the scheme's "://" (or the item's start) and the item's last '@'
/// becomes "***", or "***:***" when it held a password ("http://***:***@proxy:3128"). The last
/// '@' counts, so that a password holding '@', '/' or '#' is masked whole.
std::string MaskUrlCredentials(std::string_view value);

/// The error tracker's DSN without its key: the credentials part and its '@' taken out
/// ("https://errors.example/42").
std::string DsnWithoutKey(std::string_view dsn);

/// One line per proxy variable, "NAME=<masked value>" or "NAME is not set", with `lookup`
/// giving a variable's value (nullptr when it is not set); values are shown escaped.
std::string ProxyVariablesText(const std::function<const char*(const char*)>& lookup);

/// The installer's version and build settings, one "name: value" line each, the DSN without
/// its key.
std::string BuildSettingsText();

/// Whether `content` holds a PEM private key (either armour line, "... PRIVATE KEY-----"):
/// such a file is never put in the bundle, whatever its name.
bool HoldsPrivateKey(std::string_view content);

}  // namespace orvex
