// The program's one HTTP client (libcurl, OpenSSL flavour). One Perform call is one request
// with its redirects; a body is either collected into the response or streamed to a sink
// chunk by chunk, so downloads are never held whole in memory.
//
// An HttpSession is one handle: its cookie store lives as long as it does, so the requests
// of one operation (retries, HEAD then GET, redirects) share cookies and nothing carries
// over to the next operation. A session belongs to one thread at a time; separate sessions
// may be used from separate threads at once (libcurl is initialised once, thread-safely).
//
// Fixed on every request: TLS verified against the system's trusted roots (the first
// well-known CA bundle file that exists, see CaBundlePath), for the servers and for an https
// proxy alike, HTTP/2 offered by ALPN, proxy from the standard environment variables, 30 s to
// connect, TCP keep-alive every 30 s, and a stall limit: no byte received for 120 s fails the
// attempt. Every answer is bounded: a body kept in memory by its decoded size, its status line
// and headers by a header limit, each exchange by an overall time limit (time limits are
// divided by the test build's time divisor).
// libcurl's own "Accept", "Expect" and default form "Content-Type" headers are never sent.
//
// A session may hold pinned keys (the build's, for the peer it talks to): then a TLS connection
// to the request's host, or to a host it redirects to, is accepted only when it verifies as
// above and its verified chain holds a certificate whose key is pinned. The check runs inside
// the handshake, so a refused connection carries no byte of the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"

namespace orvex {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// A body kept in memory (no sink) may hold at most this many bytes, gzip decoded.
inline constexpr size_t kMaxBodyInMemory = size_t{1} << 20;
/// The overall time limit of one exchange, redirects included, unless the caller sets another.
inline constexpr std::chrono::milliseconds kAttemptLimit = std::chrono::minutes(5);
/// How long an exchange may take, from its start, until the final answer's headers are
/// complete (or its first body byte arrived), unless the caller sets another. Headers are
/// small: a peer sending them a byte at a time is not a slow line but one holding the attempt.
inline constexpr std::chrono::milliseconds kHeaderLimit = std::chrono::seconds(60);

/// How a pin is written, as curl writes them: "sha256//" and the base64 of the SHA-256 digest of
/// a certificate's DER SubjectPublicKeyInfo.
inline constexpr std::string_view kPinPrefix = "sha256//";
/// What HttpResponse::pin holds for a session that pins no key.
inline constexpr std::string_view kNotPinned = "not pinned";

/// The pins of a ";"-separated list (a build setting), in order; empty items dropped.
std::vector<std::string> PinList(std::string_view list);

struct HttpOptions {
  /// The single "User-Agent" value; none: no User-Agent header at all.
  std::optional<std::string> user_agent;
  /// Ask the server to close after the answer ("Connection: close") and never reuse a
  /// connection, not even within the session.
  bool close_connection = false;
  /// Follow redirects to https URLs only: used where a secret travels in a header or a
  /// report in the body.
  bool https_only_redirects = false;
  /// The request itself and every redirect go to https URLs only: used for code.
  bool https_only = false;
  /// A body kept in memory that passes this many decoded bytes fails the request (kTooLarge).
  size_t body_limit = kMaxBodyInMemory;
  /// An exchange that takes longer fails as "no complete answer within <limit>" (kTransport),
  /// so that a peer trickling a byte now and then cannot hold it past the stall limit. Divided
  /// by the test build's time divisor, down to 20 s at least.
  std::chrono::milliseconds attempt_limit = kAttemptLimit;
  /// An exchange whose final answer has not ended its headers (nor begun its body) this long
  /// after its start, interim answers, redirects and a proxy's tunnel included, fails as "no
  /// complete headers within <limit>" (kTransport, no status). Divided by the test build's
  /// time divisor, down to 5 s at least.
  std::chrono::milliseconds header_limit = kHeaderLimit;
  /// Redirects are followed for at most this many requests in a row: a redirect in answer
  /// to the last of them is an error ("stopped after 10 redirects"). 0: not followed.
  int max_requests = 10;
  /// A TLS handshake (with the server or an https proxy) that takes longer fails the request
  /// as "net/http: TLS handshake timeout". Shorter only in tests.
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(10);
  /// Pinned keys ("sha256//<base64>"), see above: a chain holding none of them fails the
  /// request (kPinned). An https proxy's own connection is verified as without pins. Empty: no
  /// pinning.
  std::vector<std::string> pinned_keys = {};
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "HEAD", "POST", or any other token
  std::string url;
  /// Sent as given, in this order. Give "Content-Type" with a body, or none is sent.
  HttpHeaders headers;
  std::optional<std::string> body;
  /// Follow redirects to https URLs only for this request (see HttpOptions).
  bool https_only_redirects = false;
  /// A secret of this request (the credential of its Authorization header): redacted, in any
  /// encoding, from the error texts, which quote URLs a peer chose (a redirect's target).
  std::string secret = {};
  /// Replaces the session's attempt limit for this request.
  std::optional<std::chrono::milliseconds> attempt_limit = std::nullopt;
  /// Replaces the session's header limit for this request.
  std::optional<std::chrono::milliseconds> header_limit = std::nullopt;
};

struct HttpResponse {
  long status = 0;
  /// The reason phrase the server sent, or the standard one for the code (HTTP/2).
  std::string reason;
  /// Headers of the final answer, names as sent.
  HttpHeaders headers;
  /// The body (gzip decoded), empty when it went to a sink or for HEAD.
  std::string body;
  /// The pinned key that the chain of the session's last verified connection held, or
  /// kNotPinned when the session pins none.
  std::string pin;

  /// "404 Not Found".
  std::string StatusText() const { return std::to_string(status) + " " + reason; }
  /// First header of that name (any letter case); empty when absent.
  std::string Header(std::string_view name) const;
  /// The announced Content-Length, or nothing when absent or not a number.
  std::optional<int64_t> ContentLength() const;
};

/// Receives the body of the final answer chunk by chunk, with that answer's status and
/// headers in `head` (its body stays empty); an error stops the transfer and is returned
/// unchanged. Not called for an empty body.
using BodySink = std::function<Status(const HttpResponse& head, std::string_view chunk)>;

struct HttpFailure {
  enum class Kind {
    kTransport,  // no usable answer: connect, TLS, reset, stall, time limit, truncated body ... (retryable)
    kRejected,   // the request cannot be made: bad URL, refused scheme or redirect (not retryable)
    kSink,       // the body sink failed; `error` is the sink's own error
    kTooLarge,   // the body passed the in-memory limit (not retryable: the peer would do it again)
    kPinned,     // the peer's verified chain holds none of the pinned keys (not retryable: a pin
                 // does not change between attempts); nothing of the request was sent
  };
  Kind kind;
  /// Go style: Post "https://host/path": <cause>; a sink's error unchanged. A URL that a peer
  /// chose (a redirect's target, the URL that failed after redirects) is quoted in its first
  /// 64 KiB, and the request's secret is redacted from the whole text.
  Error error;
  /// Status of the answer whose body failed; 0 when no answer had arrived.
  long status = 0;
};

template <class T>
using HttpResult = std::expected<T, HttpFailure>;

/// The CA bundle files where distributions keep the system's trusted roots, in the order they
/// are probed: Debian/Ubuntu, RHEL/Fedora (two), SUSE, then the others.
inline constexpr std::string_view kCaBundlePaths[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};

/// The first of kCaBundlePaths that is (or links to) a regular file under `root` ("" is the
/// machine's own root), as `root` + path; empty when there is none, and libcurl's built-in
/// default applies. Any thread.
std::string CaBundlePath(std::string_view root = "");

/// Whether `url` has the https scheme (in any letter case).
bool IsHttpsUrl(std::string_view url);

/// "Get", "Post", "Head": the word for `method` that the error texts begin with.
std::string OperationWord(std::string_view method);

/// The standard reason phrase of an HTTP status code ("Not Found"), empty when unknown.
std::string_view StandardReasonPhrase(long status);

class HttpSession {
 public:
  explicit HttpSession(HttpOptions options = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  /// Sends one request and reads its answer whole (into the response, or into `sink`).
  /// Any HTTP status is an answer; only a failed exchange is an HttpFailure.
  HttpResult<HttpResponse> Perform(const HttpRequest& request, const BodySink& sink = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex
