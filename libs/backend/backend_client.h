// The HTTP client profile of every backend request: the agent User-Agent, verified TLS over
// https only (a redirect to plain http is refused), HTTP/2 offered, no connection reuse,
// cookies kept for one operation only, record bodies as compact JSON, path parameters,
// decoding of success answers into a result record, and three attempts on transport failures
// with waits of 15 s, [15 s, 30 s) and [30 s, 60 s) through the program's clock. Any HTTP
// status is an answer, never an error; a 429 or 503 answer is first waited out and asked
// again as libs/net/throttle.h says, and is the answer only once the run's bound on such
// answers (their time and waits) or the request's count of them is spent. An answer is
// bounded: its body at 1 MiB decoded, each attempt at five minutes (see http_transport.h); past
// either the attempt fails. The credential of the Authorization header is redacted from every
// error text. With the build's pinned keys, a backend whose chain holds none of them is refused
// in the handshake, before the request is sent, and at once (never retried).
//
// A client serves one operation (one logical request with its attempts) on one thread,
// and is then dropped; nothing carries over to the next operation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/backend/record.h"
#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/quoted_text.h"  // QuotedBody, for the refusals the callers quote
#include "libs/net/http_transport.h"

namespace orvex {

/// The short name of the client in its failed-attempt and wait lines on standard error.
inline constexpr std::string_view kBackendClientTag = "BACKEND-CLIENT";

struct BackendResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers;

  /// The body with leading and trailing white space removed.
  std::string BodyText() const;
};

class BackendClient;

class BackendRequest {
 public:
  /// Sets the header, replacing earlier values of that name (defaults of the client included).
  BackendRequest& SetHeader(std::string_view name, std::string_view value);
  /// The record is the body, as compact JSON; "Content-Type" becomes "application/json"
  /// unless the request sets its own.
  BackendRequest& SetRecordBody(const RecordRef& record);
  /// Every "{name}" in the URL is replaced by the value, escaped as one path segment.
  BackendRequest& SetPathParams(std::vector<std::pair<std::string, std::string>> parameters);
  /// A 200-299 answer (not 204) with a JSON (or XML) media type is decoded into it.
  BackendRequest& SetResult(RecordRef record);
  /// A secret the peer knows, redacted from the error texts as the Authorization credential
  /// is (which takes its place when the request has one).
  BackendRequest& SetSecret(std::string_view secret);

  /// Runs the attempts. Errors: a request that cannot be made, a success answer that does
  /// not decode (both at once), or the third transport failure after the third wait.
  Result<BackendResponse> Send(std::string_view method, std::string_view url);

 private:
  friend class BackendClient;
  explicit BackendRequest(BackendClient& client) : client_(client) {}

  BackendClient& client_;
  HttpHeaders headers_;
  std::optional<std::string> body_;
  std::vector<std::pair<std::string, std::string>> path_params_;
  std::optional<RecordRef> result_;
  std::string secret_;
};

class BackendClient {
 public:
  /// With the build's pinned keys of the backend (see HttpOptions).
  BackendClient();
  /// With these pinned keys instead (tests); empty: not pinned.
  explicit BackendClient(std::vector<std::string> pinned_keys);
  BackendRequest NewRequest() { return BackendRequest(*this); }

  int RetryCount() const { return retry_count_; }

 private:
  friend class BackendRequest;
  HttpHeaders default_headers_;
  int retry_count_ = 2;
  Duration base_wait_ = std::chrono::seconds(15);
  Duration max_wait_ = std::chrono::seconds(60);
  // One session per client, and so per operation: its cookies die with the client.
  std::unique_ptr<HttpSession> session_;
  friend Duration RetryWait(const BackendClient&, int failure, double random_fraction);
};

/// A new client with the backend profile; every call gives a fresh cookie store.
BackendClient ConfigureClientBase();

/// The wait after the `failure`-th transport failure (1, 2, 3) with a random fraction in
/// [0, 1): half of min(max, base * 2^(failure-1)) plus that fraction of the same half, but
/// never less than the base wait.
Duration RetryWait(const BackendClient& client, int failure, double random_fraction);

}  // namespace orvex
