// The transport against the stand-in backend over real TLS, inside the test sandbox.
#include "libs/net/http_transport.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "libs/base/quoted_text.h"
#include "tests/standins/standin_process.h"

namespace orvex {
namespace {

using ::orvex::testing::StandinBackend;
using ::orvex::testing::WriteTempFile;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kApi = "https://api.orvexagent.example";

// The least a case gives a limit that real work must beat (a TLS handshake, the answer before
// a redirect, headers sent at once): under the sanitizers on a loaded machine such work took
// longer than 500 ms. Limits that only a peer that never finishes reaches stay short.
constexpr auto kBeatenByRealWork = 3s;

HttpRequest To(const std::string& path, std::string method = "GET") {
  HttpRequest request;
  request.method = std::move(method);
  request.url = kApi + path;
  return request;
}

TEST(HttpTransport, RedirectLimitStreamingAndBrokenBodies) {
  ORVEX_IN_SANDBOX();
  nlohmann::json nine = nlohmann::json::array(), ten = nlohmann::json::array();
  for (int i = 0; i < 9; ++i) nine.push_back({{"status", 302}, {"location", "/nine"}});
  for (int i = 0; i < 10; ++i) ten.push_back({{"status", 301}, {"location", "/ten"}});
  nine.push_back({{"status", 200}, {"body", "landed"}});
  const nlohmann::json behaviour = {
      {"/nine", nine},
      {"/ten", ten},
      {"/stream", {{{"status", 201}, {"body", std::string(100000, 'x')}, {"gzip", true}}}},
      {"/head", {{{"status", 200}, {"body", "12345"}}}},
      {"/corrupt", {{{"status", 200}, {"body", std::string(1000, 'y')}, {"corrupt_gzip", true}}}},
      {"/truncated", {{{"status", 200}, {"body", "short"}, {"truncate", true}}}},
      {"/sink-fails", {{{"status", 200}, {"body", "data"}}}},
  };
  StandinBackend backend({"--behaviour", WriteTempFile("transport.json", behaviour.dump())});
  HttpSession session;

  auto nine_hops = session.Perform(To("/nine"));
  ASSERT_TRUE(nine_hops) << nine_hops.error().error.Text();
  EXPECT_EQ(nine_hops->body, "landed");
  auto ten_hops = session.Perform(To("/ten"));
  ASSERT_FALSE(ten_hops);
  EXPECT_EQ(ten_hops.error().error.Text(),
            "Get \"https://api.orvexagent.example/ten\": stopped after 10 redirects");

  size_t streamed = 0, chunks = 0;
  long seen_status = 0;
  auto stream = session.Perform(To("/stream"), [&](const HttpResponse& head, std::string_view chunk) {
    seen_status = head.status;
    streamed += chunk.size();
    ++chunks;
    return Status{};
  });
  ASSERT_TRUE(stream) << stream.error().error.Text();
  EXPECT_EQ(stream->StatusText(), "201 Created");
  EXPECT_EQ(seen_status, 201);
  EXPECT_EQ(streamed, 100000u) << "gzip decoded";
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(stream->body.empty());

  auto head = session.Perform(To("/head", "HEAD"));
  ASSERT_TRUE(head) << head.error().error.Text();
  EXPECT_EQ(head->ContentLength(), 5);
  EXPECT_EQ(head->body, "");

  const struct {
    std::string path;
    HttpFailure::Kind kind;
    std::string error;
    long status;
  } broken[] = {
      {"/corrupt", HttpFailure::Kind::kTransport, "Get \"https://api.orvexagent.example/corrupt\": ", 200},
      {"/truncated", HttpFailure::Kind::kTransport,
       "Get \"https://api.orvexagent.example/truncated\": ", 200},
      {"/sink-fails", HttpFailure::Kind::kSink, "write /x: no space left on device", 200},
  };
  for (const auto& c : broken) {
    const BodySink failing_sink = [](const HttpResponse&, std::string_view) -> Status {
      return Fail("write /x: no space left on device");
    };
    auto failed = session.Perform(To(c.path), c.kind == HttpFailure::Kind::kSink ? failing_sink : nullptr);
    ASSERT_FALSE(failed) << c.path;
    EXPECT_EQ(failed.error().kind, c.kind) << c.path;
    EXPECT_THAT(failed.error().error.Text(), ::testing::StartsWith(c.error)) << c.path;
    EXPECT_EQ(failed.error().status, c.status) << c.path;
  }
}

// A server that accepts connections (the kernel completes them) and never says a word.
int SilentServer(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(443);
  ::inet_pton(AF_INET, address, &in.sin_addr);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

TEST(HttpTransport, AHandshakeThatNeverEndsFailsAtItsLimit) {
  ORVEX_IN_SANDBOX();
  const int server = SilentServer("127.0.0.5");
  ASSERT_GE(server, 0);
  HttpOptions options;
  options.handshake_limit = std::chrono::milliseconds(1500);
  HttpSession session(options);
  HttpRequest request;
  request.url = "https://other.orvexagent.example/x";
  auto silent = session.Perform(request);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, HttpFailure::Kind::kTransport);
  // Not the 30 s connection limit's text: the handshake limit ended it.
  EXPECT_EQ(silent.error().error.Text(),
            "Get \"https://other.orvexagent.example/x\": net/http: TLS handshake timeout");
  ::close(server);
}

// Code and reports never travel in the clear: an https-only session refuses an http URL, and
// it and a session refusing http redirects stop at a redirect to http, naming its target.
TEST(HttpTransport, HttpsOnlyRefusesPlainHttpAndRedirectsToIt) {
  ORVEX_IN_SANDBOX();
  const nlohmann::json redirect = {{"status", 302},
                                   {"location", "http://api.orvexagent.example:8080/landed"}};
  const nlohmann::json behaviour = {
      {"/to-http", nlohmann::json::array({redirect, redirect})},
  };
  StandinBackend api({"--behaviour", WriteTempFile("to-http.json", behaviour.dump())});
  StandinBackend plain({"--plain", "--port", "8080"}, "plain");
  const std::string refused =
      "Get \"https://api.orvexagent.example/to-http\": redirect to "
      "\"http://api.orvexagent.example:8080/landed\" refused: only https is allowed";
  struct Case {
    const char* name;
    bool https_only;  // else https redirects only
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"https only, http URL", true, "http://api.orvexagent.example:8080/x",
       "Get \"http://api.orvexagent.example:8080/x\": only https is allowed"},
      {"https only, redirect to http", true, kApi + "/to-http", refused},
      {"https redirects only", false, kApi + "/to-http", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOptions options;
    options.https_only = c.https_only;
    options.https_only_redirects = !c.https_only;
    HttpSession session(options);
    HttpRequest request;
    request.url = c.url;
    auto answer = session.Perform(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpFailure::Kind::kRejected);
    EXPECT_EQ(answer.error().error.Text(), c.error);
  }
  EXPECT_TRUE(plain.Requests().empty());
}

// A redirect's URL is the peer's choice: an error text quoting it (the refused target, the URL
// that failed after an https redirect) shows the request's secret in no encoding, and at most
// 64 KiB of it.
TEST(HttpTransport, ARedirectsUrlIsQuotedWithoutTheSecretAndInPart) {
  ORVEX_IN_SANDBOX();
  const std::string secret = "Otp-5b1e Kq73";
  const std::string plain_host = "http://api.orvexagent.example:8080";
  const std::string long_path = "/" + std::string(70000, 'p');
  struct Case {
    const char* name;
    std::string location;
    HttpFailure::Kind kind;
    std::string error;  // "[cut]": checked for the cut's mark instead
  };
  const Case cases[] = {
      {"query, as it is", plain_host + "/landed?otp=Otp-5b1e Kq73", HttpFailure::Kind::kRejected,
       "Get \"https://api.orvexagent.example/r0\": redirect to \"" + plain_host +
           "/landed?otp=[redacted]\" refused: only https is allowed"},
      {"path segment, percent-encoded", plain_host + "/a/%4Ftp%2d5b1e%20Kq73/b", HttpFailure::Kind::kRejected,
       "Get \"https://api.orvexagent.example/r1\": redirect to \"" + plain_host +
           "/a/[redacted]/b\" refused: only https is allowed"},
      {"fragment, '+' for the space", plain_host + "/landed#token=Otp-5b1e+Kq73",
       HttpFailure::Kind::kRejected,
       "Get \"https://api.orvexagent.example/r2\": redirect to \"" + plain_host +
           "/landed#token=[redacted]\" refused: only https is allowed"},
      {"https redirect that then fails", "https://other.orvexagent.example/landed?token=Otp-5b1e%20Kq73",
       HttpFailure::Kind::kTransport, "Get \"https://other.orvexagent.example/landed?token=[redacted]\": "},
      {"a URL of 70 KB, quoted in its first bytes only", plain_host + long_path, HttpFailure::Kind::kRejected,
       "[cut]"},
  };
  nlohmann::json behaviour = nlohmann::json::object();
  for (size_t i = 0; i < std::size(cases); ++i) {
    behaviour["/r" + std::to_string(i)] = {{{"status", 302}, {"location", cases[i].location}}};
  }
  StandinBackend api({"--behaviour", WriteTempFile("redirect-secrets.json", behaviour.dump())});
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    HttpOptions options;
    options.https_only_redirects = true;
    HttpSession session(options);
    HttpRequest request = To("/r" + std::to_string(i));
    request.secret = secret;
    auto answer = session.Perform(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    const std::string& text = answer.error().error.Text();
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Kq73")));
    if (c.error == "[cut]") {
      EXPECT_LT(text.size(), kMaxShortPeerText + 200);
      EXPECT_THAT(text,
                  HasSubstr(" [cut after " + std::to_string(kMaxShortPeerText) + " of " +
                            std::to_string(c.location.size()) + " bytes]\" refused: only https is allowed"));
    } else if (c.kind == HttpFailure::Kind::kTransport) {
      EXPECT_THAT(text, ::testing::StartsWith(c.error));
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
}

// A byte now and then defeats the stall limit; the overall limit of an exchange ends it. The
// headers come at once and must beat the limit: the answer's status is kept.
TEST(HttpTransport, AnAnswerThatTricklesEndsAtTheOverallLimit) {
  ORVEX_IN_SANDBOX();
  const nlohmann::json trickle = {{"status", 200}, {"body", std::string(100, 'x')}, {"trickle", 0.2}};
  const nlohmann::json behaviour = {
      {"/trickle", nlohmann::json::array({trickle, trickle})},
  };
  StandinBackend backend({"--behaviour", WriteTempFile("trickle.json", behaviour.dump())});
  HttpOptions options;
  options.attempt_limit = kBeatenByRealWork + 1s;
  HttpSession session(options);
  auto session_limit = session.Perform(To("/trickle"));
  HttpRequest request = To("/trickle");
  request.attempt_limit = kBeatenByRealWork;
  auto request_limit = session.Perform(request);
  for (const auto& [answer, limit] : {std::pair{&session_limit, "4s"}, std::pair{&request_limit, "3s"}}) {
    SCOPED_TRACE(limit);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, HttpFailure::Kind::kTransport);
    EXPECT_EQ(
        answer->error().error.Text(),
        "Get \"https://api.orvexagent.example/trickle\": no complete answer within " + std::string(limit));
    EXPECT_EQ(answer->error().status, 200);
  }
}

// Headers that come a byte at a time end at the header limit, counted from the start of the
// exchange whatever answers came before (a redirect here); the limit is the session's or the
// request's. A status line that never ends is held to it as well. Headers sent at once leave
// the body its whole attempt limit, however slow.
TEST(HttpTransport, HeadersThatTrickleEndAtTheHeaderLimitABodyThatTricklesDoesNot) {
  ORVEX_IN_SANDBOX();
  const nlohmann::json trickle_headers = {{"status", 200}, {"trickle_headers", 0.05}};
  const nlohmann::json behaviour = {
      {"/headers", nlohmann::json::array({trickle_headers, trickle_headers, trickle_headers})},
      {"/status", nlohmann::json::array({{{"status", 200}, {"trickle_status", 0.05}}})},
      {"/away", nlohmann::json::array({{{"status", 302}, {"location", "/headers"}}})},
      {"/body",
       nlohmann::json::array({{{"status", 200}, {"body", std::string(70, 'x')}, {"trickle", 0.05}}})},
  };
  StandinBackend backend({"--behaviour", WriteTempFile("trickle_headers.json", behaviour.dump())});
  HttpOptions options;
  options.header_limit = 1s;
  HttpSession session(options);
  const struct {
    std::string path;
    std::string method;
    std::optional<std::chrono::milliseconds> request_limit;
    std::string error;
  } cases[] = {
      {"/headers", "GET", std::nullopt,
       "Get \"https://api.orvexagent.example/headers\": no complete headers within 1s"},
      {"/headers", "HEAD", 500ms,
       "Head \"https://api.orvexagent.example/headers\": no complete headers within 500ms"},
      {"/status", "GET", 500ms,
       "Get \"https://api.orvexagent.example/status\": no complete headers within 500ms"},
      // The redirect must come before the limit: it names the URL that failed.
      {"/away", "GET", kBeatenByRealWork,
       "Get \"https://api.orvexagent.example/headers\": no complete headers within 3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest request = To(c.path, c.method);
    request.header_limit = c.request_limit;
    auto answer = session.Perform(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpFailure::Kind::kTransport);
    EXPECT_EQ(answer.error().error.Text(), c.error);
    // No answer arrived: the status line alone is not one.
    EXPECT_EQ(answer.error().status, 0);
  }

  // 70 body bytes 50 ms apart: 3.5 s, past the header limit that the headers beat.
  HttpRequest slow_body = To("/body");
  slow_body.header_limit = kBeatenByRealWork;
  auto answer = session.Perform(slow_body);
  ASSERT_TRUE(answer) << answer.error().error.Text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, std::string(70, 'x'));
}

// tests/standins/https_proxy.py at 127.0.0.2, named in HTTPS_PROXY: an https proxy on port
// 3128 (verified as api.orvexagent.example), or a plain http one on 3129. Stopped, and the
// variable unset, when dropped.
class StandinProxy {
 public:
  explicit StandinProxy(bool tls) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(ORVEX_SOURCE_DIR) + "/tests/standins/https_proxy.py",
                                     "--listen",
                                     tls ? "127.0.0.2:3128" : "127.0.0.2:3129",
                                     "--log",
                                     log_};
    if (tls) {
      argv.insert(argv.end(),
                  {"--tls", orvex::testing::SandboxPki("api.pem"), orvex::testing::SandboxPki("api.key")});
    }
    ::unlink(log_.c_str());
    process_ = std::make_unique<orvex::testing::Background>(argv);
    EXPECT_TRUE(orvex::testing::WaitForListener("127.0.0.2", tls ? 3128 : 3129)) << "the proxy did not start";
    ::setenv("HTTPS_PROXY", tls ? "https://api.orvexagent.example:3128" : "http://127.0.0.2:3129", 1);
  }
  ~StandinProxy() { ::unsetenv("HTTPS_PROXY"); }
  StandinProxy(const StandinProxy&) = delete;
  StandinProxy& operator=(const StandinProxy&) = delete;

  // The targets of the tunnels opened so far ("host:port").
  std::vector<std::string> Tunnels() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line)["path"]);
    return out;
  }

 private:
  std::string log_ = "/tmp/proxy.jsonl";
  std::unique_ptr<orvex::testing::Background> process_;
};

// Behind a proxy, the proxy's answer to CONNECT is not the answer: the tunnelled status line and
// headers are held to the header limit as they are without one, and a failure in the tunnel
// carries no status.
TEST(HttpTransport, BehindAProxyTheTunnelledAnswerIsHeldToTheHeaderLimit) {
  ORVEX_IN_SANDBOX();
  // Each answer twice: once through each proxy.
  const nlohmann::json trickle_status = {{"status", 200}, {"trickle_status", 0.05}};
  const nlohmann::json trickle_headers = {{"status", 200}, {"trickle_headers", 0.05}};
  const nlohmann::json behaviour = {
      {"/status", nlohmann::json::array({trickle_status, trickle_status})},
      {"/headers", nlohmann::json::array({trickle_headers, trickle_headers})},
      {"/reset", nlohmann::json::array({"close", "close"})},
  };
  StandinBackend backend({"--behaviour", WriteTempFile("proxied.json", behaviour.dump())});
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https proxy" : "http proxy");
    StandinProxy proxy(tls);
    HttpOptions options;
    // The tunnel is made within the limit (real work), and is checked below.
    options.header_limit = kBeatenByRealWork;
    // Without the header limit only the stall limit's two minutes would end them.
    options.attempt_limit = 10s;
    const struct {
      std::string path;
      std::string cause;
    } cases[] = {
        {"/status", "no complete headers within 3s"},
        {"/headers", "no complete headers within 3s"},
        {"/reset", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      HttpSession session(options);
      auto answer = session.Perform(To(c.path));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, HttpFailure::Kind::kTransport);
      EXPECT_THAT(answer.error().error.Text(),
                  ::testing::StartsWith("Get \"https://api.orvexagent.example" + c.path + "\": " + c.cause));
      EXPECT_EQ(answer.error().status, 0) << "the proxy's 200 is no answer";
    }
    EXPECT_EQ(proxy.Tunnels(), std::vector<std::string>(std::size(cases), "api.orvexagent.example:443"));
  }
}

// tests/standins/renegotiating_server.cpp on 127.0.0.5:443 (other.orvexagent.example), stopped
// when dropped.
class RenegotiatingServer {
 public:
  explicit RenegotiatingServer(bool stall) {
    std::vector<std::string> args = {
        std::string(ORVEX_BINARY_DIR) + "/tests/standins/orvex-renegotiating-server",
        "--listen",
        "127.0.0.5:443",
        "--cert",
        orvex::testing::SandboxPki("wrong-host.pem"),
        "--key",
        orvex::testing::SandboxPki("wrong-host.key"),
        "--log",
        log_};
    if (stall) args.push_back("--stall-renegotiation");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::unlink(log_.c_str());
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 600 && !Listening(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Listening()) << "the renegotiating server did not start";
  }
  ~RenegotiatingServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RenegotiatingServer(const RenegotiatingServer&) = delete;
  RenegotiatingServer& operator=(const RenegotiatingServer&) = delete;

  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  static bool Listening() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(443);
    ::inet_pton(AF_INET, "127.0.0.5", &in.sin_addr);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    ::close(fd);
    return up;
  }

  std::string log_ = "/tmp/renegotiating.jsonl";
  pid_t pid_ = -1;
};

HttpRequest ToOther(const std::string& path) {
  HttpRequest request;
  request.url = "https://other.orvexagent.example" + path;
  return request;
}

// The first request runs a few frames deeper than the second, so that its transfer's stack
// memory is not simply reused by the next one.
[[gnu::noinline]] HttpResult<HttpResponse> PerformDeeper(HttpSession& session, const HttpRequest& request,
                                                         int depth) {
  char frame[256] = {};
  asm volatile("" : : "r"(frame) : "memory");  // the frame stays as large as it is
  if (depth > 0) return PerformDeeper(session, request, depth - 1);
  return session.Perform(request);
}

// A connection kept for a later request outlives the transfer that opened it; a TLS 1.2
// renegotiation on it is watched by the transfer running then: it completes, and one that
// stalls ends at the handshake limit (under the sanitizers, nothing touches the gone transfer).
TEST(HttpTransport, ARenegotiationOnAKeptConnectionIsWatchedByTheTransferRunningThen) {
  ORVEX_IN_SANDBOX();
  {
    SCOPED_TRACE("completes");
    RenegotiatingServer server(/*stall=*/false);
    HttpSession session;
    auto first = PerformDeeper(session, ToOther("/first"), 8);
    ASSERT_TRUE(first) << first.error().error.Text();
    auto second = session.Perform(ToOther("/second"));
    ASSERT_TRUE(second) << second.error().error.Text();
    EXPECT_EQ(second->body, "not found\n");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["connection"], requests[1]["connection"]) << "the connection was kept";
    EXPECT_EQ(requests[1]["renegotiated"], true);
  }
  {
    SCOPED_TRACE("stalls");
    RenegotiatingServer server(/*stall=*/true);
    HttpOptions options;
    // The first request's handshake is real work that the limit must let through.
    options.handshake_limit = kBeatenByRealWork;
    options.attempt_limit = 30s;  // the old fault showed as this limit, not the handshake's
    HttpSession session(options);
    auto first = PerformDeeper(session, ToOther("/first"), 8);
    ASSERT_TRUE(first) << first.error().error.Text();
    auto second = session.Perform(ToOther("/second"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, HttpFailure::Kind::kTransport);
    EXPECT_EQ(second.error().error.Text(),
              "Get \"https://other.orvexagent.example/second\": net/http: TLS handshake timeout");
  }
}

}  // namespace
}  // namespace orvex
