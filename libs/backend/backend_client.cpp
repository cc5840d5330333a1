/*
 * Sends requests to the backend over an https-only session with pinned keys and decodes a
 * successful JSON or XML answer into the caller's record. The setters of BackendRequest gather the
 * parts; Send then joins them with the client's default headers and performs the exchange.
 * Transport failures are retried after a growing, partly random wait, while throttled answers are
 * waited out without using up an attempt. A status such as 404 or 502 comes back as a normal
 * response, so the caller has to check it.
 */
#include "libs/backend/backend_client.h"

#include <algorithm>
#include <random>

#include "environments/settings.h"
#include "environments/user_agent.h"
#include "libs/backend/media_type.h"
#include "libs/backend/path_escape.h"
#include "libs/backend/record_decoding.h"
#include "libs/base/console.h"
#include "libs/base/strings.h"
#include "libs/net/throttle.h"

namespace orvex {
namespace {

// Drops every header of that name, in whatever case, before adding the new one, so a request's
// header overrides a default instead of being sent beside it.
void Replace(HttpHeaders& headers, std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoringAsciiCase(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

bool Has(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoringAsciiCase(h.first, name); });
}

std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringAsciiCase(key, name)) return value;
  }
  return "";
}

// "OTP s3cret" -> "s3cret": the secret part of an Authorization value.
std::string_view CredentialOf(std::string_view authorization) {
  // A value without a space has no scheme word and is taken whole, so that it is still redacted.
  const size_t space = authorization.find(' ');
  return space == std::string_view::npos ? authorization : Trim(authorization.substr(space + 1), " ");
}

// One line per failed attempt.
void ReportFailedAttempt(const Error& error, int attempt) {
  WriteClientLine(kBackendClientTag, error.Text() + ", Attempt " + std::to_string(attempt));
}

// One engine per thread, so no lock is needed. The result is at least 0 and below 1, which keeps
// the jitter in RetryWait within its half.
double RandomFraction() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

std::string BackendResponse::BodyText() const { return std::string(Trim(body, " \t\n\r\v\f")); }

namespace {

std::unique_ptr<HttpSession> NewProfileSession(std::vector<std::string> pinned_keys) {
  HttpOptions options;
  options.pinned_keys = std::move(pinned_keys);
  options.close_connection = true;
  // Its answers carry what the agent will trust (the certificate, the CA chain): https only,
  // redirects included.
  options.https_only = true;
  return std::make_unique<HttpSession>(std::move(options));
}

}  // namespace

BackendClient::BackendClient() : BackendClient(PinList(settings::kApiPinnedKeys)) {}

BackendClient::BackendClient(std::vector<std::string> pinned_keys)
    : session_(NewProfileSession(std::move(pinned_keys))) {
  default_headers_.emplace_back("User-Agent", AgentUserAgent());
}

BackendClient ConfigureClientBase() { return BackendClient(); }

// Doubles the base wait for each failure after the first, caps it at the maximum, then picks a
// point in the upper half of that, but never below the base. With a base of 100 ms and a maximum
// of 2 s, failure 3 gives a top of 400 ms and a wait between 200 and 400 ms; failure 1 gives 50 to
// 100 ms, raised to 100. The loop stops at the maximum, so a high failure count cannot overflow
// the duration.
Duration RetryWait(const BackendClient& client, int failure, double random_fraction) {
  Duration top = client.base_wait_;
  for (int i = 1; i < failure && top < client.max_wait_; ++i) top *= 2;
  top = std::min(top, client.max_wait_);
  const Duration half = top / 2;
  const auto jitter = std::chrono::duration_cast<Duration>(half * random_fraction);
  return std::max(half + jitter, client.base_wait_);
}

BackendRequest& BackendRequest::SetHeader(std::string_view name, std::string_view value) {
  Replace(headers_, name, value);
  return *this;
}

BackendRequest& BackendRequest::SetRecordBody(const RecordRef& record) {
  // Encoded at once: changes made to the record afterwards are not sent.
  body_ = EncodeRecord(record);
  return *this;
}

BackendRequest& BackendRequest::SetPathParams(std::vector<std::pair<std::string, std::string>> parameters) {
  path_params_ = std::move(parameters);
  return *this;
}

BackendRequest& BackendRequest::SetSecret(std::string_view secret) {
  secret_ = std::string(secret);
  return *this;
}

// The record points at the caller's fields, which Send fills in, so they must live until Send has
// returned.
BackendRequest& BackendRequest::SetResult(RecordRef record) {
  result_ = std::move(record);
  return *this;
}

Result<BackendResponse> BackendRequest::Send(std::string_view method, std::string_view url_template) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = ExpandPathParameters(url_template, path_params_);
  request.headers = client_.default_headers_;
  for (const auto& [name, value] : headers_) Replace(request.headers, name, value);
  // A body set for a GET is dropped without an error. For other methods a Content-Type set by the
  // caller wins over the JSON default.
  if (body_ && method != "GET") {
    request.body = body_;
    if (!Has(request.headers, "Content-Type"))
      request.headers.emplace_back("Content-Type", "application/json");
  }
  // A credential goes to the API's host over TLS only: never in the clear, never on a
  // redirect to plain http.
  if (Has(request.headers, "Authorization")) {
    request.https_only_redirects = true;
    if (!IsHttpsUrl(request.url)) {
      const Error error(std::string(method) + " \"" + request.url +
                        "\": credentials are sent over https only");
      ReportFailedAttempt(error, 1);
      return Fail(error);
    }
  }

  // The credential (after its scheme word) never appears in a wait line or an error text,
  // even when a peer repeats it in its reason phrase or in the URL it redirects to.
  const std::string authorization = HeaderValue(request.headers, "Authorization");
  // An Authorization header takes precedence; the value from SetSecret is used only without one.
  request.secret = authorization.empty() ? secret_ : std::string(CredentialOf(authorization));
  const ThrottledRequest throttle_line{
      .tag = kBackendClientTag, .method = method, .url = request.url, .secret = request.secret};
  // The first try is not a retry: a retry count of 3 allows 4 attempts.
  const int attempts = client_.retry_count_ + 1;
  int throttled = 0;
  for (int attempt = 1;; ++attempt) {
    // A throttled answer is a request to come back later, not one of the attempts.
    auto answer = ExchangeWaitingOutThrottling(
        throttle_line, [&] { return client_.session_->Perform(request); }, throttled);
    if (answer) {
      // Read before the headers are moved out of the answer on the next line.
      const std::string content_type = answer->Header("Content-Type");
      BackendResponse response{answer->status, std::move(answer->body), std::move(answer->headers)};
      if (result_ && response.status >= 200 && response.status <= 299 && response.status != 204) {
        // Stays a success when the content type is neither JSON nor XML: the response is returned
        // and the record keeps the values it had, so the caller must check the fields it needs.
        Status decoded;
        if (IsJsonMediaType(content_type)) {
          decoded = DecodeJsonInto(response.body, *result_);
        } else if (IsXmlMediaType(content_type)) {
          decoded = DecodeXmlInto(response.body, *result_);
        }
        // The exchange itself worked, so a body that does not decode ends the call at once instead
        // of being retried.
        if (!decoded) {
          ReportFailedAttempt(decoded.error(), attempt);
          return Fail(decoded.error());
        }
      }
      return response;
    }
    ReportFailedAttempt(answer.error().error, attempt);
    // Other kinds of failure end the call here, without a wait or another attempt.
    if (answer.error().kind != HttpFailure::Kind::kTransport) return Fail(answer.error().error);
    TheClock().Sleep(RetryWait(client_, attempt, RandomFraction()));
    if (attempt >= attempts) return Fail(answer.error().error);
  }
}

}  // namespace orvex
