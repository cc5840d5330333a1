#include "handlers/diagnostics/bundle_texts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "environments/settings.h"

namespace orvex {
namespace {

// Credentials never reach the bundle, however the URL is written: a password holding '@',
// '/' or '#', percent-encoding, no scheme, a token as the user, several items in one value.
TEST(MaskUrlCredentials, MasksEveryFormOfCredentials) {
  struct Case {
    std::string value, masked;
  } cases[] = {
      {"http://alice:s3cret@proxy.example:3128", "http://***:***@proxy.example:3128"},
      {"http://alice:s3cret@proxy.example:3128/", "http://***:***@proxy.example:3128/"},
      {"https://tok3n@proxy.example", "https://***@proxy.example"},
      {"socks5h://u:p@10.0.0.1:1080", "socks5h://***:***@10.0.0.1:1080"},
      {"alice:s3cret@proxy.example:3128", "***:***@proxy.example:3128"},
      {"http://alice:p@ss@proxy.example", "http://***:***@proxy.example"},
      {"http://alice:pa/ss#x@proxy.example", "http://***:***@proxy.example"},
      {"http://alice:p%40ss%3A@proxy.example", "http://***:***@proxy.example"},
      {"http://:s3cret@proxy.example", "http://***:***@proxy.example"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"proxy.example:3128", "proxy.example:3128"},
      {"", ""},
      {"localhost,.corp.example,10.0.0.0/8", "localhost,.corp.example,10.0.0.0/8"},
      {"http://a:b@one.example,http://c:d@two.example",
       "http://***:***@one.example,http://***:***@two.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskUrlCredentials(c.value), c.masked) << c.value;
}

TEST(DsnWithoutKey, TakesOutTheKeyAndItsAt) {
  struct Case {
    std::string dsn, shown;
  } cases[] = {
      {"https://5c1d0e4b7a2f4e8c9b3a6d1f0e2c4b7a@errors.orvexagent.example/42",
       "https://errors.orvexagent.example/42"},
      {"https://public:secret@errors.example/7", "https://errors.example/7"},
      {"https://errors.example/7", "https://errors.example/7"},
  };
  for (const Case& c : cases) EXPECT_EQ(DsnWithoutKey(c.dsn), c.shown) << c.dsn;
}

TEST(ProxyVariablesText, NamesEachVariableSetOrNot) {
  const std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "http://alice:s3cret@proxy.example:3128"},
      {"no_proxy", "localhost,.corp.example"},
      {"ALL_PROXY", "http://proxy.example\n:1"},
  };
  const std::string text = ProxyVariablesText([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(text,
            "HTTPS_PROXY=http://***:***@proxy.example:3128\n"
            "https_proxy is not set\n"
            "HTTP_PROXY is not set\n"
            "http_proxy is not set\n"
            "ALL_PROXY=http://proxy.example\\n:1\n"
            "all_proxy is not set\n"
            "NO_PROXY is not set\n"
            "no_proxy=localhost,.corp.example\n");
}

TEST(BuildSettingsText, HoldsTheVersionAndTheDsnWithoutItsKey) {
  const std::string text = BuildSettingsText();
  EXPECT_NE(text.find("version: " + std::string(settings::kAgentShortSha) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("error report dsn (key left out): " + DsnWithoutKey(settings::kErrorReportDsn) + "\n"),
            std::string::npos)
      << text;
  const std::string_view dsn = settings::kErrorReportDsn;
  const size_t at = dsn.rfind('@');
  ASSERT_NE(at, std::string_view::npos);
  const std::string key(dsn.substr(dsn.find("://") + 3, at - dsn.find("://") - 3));
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(text.find(key), std::string::npos) << text;
}

TEST(HoldsPrivateKey, EitherArmourLineCounts) {
  struct Case {
    std::string content;
    bool key;
  } cases[] = {
      {"-----BEGIN PRIVATE KEY-----\nMIIE...\n-----END PRIVATE KEY-----\n", true},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE...", true},
      {"...cut\n-----END ENCRYPTED PRIVATE KEY-----\n", true},
      {"{\"msg\":\"-----BEGIN PRIVATE KEY-----\\nMIIE\"}", true},
      {"-----BEGIN CERTIFICATE-----\nMIIF...\n-----END CERTIFICATE-----\n", false},
      {"-----BEGIN CERTIFICATE REQUEST-----\n", false},
      {"private key rotation done", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HoldsPrivateKey(c.content), c.key) << c.content;
}

}  // namespace
}  // namespace orvex
