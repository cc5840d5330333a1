// The transport against the stand-in backend over real TLS, inside the test sandbox.
#include "libs/common/http_transport.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/standins/standin_process.h"

namespace orvex {
namespace {

using ::orvex::testing::StandinBackend;
using ::orvex::testing::WriteTempFile;
using ::testing::HasSubstr;

const std::string kApi = "https://api.orvexagent.example";

HttpRequest To(const std::string& path, std::string method = "GET") {
  HttpRequest request;
  request.method = std::move(method);
  request.url = kApi + path;
  return request;
}

// One session serves all the requests in turn, so a failed exchange must also leave it usable for
// the next one.
TEST(HttpTransport, RedirectLimitStreamingAndBrokenBodies) {
  ORVEX_IN_SANDBOX();
  nlohmann::json nine = nlohmann::json::array(), ten = nlohmann::json::array();
  // Nine redirects and the final 200 make ten requests, which is still allowed; in the other list
  // the tenth redirect is the one that trips the limit.
  for (int i = 0; i < 9; ++i) nine.push_back({{"status", 302}, {"location", "/nine"}});
  for (int i = 0; i < 10; ++i) ten.push_back({{"status", 301}, {"location", "/ten"}});
  nine.push_back({{"status", 200}, {"body", "landed"}});
  // Each path maps to a list of answers, and the extra braces keep a single answer a one-element
  // list.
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
  // The sink takes the body piece by piece, so the returned response keeps an empty body. It
  // counts decoded bytes, and more than one call shows that the body is not held back until
  // complete.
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

  // A HEAD answer announces the length of "12345" but carries no body.
  auto head = session.Perform(To("/head", "HEAD"));
  ASSERT_TRUE(head) << head.error().error.Text();
  EXPECT_EQ(head->ContentLength(), 5);
  EXPECT_EQ(head->body, "");

  const struct {
    std::string path;
    HttpFailure::Kind kind;
    std::string error;
    // The status survives the failure because the header arrived before the body broke.
    // DownloadFile relies on this: a transport failure with a 2xx status ends the download instead
    // of being tried again.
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
    // Only the sink row passes a sink; the others get an empty one. The sink's own error must come
    // back without the "Get ..." prefix, while for the transport rows only that prefix is
    // compared, leaving the detail after it open.
    auto failed = session.Perform(To(c.path), c.kind == HttpFailure::Kind::kSink ? failing_sink : nullptr);
    ASSERT_FALSE(failed) << c.path;
    EXPECT_EQ(failed.error().kind, c.kind) << c.path;
    EXPECT_THAT(failed.error().error.Text(), ::testing::StartsWith(c.error)) << c.path;
    EXPECT_EQ(failed.error().status, c.status) << c.path;
  }
}

// A server that accepts connections (the kernel completes them) and never says a word.
int SilentServer(const char* address) {
  // Nothing calls accept: the kernel completes the TCP connection from the listen queue, so a
  // client connects and then waits for a TLS reply that never comes. The caller owns the returned
  // descriptor, and -1 means that bind or listen failed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // An https URL without a port goes to 443, so the listener has to sit there.
  in.sin_port = htons(443);
  ::inet_pton(AF_INET, address, &in.sin_addr);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

TEST(HttpTransport, AHandshakeThatNeverEndsFailsAtItsLimit) {
  ORVEX_IN_SANDBOX();
  // The test needs the host name in the request below to resolve to this address, otherwise the
  // silent listener is never reached.
  const int server = SilentServer("127.0.0.5");
  ASSERT_GE(server, 0);
  HttpOptions options;
  // Far below the connection limit, so the handshake limit fires first and the test ends quickly.
  options.handshake_limit = std::chrono::milliseconds(1500);
  HttpSession session(options);
  // The method stays at its default, which the expected text shows as "Get".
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

}  // namespace
}  // namespace orvex
