#include "libs/pki/certificate_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "libs/pki/crypto_test_util.h"
#include "libs/pki/pem.h"
#include "libs/tree/tree_test_util.h"

namespace orvex {
namespace {

using ::orvex::testing::RunCommand;
using ::orvex::testing::ScratchDir;
using ::orvex::testing::TempAgentTree;
using ::orvex::testing::WriteFile;

constexpr std::string_view kHexId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Self-signed certificates made with the openssl CLI (EC keys: quick to make).
class CertificateReaderTest : public ::testing::Test {
 protected:
  std::string MakeCertificate(const std::string& subject) {
    std::string name = "cert" + std::to_string(counter++);
    auto out = RunCommand(
        "openssl req -x509 -utf8 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -keyout '" +
        dir.Path() + "/" + name + ".key' -out '" + dir.Path() + "/" + name + ".pem' -subj '" + subject +
        "' 2>&1");
    EXPECT_EQ(out.status, 0) << out.stdout_text;
    return dir.Read(name + ".pem");
  }
  std::string Der(const std::string& pem) {
    dir.Write("in.pem", pem);
    EXPECT_EQ(RunCommand("openssl x509 -in '" + dir.Path() + "/in.pem' -outform DER -out '" + dir.Path() +
                         "/out.der'")
                  .status,
              0);
    return dir.Read("out.der");
  }

 protected:
  ScratchDir dir;
  int counter = 0;
};

std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size()) {
    pem.replace(at, from.size(), to);
  }
  return pem;
}

TEST_F(CertificateReaderTest, CommonNameOfTheFirstCertificate) {
  const std::string machine = MakeCertificate("/O=Orvex/CN=" + std::string(kHexId));
  const std::string ca = MakeCertificate("/O=Orvex/CN=Orvex Test CA");
  const std::string no_name = MakeCertificate("/C=NL/O=Orvex");
  const std::string utf8_name = MakeCertificate("/CN=Z\xc3\xbcrich-\xce\xb1\xce\xb2");
  const std::string two_names = MakeCertificate("/CN=first/O=Orvex/CN=second");
  struct Case {
    const char* name;
    std::string text;
    std::string common_name;
  };
  const Case cases[] = {
      {"certificate and chain, as stored", machine + "\n" + ca, std::string(kHexId)},
      {"text before the block", "Bag Attributes\n    friendlyName: agent\n" + machine, std::string(kHexId)},
      {"chain first: the first block counts", ca + machine, "Orvex Test CA"},
      {"block type not examined", Relabel(machine, "CERTIFICATE", "TRUSTED CERTIFICATE"),
       std::string(kHexId)},
      {"no common name", no_name, ""},
      {"UTF-8 common name", utf8_name, "Z\xc3\xbcrich-\xce\xb1\xce\xb2"},
      {"several common names: the last one", two_names, "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = CommonNameOfFirstCertificate(c.text);
    ASSERT_TRUE(name.has_value()) << name.error().Text();
    EXPECT_EQ(*name, c.common_name);
  }
}

TEST_F(CertificateReaderTest, TextWithoutAUsableCertificateIsAnError) {
  const std::string machine = MakeCertificate("/CN=" + std::string(kHexId));
  const std::string der = Der(machine);
  const std::pair<std::string, std::string> cases[] = {
      {"", "no PEM certificate found"},
      {"{\"certificate\": null}\n", "no PEM certificate found"},
      {machine.substr(0, machine.size() / 2), "no PEM certificate found"},  // truncated: no END line
      {EncodePem("CERTIFICATE", "not DER at all"), "x509: malformed certificate"},
      {EncodePem("CERTIFICATE", der.substr(0, der.size() - 10)), "x509: malformed certificate"},
      {EncodePem("CERTIFICATE", der + "xx"), "x509: trailing data"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto name = CommonNameOfFirstCertificate(text);
    ASSERT_FALSE(name.has_value());
    EXPECT_THAT(name.error().Text(), ::testing::StartsWith(error));
  }
}

TEST_F(CertificateReaderTest, ChainOfCertificatesOnly) {
  const std::string ca = MakeCertificate("/CN=Orvex Test CA");
  const std::string machine = MakeCertificate("/CN=" + std::string(kHexId));
  const std::string key = dir.Read("cert1.key");
  const std::pair<std::string, std::string> cases[] = {
      {ca, ""},
      {machine + ca, ""},
      {"subject=/CN=Orvex Test CA\n" + ca + "\n", ""},
      {"", "no PEM certificate found"},
      {"garbage", "no PEM certificate found"},
      {ca + EncodePem("CERTIFICATE", "junk"), "x509: malformed certificate"},
      {ca + key, "PEM block of type PRIVATE KEY is no certificate"},
      {ca + machine.substr(0, machine.size() / 2), "malformed PEM block"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto checked = CheckCertificateChain(text);
    if (error.empty()) {
      EXPECT_TRUE(checked) << checked.error().Text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().Text(), ::testing::StartsWith(error));
    }
  }
}

TEST_F(CertificateReaderTest, CertificateMatchesOnlyItsOwnKey) {
  const std::string ec = MakeCertificate("/CN=ec");
  const std::string ec_key = dir.Read("cert0.key");
  MakeCertificate("/CN=other");
  const std::string other_ec_key = dir.Read("cert1.key");
  const std::string path = dir.Path();
  ASSERT_EQ(
      RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=rsa -keyout '" + path +
                 "/rsa8.key' -out '" + path + "/rsa.pem' 2>/dev/null && openssl rsa -traditional -in '" +
                 path + "/rsa8.key' -out '" + path + "/rsa.key' 2>/dev/null && openssl pkey -aes256 " +
                 "-passout pass:x -in '" + path + "/rsa8.key' -out '" + path + "/rsa-encrypted.key'")
          .status,
      0);
  const std::string rsa = dir.Read("rsa.pem");
  const std::string rsa_key = dir.Read("rsa.key");  // PKCS#1, as agent.key is stored
  ASSERT_THAT(rsa_key, ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  const struct {
    std::string certificate, key;
    std::optional<bool> matches;  // nullopt: an error
  } cases[] = {
      {ec, ec_key, true},
      {ec + rsa, ec_key, true},
      {ec, other_ec_key, false},
      {rsa, rsa_key, true},
      {rsa, ec_key, false},
      {ec, rsa_key, false},
      {rsa, dir.Read("rsa-encrypted.key"), std::nullopt},
      {rsa, "", std::nullopt},
      {"", rsa_key, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto matches = CertifiesKey(c.certificate, c.key);
    ASSERT_EQ(matches.has_value(), c.matches.has_value()) << c.certificate << c.key;
    if (matches) {
      EXPECT_EQ(*matches, *c.matches) << c.certificate << c.key;
    }
  }
}

// The agent's own files, in a tree of the test's: a missing, empty, good or linked agent.pem,
// and agent.key as the key a certificate must be for.
TEST_F(CertificateReaderTest, ReadsTheAgentCertificateFile) {
  const std::string machine = MakeCertificate("/CN=" + std::string(kHexId));
  const TempAgentTree t;
  const AgentTree& tree = t.Tree();
  const std::string cert_file = tree.CertFile();
  const auto outcome = [&tree] {
    auto name = GetVantiroIDFromCert(tree);
    return name ? "ok:" + *name : "error:" + name.error().Text();
  };
  EXPECT_EQ(outcome(), "error:open " + cert_file + ": no such file or directory");
  std::filesystem::create_directories(tree.EtcDir());
  WriteFile(cert_file, "");
  EXPECT_EQ(outcome(), "error:no PEM certificate found in " + cert_file);
  WriteFile(cert_file, machine + "\n" + machine);
  EXPECT_EQ(outcome(), "ok:" + std::string(kHexId));
  ASSERT_EQ(::rename(cert_file.c_str(), (t.Dir() / "elsewhere.pem").c_str()), 0);
  ASSERT_EQ(::symlink((t.Dir() / "elsewhere.pem").c_str(), cert_file.c_str()), 0);
  EXPECT_EQ(outcome(), "error:refusing " + cert_file + ": it is a symbolic link");
}

TEST_F(CertificateReaderTest, ChecksACertificateAgainstTheAgentKeyFile) {
  const std::string machine = MakeCertificate("/CN=machine");
  const std::string other = MakeCertificate("/CN=other");
  const TempAgentTree t;
  const AgentTree& tree = t.Tree();
  const auto missing = CertifiesAgentKey(tree, machine);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + tree.KeyFile() + ": no such file or directory");
  std::filesystem::create_directories(tree.EtcDir());
  WriteFile(tree.KeyFile(), dir.Read("cert0.key"));
  EXPECT_EQ(CertifiesAgentKey(tree, machine), Result<bool>(true));
  EXPECT_EQ(CertifiesAgentKey(tree, other), Result<bool>(false));
}

// What the health check reports of a certificate: subject and issuer in one line each, and
// its validity as written in it.
TEST_F(CertificateReaderTest, DescribesTheFirstCertificate) {
  const std::string machine = MakeCertificate("/O=Orvex/CN=" + std::string(kHexId));
  const auto facts = DescribeFirstCertificate(machine + MakeCertificate("/CN=second"));
  ASSERT_TRUE(facts) << facts.error().Text();
  EXPECT_EQ(facts->subject, "CN=" + std::string(kHexId) + ",O=Orvex");
  EXPECT_EQ(facts->issuer, facts->subject);
  EXPECT_EQ(facts->not_after - facts->not_before, std::chrono::hours(24));
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(facts->not_before, now);
  EXPECT_GT(facts->not_before, now - std::chrono::minutes(5));
  EXPECT_FALSE(DescribeFirstCertificate("no certificate here"));
}

// A certificate is chained by the stored CA chain when it leads up to any certificate of that
// chain (an intermediate alone is enough); one of another CA, or one whose intermediate is
// missing from the chain, is not. Dates are not judged here.
TEST_F(CertificateReaderTest, ChainedOnlyByItsOwnChain) {
  const std::string d = dir.Path();
  const auto run = [](const std::string& command) {
    const auto out = RunCommand(command + " 2>&1");
    EXPECT_EQ(out.status, 0) << command << "\n" << out.stdout_text;
  };
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const std::string ca_ext = " -addext basicConstraints=critical,CA:TRUE";
  run("openssl req -x509" + ec + ca_ext + " -days 1 -subj /CN=root -keyout " + d + "/root.key -out " + d +
      "/root.pem");
  run("openssl req -x509" + ec + ca_ext + " -days 1 -subj /CN=other -keyout " + d + "/other.key -out " + d +
      "/other.pem");
  run("printf 'basicConstraints=critical,CA:TRUE\\n' > " + d + "/ca.ext");
  run("openssl req -new" + ec + " -subj /CN=intermediate -keyout " + d + "/mid.key -out " + d + "/mid.csr");
  run("openssl x509 -req -in " + d + "/mid.csr -CA " + d + "/root.pem -CAkey " + d +
      "/root.key -CAcreateserial " + "-days 1 -extfile " + d + "/ca.ext -out " + d + "/mid.pem");
  run("openssl req -new" + ec + " -subj /CN=machine -keyout " + d + "/leaf.key -out " + d + "/leaf.csr");
  run("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/mid.pem -CAkey " + d +
      "/mid.key -CAcreateserial " + "-days 1 -out " + d + "/leaf.pem");
  const std::string root = dir.Read("root.pem");
  const std::string mid = dir.Read("mid.pem");
  const std::string leaf = dir.Read("leaf.pem");
  const struct {
    const char* name;
    std::string chain;
    bool chained;
  } cases[] = {
      {"the full chain", mid + root, true},
      {"the intermediate alone", mid, true},
      {"the root without the intermediate", root, false},
      {"another CA", dir.Read("other.pem"), false},
      {"no certificate", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status chained = CheckChainedBy(leaf + "\n" + mid + root, c.chain);
    EXPECT_EQ(chained.has_value(), c.chained) << (chained ? "" : chained.error().Text());
  }
}

// The key's kind and size, and whether a request is for it.
TEST_F(CertificateReaderTest, DescribesKeysAndMatchesRequests) {
  const std::string d = dir.Path();
  ASSERT_EQ(
      RunCommand("openssl genrsa -traditional -out " + d + "/rsa.key 1024 2>/dev/null && " +
                 "openssl req -new -key " + d + "/rsa.key -subj /CN=x -out " + d + "/rsa.csr && " +
                 "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=y -keyout " +
                 d + "/ec.key -out " + d + "/ec.csr 2>/dev/null")
          .status,
      0);
  const auto rsa = DescribePrivateKey(dir.Read("rsa.key"));
  ASSERT_TRUE(rsa) << rsa.error().Text();
  EXPECT_EQ(rsa->type, "RSA");
  EXPECT_EQ(rsa->bits, 1024);
  const auto ec = DescribePrivateKey(dir.Read("ec.key"));
  ASSERT_TRUE(ec) << ec.error().Text();
  EXPECT_EQ(ec->type, "EC");
  EXPECT_EQ(ec->bits, 256);
  EXPECT_FALSE(DescribePrivateKey("not a key"));

  EXPECT_EQ(RequestIsForKey(dir.Read("rsa.csr"), dir.Read("rsa.key")), Result<bool>(true));
  EXPECT_EQ(RequestIsForKey(dir.Read("ec.csr"), dir.Read("rsa.key")), Result<bool>(false));
  EXPECT_EQ(RequestIsForKey(dir.Read("rsa.csr"), dir.Read("ec.key")), Result<bool>(false));
  EXPECT_FALSE(RequestIsForKey("no request", dir.Read("rsa.key")));
}

}  // namespace
}  // namespace orvex
