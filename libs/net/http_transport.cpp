#include "libs/net/http_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "libs/base/clock.h"
#include "libs/base/quoted_text.h"
#include "libs/base/secret_redaction.h"
#include "libs/base/strings.h"
#include "libs/base/time_format.h"

namespace orvex {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kStallLimit = std::chrono::seconds(120);
constexpr long kKeepAliveSeconds = 30;
constexpr Duration kLeastScaledAttemptLimit = std::chrono::seconds(20);
constexpr Duration kLeastScaledStallLimit = std::chrono::seconds(5);
// The stall limit's: libcurl counts no header byte as progress, so the stall limit already ends
// an answer whose body has not begun that long after the request. Counted from the attempt's
// start and checked just before the stall, this limit ends a trickle of headers first and cuts
// short hardly any answer the stall limit lets through.
constexpr Duration kLeastScaledHeaderLimit = std::chrono::seconds(5);

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What surrounds header names and values and libcurl's error texts.
constexpr std::string_view kBlanks = " \t\r\n";

// The TLS handshakes of a session's connections: the one in progress, and the pins they are
// held to. Every connection's TLS context holds a reference, freed with the context: a
// connection kept for a later request outlives the transfer that opened it, and a handshake
// event on it (a TLS 1.2 renegotiation) must find live state whichever transfer is running then.
struct HandshakeWatch {
  // When the handshake in progress began (steady clock), if one is in progress.
  std::optional<std::chrono::steady_clock::time_point> started;
  std::vector<std::string> pins;  // empty: not pinned
  // The pin that the last pinned chain held.
  std::string matched_pin;
  // Why a chain was refused during the current transfer: "certificate chain of HOST holds ...".
  std::optional<std::string> pin_refusal;
};
using SharedWatch = std::shared_ptr<HandshakeWatch>;

// What one connection's TLS context keeps.
struct TlsContextData {
  SharedWatch watch;
  // The host of the URL the connection was opened for (the request's, or a redirect's).
  std::string target_host;
};

struct Transfer {
  const BodySink* sink = nullptr;
  std::string last_peer;  // "127.0.0.2:443": the address of the last connection attempt
  HttpResponse response;
  bool head_seen = false;  // a status line arrived
  std::optional<Error> sink_error;
  // The request's secret: redacted from the reason phrase before the phrase is cut.
  std::string_view secret;
  size_t body_limit = 0;
  bool too_large = false;
  HandshakeWatch* handshake = nullptr;  // the session's
  std::chrono::milliseconds handshake_limit{};
  bool handshake_timed_out = false;
  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds attempt_limit{};
  bool attempt_timed_out = false;
  std::chrono::nanoseconds header_limit{};
  bool follows_redirects = false;
  // The final answer's headers are complete or its body began: the header limit is met.
  bool headers_done = false;
  bool header_timed_out = false;
};

void FreeContextData(void* /*parent*/, void* data, CRYPTO_EX_DATA* /*ex*/, int /*index*/, long /*argl*/,
                     void* /*argp*/) {
  delete static_cast<TlsContextData*>(data);
}

// Where a TLS context keeps its TlsContextData (an index of our own, so libcurl's are
// untouched); OpenSSL frees it with the context.
int ContextDataIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeContextData);
  return index;
}

TlsContextData* ContextData(const SSL* ssl) {
  return static_cast<TlsContextData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextDataIndex()));
}

// What HttpResponse::pin says for the session's last verified connection.
std::string AnswerPin(const HandshakeWatch& watch) {
  return watch.pins.empty() ? std::string(kNotPinned) : watch.matched_pin;
}

// OpenSSL tells when each handshake starts and ends; the progress callback below, which
// libcurl calls at least once a second while it waits, ends one that takes too long.
void OnTlsInfo(const SSL* ssl, int where, int /*ret*/) {
  TlsContextData* data = ContextData(ssl);
  if (data == nullptr) return;
  if (where & SSL_CB_HANDSHAKE_START) data->watch->started = std::chrono::steady_clock::now();
  if (where & SSL_CB_HANDSHAKE_DONE) data->watch->started.reset();
}

// "sha256//<base64>" of the certificate's SubjectPublicKeyInfo; empty if it cannot be encoded.
std::string PinOf(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (length <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string(kPinPrefix) +
         std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
}

// "CN=api.example,O=Example" (RFC 2253, escaped), as a line may show it: a peer chose it.
std::string SubjectOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio, &text);
  std::string subject = length > 0 ? std::string(text, static_cast<size_t>(length)) : "";
  BIO_free(bio);
  return ShownPeerText(subject, kMaxShortPeerText);
}

std::string_view WithoutFinalDot(std::string_view host) {
  return host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
}

// A host name that libcurl sends as the TLS server name just as the URL gives it: ASCII letters,
// digits, dots and hyphens, and no IPv4 address (no server name is sent for an address).
bool IsPlainHostName(std::string_view host) {
  if (host.empty() || !std::ranges::all_of(host, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
      })) {
    return false;
  }
  unsigned char address[sizeof(in_addr)];
  return inet_pton(AF_INET, std::string(host).c_str(), address) != 1;
}

// Whether a connection whose TLS server name is `sni` (null: none sent) serves a request for
// `target`: a transfer opens TLS connections only to its target hosts and to an https proxy,
// so a connection that does not is the proxy's. Only a plain host name can be told apart from
// the proxy's; any other target (an address, an international or escaped name) always counts.
bool ServesTarget(const char* sni, std::string_view target) {
  if (!IsPlainHostName(target)) return true;
  if (sni == nullptr || *sni == '\0') return false;  // the target's own would have named it
  return EqualsIgnoringAsciiCase(WithoutFinalDot(sni), WithoutFinalDot(target));
}

// Runs for each certificate OpenSSL verifies, the server's own (depth 0) last: there, with the
// chain verified, a pinned connection is accepted only if a certificate of the chain holds a
// pinned key. Failing it here ends the handshake before the request is sent.
int OnVerify(int verified, X509_STORE_CTX* store) {
  if (verified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return verified;
  const auto* ssl =
      static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsContextData* data = ssl != nullptr ? ContextData(ssl) : nullptr;
  if (data == nullptr || data->watch->pins.empty()) return verified;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!ServesTarget(sni, data->target_host)) return verified;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  std::string presented;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    const std::string pin = PinOf(cert);
    if (std::ranges::find(data->watch->pins, pin) != data->watch->pins.end()) {
      data->watch->matched_pin = pin;
      return 1;
    }
    presented += (presented.empty() ? "" : "; ") + SubjectOf(cert) + ", " + pin;
  }
  const std::string host = sni != nullptr && *sni != '\0' ? std::string(sni) : data->target_host;
  data->watch->pin_refusal = "certificate chain of " + ShownPeerText(host, kMaxShortPeerText) +
                             " holds none of the pinned keys (presented: " + presented + ")";
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The host of the URL a transfer is connecting for: libcurl's effective URL is the request's,
// or the redirect's it follows.
std::string TargetHost(CURL* curl) {
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr)
    return "";
  CURLU* url = curl_url();
  if (url == nullptr) return "";
  std::string host;
  char* part = nullptr;
  if (curl_url_set(url, CURLUPART_URL, effective, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &part, CURLU_URLDECODE) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(url);
  return host;
}

// Called for each new TLS context (one per connection, to the server or to an https proxy).
CURLcode OnTlsContext(CURL* curl, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const SharedWatch& watch = *static_cast<const SharedWatch*>(user);
  delete static_cast<TlsContextData*>(SSL_CTX_get_ex_data(ctx, ContextDataIndex()));
  auto* data = new TlsContextData{watch, watch->pins.empty() ? "" : TargetHost(curl)};
  if (SSL_CTX_set_ex_data(ctx, ContextDataIndex(), data) != 1) {
    delete data;
    return CURLE_OUT_OF_MEMORY;
  }
  SSL_CTX_set_info_callback(ctx, OnTlsInfo);
  // libcurl verifies the peer (SSL_VERIFY_PEER) with OpenSSL's own verification; the pins are
  // checked on top of it, never instead.
  if (!watch->pins.empty()) SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), OnVerify);
  return CURLE_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (t.handshake->started && now - *t.handshake->started > t.handshake_limit) {
    t.handshake_timed_out = true;
    return 1;  // aborts the transfer
  }
  if (!t.headers_done && now - t.started > t.header_limit) {
    t.header_timed_out = true;
    return 1;
  }
  if (now - t.started > t.attempt_limit) {
    t.attempt_timed_out = true;
    return 1;
  }
  return 0;
}

// At the blank line that ends an answer's headers: whether no other answer follows it in this
// exchange (an interim 1xx does, and a redirect that is followed). A proxy's answer to CONNECT
// never gets here (see SetCallbacks), so the tunnelled answer is held to the header limit from
// its first byte.
bool IsFinalAnswer(const Transfer& t) {
  if (t.response.status < 200) return false;
  return !(t.follows_redirects && t.response.status / 100 == 3 && !t.response.Header("Location").empty());
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line = Trim(std::string_view(data, n), kBlanks);
  if (line.starts_with("HTTP/")) {
    // A new answer (redirect, 100 Continue, final): start over.
    t.response = HttpResponse{};
    t.response.pin = AnswerPin(*t.handshake);
    t.head_seen = true;
    t.headers_done = false;
    const size_t code_at = line.find(' ');
    if (code_at == std::string_view::npos) return n;
    std::string_view rest = line.substr(code_at + 1);
    const size_t reason_at = rest.find(' ');
    t.response.status = std::strtol(std::string(rest.substr(0, reason_at)).c_str(), nullptr, 10);
    if (reason_at != std::string_view::npos)
      t.response.reason =
          QuotedPeerText(Trim(rest.substr(reason_at + 1), kBlanks), t.secret, kMaxShortPeerText);
    if (t.response.reason.empty()) t.response.reason = std::string(StandardReasonPhrase(t.response.status));
    return n;
  }
  if (line.empty()) {
    t.headers_done = IsFinalAnswer(t);
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.response.headers.emplace_back(std::string(Trim(line.substr(0, colon), kBlanks)),
                                    std::string(Trim(line.substr(colon + 1), kBlanks)));
  }
  return n;
}

// Opens the sockets for libcurl: close-on-exec, and noting the address for error texts.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  char text[INET6_ADDRSTRLEN] = {};
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    t.last_peer = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  } else if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    t.last_peer = "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.headers_done = true;  // whatever the headers said, the answer is under way
  if (t.sink == nullptr || !*t.sink) {
    // Counted after gzip decoding: a small compressed answer may unpack to any size.
    if (n > t.body_limit - t.response.body.size()) {
      t.too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t.response.body.append(data, n);
    return n;
  }
  if (n == 0) return 0;
  if (auto status = (*t.sink)(t.response, std::string_view(data, n)); !status) {
    t.sink_error = status.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  list.reset(curl_slist_append(list.release(), line.c_str()));
}

// The cause of a failed exchange, worded like a Go client where that is cheap to do.
std::string DescribeFailure(CURL* curl, CURLcode code, const char* error_buffer, int max_requests,
                            const std::string& last_peer) {
  if (code == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0 && !last_peer.empty()) {
      return "dial tcp " + last_peer + ": connect: " + ErrnoText(static_cast<int>(os_errno));
    }
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) return "stopped after " + std::to_string(max_requests) + " redirects";
  if (error_buffer[0] != '\0') return std::string(Trim(error_buffer, kBlanks));
  return curl_easy_strerror(code);
}

// "Get \"https://host/path\": ", the beginning of the error texts.
std::string ErrorPrefix(std::string_view method, std::string_view url) {
  return OperationWord(method) + " \"" + std::string(url) + "\": ";
}

bool HttpsOnlyRedirects(const HttpOptions& opt, const HttpRequest& request) {
  return opt.https_only || opt.https_only_redirects || request.https_only_redirects;
}

Transfer StartTransfer(const HttpOptions& opt, const HttpRequest& request, const BodySink& sink,
                       HandshakeWatch& handshake) {
  Transfer transfer;
  transfer.sink = &sink;
  transfer.secret = request.secret;
  transfer.body_limit = opt.body_limit;
  transfer.started = std::chrono::steady_clock::now();
  transfer.attempt_limit =
      ScaledLimit(request.attempt_limit.value_or(opt.attempt_limit), kLeastScaledAttemptLimit);
  transfer.header_limit =
      ScaledLimit(request.header_limit.value_or(opt.header_limit), kLeastScaledHeaderLimit);
  transfer.follows_redirects = opt.max_requests > 0;
  transfer.handshake = &handshake;
  transfer.handshake_limit = opt.handshake_limit;
  return transfer;
}

// The request's headers as given, then empty ones that keep libcurl from sending its own.
Slist HeaderList(const HttpHeaders& request_headers, bool close_connection) {
  Slist headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request_headers) {
    if (EqualsIgnoringAsciiCase(name, "Content-Type")) has_content_type = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own defaults that the program does not send.
  Append(headers, "Accept:");
  Append(headers, "Expect:");
  if (!has_content_type) Append(headers, "Content-Type:");
  if (close_connection) Append(headers, "Connection: close");
  return headers;
}

// Where to connect and how: URL, schemes, trusted roots, HTTP version, time limits, redirects,
// connection reuse, User-Agent.
void SetConnectionOptions(CURL* curl, const HttpOptions& opt, const HttpRequest& request,
                          const std::string& ca_bundle) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, opt.https_only ? "https" : "http,https");
  if (!ca_bundle.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());
    // An https proxy is verified against the same roots: libcurl's own default for it is a
    // path fixed when libcurl was built (none at all in the release file).
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, ca_bundle.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(
      curl, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit).count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  const auto stall_seconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(ScaledLimit(kStallLimit, kLeastScaledStallLimit))
          .count());
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  if (opt.max_requests > 0) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(opt.max_requests - 1));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     HttpsOnlyRedirects(opt, request) ? "https" : "http,https");
  }
  if (opt.close_connection) {
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (opt.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, opt.user_agent->c_str());
  // A resumed TLS session skips the verification, and with it the pins.
  if (!opt.pinned_keys.empty()) curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
}

// The order of these options matters to libcurl: setting a body changes the method that the
// options before it chose.
void SetMethodAndBody(CURL* curl, const HttpRequest& request) {
  const bool head = request.method == "HEAD";
  // The client announces gzip and decodes it itself; HEAD has no body to decode.
  if (!head) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (head) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" && request.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }
}

// `handshake` is the session's own, which each new TLS context keeps a reference to.
void SetCallbacks(CURL* curl, Transfer& transfer, const SharedWatch& handshake) {
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // A proxy's answer to CONNECT is no answer to the request: its blank line would count as the
  // end of the final headers, and a tunnelled status line that never ends would then be held
  // only to the stall limit.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnTlsContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &handshake);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

// The status of the answer a failure cut short; 0 before any. libcurl clears it when a
// redirect's request starts, so it is asked only once a status line arrived.
long AnsweredStatus(CURL* curl, const Transfer& transfer) {
  long status = 0;
  if (transfer.head_seen) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The URL of the request that failed, a redirect target included: as an error text may quote
// it, since after a redirect the peer chose it.
std::string FailedUrl(CURL* curl, const HttpRequest& request) {
  if (char* effective = nullptr; curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
                                 effective != nullptr && *effective != '\0') {
    return QuotedPeerText(effective, request.secret, kMaxShortPeerText);
  }
  return request.url;
}

// A limit of this client's own ended the exchange: the body's size, the handshake's, the
// headers' or the attempt's time. `prefix` names the failed URL.
std::optional<HttpFailure> LimitFailure(CURL* curl, const Transfer& transfer, size_t body_limit,
                                        const std::string& prefix) {
  if (transfer.too_large) {
    return HttpFailure{
        HttpFailure::Kind::kTooLarge,
        Error(prefix + "answer larger than " + SizeInBinaryUnits(body_limit) + ", not read further"),
        transfer.response.status};
  }
  if (transfer.handshake_timed_out) {
    return HttpFailure{HttpFailure::Kind::kTransport, Error(prefix + "net/http: TLS handshake timeout")};
  }
  if (transfer.header_timed_out) {
    // Headers never completed: there is no answer whose status would mean anything.
    return HttpFailure{HttpFailure::Kind::kTransport,
                       Error(prefix + "no complete headers within " + FormatDuration(transfer.header_limit))};
  }
  if (transfer.attempt_timed_out) {
    return HttpFailure{HttpFailure::Kind::kTransport,
                       Error(prefix + "no complete answer within " + FormatDuration(transfer.attempt_limit)),
                       AnsweredStatus(curl, transfer)};
  }
  return std::nullopt;
}

// The request cannot be made as given: a malformed URL, or a scheme refused (for the request
// or for a redirect). Errors name the requested URL.
std::optional<HttpFailure> Refusal(CURL* curl, CURLcode code, const char* error_buffer,
                                   const HttpOptions& opt, const HttpRequest& request,
                                   const Transfer& transfer, const std::string& failed_url) {
  if (code != CURLE_URL_MALFORMAT && code != CURLE_UNSUPPORTED_PROTOCOL) return std::nullopt;
  const std::string prefix = ErrorPrefix(request.method, request.url);
  const auto rejected = [&](const std::string& cause) {
    return HttpFailure{HttpFailure::Kind::kRejected, Error(prefix + cause)};
  };
  if (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.head_seen && transfer.response.status / 100 == 3) {
    // A redirect that changes the scheme names it in full: its Location is the refused URL.
    std::string target =
        QuotedPeerText(transfer.response.Header("Location"), request.secret, kMaxShortPeerText);
    if (target.empty()) target = failed_url;
    return rejected(
        "redirect to \"" + target + "\" refused: " +
        (HttpsOnlyRedirects(opt, request) ? "only https is allowed" : "only http and https are allowed"));
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL && opt.https_only && !IsHttpsUrl(request.url)) {
    return rejected("only https is allowed");
  }
  return rejected(DescribeFailure(curl, code, error_buffer, 0, transfer.last_peer));
}

// The codes of the standard reason phrases, in ascending order for a binary search.
struct ReasonPhrase {
  long status;
  std::string_view phrase;
};
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
static_assert(std::ranges::is_sorted(kReasonPhrases, {}, &ReasonPhrase::status));

}  // namespace

std::string CaBundlePath(std::string_view root) {
  for (std::string_view path : kCaBundlePaths) {
    std::string candidate = std::string(root) + std::string(path);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "";
}

std::string_view StandardReasonPhrase(long status) {
  const auto* found = std::ranges::lower_bound(kReasonPhrases, status, {}, &ReasonPhrase::status);
  return found != std::ranges::end(kReasonPhrases) && found->status == status ? found->phrase : "";
}

std::string OperationWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 1; i < word.size(); ++i) word[i] = std::tolower(static_cast<unsigned char>(word[i]));
  return word;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringAsciiCase(key, name)) return value;
  }
  return "";
}

std::optional<int64_t> HttpResponse::ContentLength() const {
  const std::string text = Header("Content-Length");
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) {
    return std::nullopt;
  }
  return std::stoll(text);
}

struct HttpSession::Impl {
  HttpOptions options;
  CURL* curl = nullptr;
  // Shared with the TLS contexts of the connections this session opens (see HandshakeWatch).
  SharedWatch handshake = std::make_shared<HandshakeWatch>();
  // A libcurl built for many distributions knows no bundle path that fits them all.
  std::string ca_bundle = CaBundlePath();

  void Configure(const HttpRequest& request, Transfer& transfer, char* error_buffer, const Slist& headers);
  HttpFailure ClassifyFailure(CURLcode code, const char* error_buffer, const HttpRequest& request,
                              const Transfer& transfer) const;
};

void HttpSession::Impl::Configure(const HttpRequest& request, Transfer& transfer, char* error_buffer,
                                  const Slist& headers) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  SetConnectionOptions(curl, options, request, ca_bundle);
  SetMethodAndBody(curl, request);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  SetCallbacks(curl, transfer, handshake);
}

// The first that applies: the sink's own error, a chain without a pinned key, a limit of this
// client, a request that cannot be made, else a failed exchange (worth another attempt).
HttpFailure HttpSession::Impl::ClassifyFailure(CURLcode code, const char* error_buffer,
                                               const HttpRequest& request, const Transfer& transfer) const {
  if (transfer.sink_error) {
    return HttpFailure{HttpFailure::Kind::kSink, *transfer.sink_error, transfer.response.status};
  }
  const std::string failed_url = FailedUrl(curl, request);
  const std::string prefix = ErrorPrefix(request.method, failed_url);
  if (handshake->pin_refusal)
    return HttpFailure{HttpFailure::Kind::kPinned, Error(prefix + *handshake->pin_refusal)};
  if (auto limit = LimitFailure(curl, transfer, options.body_limit, prefix)) return *limit;
  if (auto refusal = Refusal(curl, code, error_buffer, options, request, transfer, failed_url)) {
    return *refusal;
  }
  return HttpFailure{
      HttpFailure::Kind::kTransport,
      Error(prefix + DescribeFailure(curl, code, error_buffer, options.max_requests, transfer.last_peer)),
      AnsweredStatus(curl, transfer)};
}

HttpSession::HttpSession(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInitOnce();
  impl_->options = std::move(options);
  impl_->handshake->pins = impl_->options.pinned_keys;
  impl_->curl = curl_easy_init();
}

HttpSession::~HttpSession() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

HttpResult<HttpResponse> HttpSession::Perform(const HttpRequest& request, const BodySink& sink) {
  CURL* curl = impl_->curl;
  if (curl == nullptr) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::kRejected,
                                       Error(ErrorPrefix(request.method, request.url) + "out of memory")});
  }
  // Reset keeps the cookie store of the session; every other option is set afresh.
  curl_easy_reset(curl);
  char error_buffer[CURL_ERROR_SIZE] = {};
  // A handshake left unfinished by an earlier transfer died with its connection.
  impl_->handshake->started.reset();
  impl_->handshake->pin_refusal.reset();
  Transfer transfer = StartTransfer(impl_->options, request, sink, *impl_->handshake);
  const Slist headers = HeaderList(request.headers, impl_->options.close_connection);
  impl_->Configure(request, transfer, error_buffer, headers);

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    HttpFailure failure = impl_->ClassifyFailure(code, error_buffer, request, transfer);
    // libcurl's own cause may name a host or URL of a redirect too; a sink's error is the
    // caller's own text.
    if (failure.kind != HttpFailure::Kind::kSink && !request.secret.empty()) {
      failure.error = Error(RedactSecret(failure.error.Text(), request.secret));
    }
    return std::unexpected(std::move(failure));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  if (transfer.response.reason.empty()) transfer.response.reason = std::string(StandardReasonPhrase(status));
  transfer.response.pin = AnswerPin(*impl_->handshake);
  return std::move(transfer.response);
}

std::vector<std::string> PinList(std::string_view list) {
  std::vector<std::string> pins;
  while (!list.empty()) {
    const size_t end = list.find(';');
    const std::string_view pin = Trim(list.substr(0, end), kBlanks);
    if (!pin.empty()) pins.emplace_back(pin);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return pins;
}

bool IsHttpsUrl(std::string_view url) { return StartsWithIgnoringAsciiCase(url, "https://"); }

}  // namespace orvex
