#include "libs/report/dsn.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

struct ValidCase {
  const char* dsn;
  const char* envelope_url;
  const char* public_key;
  const char* secret_key;
};

TEST(ParseDsn, AcceptsTheFormsATrackerHandsOut) {
  const ValidCase cases[] = {
      {"https://5c1d0e4b@errors.orvexagent.example/42", "https://errors.orvexagent.example/api/42/envelope/",
       "5c1d0e4b", ""},
      {"http://key@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/", "key", ""},
      {"https://key@host.example/sentry/1", "https://host.example/sentry/api/1/envelope/", "key", ""},
      {"https://key@host.example:8443/a/b/123", "https://host.example:8443/a/b/api/123/envelope/", "key", ""},
      {"https://key:secret@host.example/5", "https://host.example/api/5/envelope/", "key", "secret"},
      {"HTTPS://key@[::1]:9000/3", "https://[::1]:9000/api/3/envelope/", "key", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn.has_value()) << dsn.error().Text();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.envelope_url);
    EXPECT_EQ(dsn->public_key, c.public_key);
    EXPECT_EQ(dsn->secret_key, c.secret_key);
  }
}

TEST(ParseDsn, RejectsMalformedDsnsWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid DSN: empty"},
      {"errors.example/42", "invalid DSN: missing scheme"},
      {"ftp://key@host/42", "invalid DSN: scheme \"ftp\" is not http or https"},
      {"https://host.example/42", "invalid DSN: missing public key"},
      {"https://@host.example/42", "invalid DSN: missing public key"},
      {"https://:secret@host.example/42", "invalid DSN: missing public key"},
      {"https://key@/42", "invalid DSN: missing host"},
      {"https://key@host.example:/42", "invalid DSN: empty port"},
      {"https://key@host.example:http/42", "invalid DSN: bad port \"http\""},
      {"https://key@host.example:65536/42", "invalid DSN: bad port \"65536\""},
      {"https://key@host.example:0/42", "invalid DSN: bad port \"0\""},
      {"https://key@[::1/42", "invalid DSN: unclosed \"[\" in the host"},
      {"https://key@host.example", "invalid DSN: missing project"},
      {"https://key@host.example/", "invalid DSN: missing project"},
      {"https://key@host.example/42/", "invalid DSN: missing project"},
      {"https://key@host.example/project", "invalid DSN: project \"project\" is not a number"},
      {"https://key@host.example//42", "invalid DSN: empty path segment"},
      {"https://key@host.example/42?x=1", "invalid DSN: query or fragment not allowed"},
      {"https://key@host.example/42 ", "invalid DSN: white space or control character"},
      {"https://k@y@host.example/42", "invalid DSN: \"@\" in the public key"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto dsn = ParseDsn(text);
    ASSERT_FALSE(dsn.has_value());
    EXPECT_EQ(dsn.error().Text(), error);
  }
}

}  // namespace
}  // namespace orvex
