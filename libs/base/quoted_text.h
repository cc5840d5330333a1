// What an error text may quote of what a peer sent (an answer's body, a redirect's URL): at
// most 64 KiB of it, and never a secret of the request, however the peer encoded it. Error
// texts end up in the log file (rotated at 1 MiB), the error reports and standard error.
// Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

/// The longest part of a peer's text that an error message quotes.
inline constexpr size_t kMaxQuotedBody = 64 * 1024;

/// `text` as an error message may quote it: whole up to kMaxQuotedBody bytes; a longer one is
/// cut there (never inside a UTF-8 character) and marked as cut, so that the record stays well
/// under the log file's size limit.
std::string QuotedBody(std::string text);

/// `text` with `secret` redacted in any encoding (see RedactSecret), then cut as QuotedBody
/// does. Redacting first: a cut inside the secret would leave its first part in the clear.
std::string QuotedPeerText(std::string_view text, std::string_view secret);

}  // namespace orvex
