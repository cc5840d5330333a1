// What a line, record or error text may show of what a peer sent (a reason phrase, an answer's
// body, a redirect's URL): no control character a terminal would act on, a bounded length, and
// never a secret of the request, however the peer encoded it. These texts end up on standard
// error, in the log file (rotated at 1 MiB), on standard output and in the error reports.
// Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

/// The longest part of an answer's body that an error message quotes.
inline constexpr size_t kMaxQuotedBody = 64 * 1024;

/// The longest part of a short peer text (a reason phrase, a URL a peer chose, a certificate's
/// name) that a line, record or report shows: such texts reach the console on every failed
/// attempt and every wait.
inline constexpr size_t kMaxShortPeerText = 256;

/// `text` as it may be shown: each control character (C0, DEL, C1), line or paragraph
/// separator and bidirectional formatting character, and each byte that is not part of valid
/// UTF-8, is written as a visible escape ("\n", "\x1b", "\u009b", "\u202e"), so that a terminal
/// shows it and never acts on it; escapes are plain ASCII, so showing a shown text again changes
/// nothing. Longer than `limit` bytes once escaped, it keeps what fits (never half a character
/// or half an escape) and is marked as cut, the counts given in bytes of the peer's text.
std::string ShownPeerText(std::string_view text, size_t limit);

/// `text` as an error message may quote a body: ShownPeerText with kMaxQuotedBody.
std::string QuotedBody(std::string_view text);

/// `text` with `secret` redacted in any encoding (see RedactSecret), then shown within `limit`
/// as ShownPeerText does. Redacting first: a cut inside the secret would leave its first part
/// in the clear, and an escape inside it would hide it from the redaction.
std::string QuotedPeerText(std::string_view text, std::string_view secret, size_t limit = kMaxQuotedBody);

}  // namespace orvex
