// The transport against the stand-in backend over real TLS, inside the test sandbox.
#include "libs/common/http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvex
