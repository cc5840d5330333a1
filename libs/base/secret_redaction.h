// Keeping a secret out of texts that come from elsewhere (a server's answer that ends up in
// an error text, and so in the log and the error reports). Pure functions: safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

/// `text` with every occurrence of `secret` replaced by "[redacted]". An occurrence may carry
/// each character of the secret as it is or in the forms JSON and URLs give it, in any mix:
/// a JSON escape (\t, \/, \u0041 in either case, a surrogate pair for characters beyond
/// U+FFFF) or percent-encoding (%41 in either case, '+' for a space). An empty secret leaves
/// the text as it is.
std::string RedactSecret(std::string_view text, std::string_view secret);

}  // namespace orvex
