#include "libs/pki/certificate_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "environments/settings.h"
#include "libs/pki/crypto_test_util.h"
#include "libs/pki/csr_builder.h"

namespace orvex {
namespace {

using ::orvex::testing::RunCommand;
using ::orvex::testing::ScratchDir;
using ::testing::HasSubstr;

constexpr std::string_view kHexId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kInspector = std::string(ORVEX_SOURCE_DIR) + "/libs/pki/testdata/inspect_csr.py";

// One attribute-value pair as `openssl asn1parse` names it.
struct Atv {
  std::string type;
  std::string string_type;
  std::string value;
  bool operator==(const Atv&) const = default;
};
using Rdns = std::vector<std::vector<Atv>>;

void PrintTo(const Atv& atv, std::ostream* os) {
  *os << "{" << atv.type << ", " << atv.string_type << ", \"" << atv.value << "\"}";
}

// The request's subject as `openssl asn1parse` reads it: the RDNs in order, each with its pairs
// in encoded order (python3-cryptography does not keep the order within a multi-valued RDN).
Rdns SubjectByAsn1Parse(const std::string& csr_file) {
  auto out = RunCommand("openssl asn1parse -in '" + csr_file + "'");
  EXPECT_EQ(out.status, 0);
  std::istringstream lines(out.stdout_text);
  Rdns rdns;
  int fields_of_request_info = 0;  // the subject is the second field
  std::string object;
  for (std::string line; std::getline(lines, line);) {
    size_t depth_at = line.find("d=");
    size_t kind_at = line.find(": ", line.find("l="));
    if (depth_at == std::string::npos || kind_at == std::string::npos) continue;
    int depth = std::stoi(line.substr(depth_at + 2));
    std::string rest = line.substr(kind_at + 2);
    size_t colon = rest.find(':');
    std::string type = rest.substr(0, rest.find_last_not_of(' ', colon - 1) + 1);
    std::string value = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (depth == 2) ++fields_of_request_info;
    if (fields_of_request_info != 2) continue;
    if (depth == 3 && type == "SET") rdns.emplace_back();
    if (depth == 5 && type == "OBJECT") object = value;
    if (depth == 5 && type != "OBJECT") rdns.back().push_back({object, type, value});
  }
  return rdns;
}

nlohmann::json Inspect(const std::string& csr_file, const std::string& key_file = "") {
  auto out = RunCommand("/usr/bin/python3 '" + kInspector + "' '" + csr_file + "' " +
                        (key_file.empty() ? "" : "'" + key_file + "'"));
  EXPECT_EQ(out.status, 0);
  auto json = nlohmann::json::parse(out.stdout_text, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << out.stdout_text;
  return json;
}

// `openssl req -verify` checks the self-signature with the request's own public key.
std::string VerifiedText(const std::string& csr_file) {
  auto out = RunCommand("openssl req -in '" + csr_file + "' -noout -verify -text 2>&1");
  EXPECT_EQ(out.status, 0) << out.stdout_text;
  return out.stdout_text;
}

// A 4096-bit key takes about a second, and CTest runs each case in a process of its own: the
// request from CreateKeyAndCsr is made on first use and shared by the cases that need it. The
// subject table signs with a small key of its own.
class CertificateRequestTest : public ::testing::Test {
 protected:
  static const CsrAndKey& Made() {
    static const CsrAndKey made = [] {
      auto made = CreateKeyAndCsr(kHexId);
      EXPECT_TRUE(made.has_value()) << made.error().Text();
      return made.value_or(CsrAndKey{});
    }();
    return made;
  }
  static EVP_PKEY& SmallKey() {
    static const EvpPkeyPtr key = [] {
      auto key = GenerateRsaKey(2048);
      EXPECT_TRUE(key.has_value()) << key.error().Text();
      return key ? std::move(*key) : EvpPkeyPtr();
    }();
    return *key;
  }

 protected:
  ScratchDir dir;
};

TEST_F(CertificateRequestTest, IndependentParsersAcceptTheRequestAndTheKey) {
  std::string csr = dir.Write("agent.csr", Made().csr_pem);
  std::string key = dir.Write("agent.key", Made().key_pem);

  std::string text = VerifiedText(csr);
  EXPECT_THAT(text, HasSubstr("verify OK"));
  EXPECT_THAT(text, HasSubstr("Version: 1 (0x0)"));  // openssl prints version 0 that way
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: sha512WithRSAEncryption"));
  EXPECT_EQ(RunCommand("openssl rsa -in '" + key + "' -noout -check 2>&1").status, 0);

  auto json = Inspect(csr, key);
  EXPECT_TRUE(json["csr_pem_ok"]);
  EXPECT_TRUE(json["signature_valid"]);
  EXPECT_EQ(json["signature_oid"], "1.2.840.113549.1.1.13");
  EXPECT_EQ(json["key_bits"], 4096);
  EXPECT_EQ(json["exponent"], 65537);
  EXPECT_TRUE(json["key_pem_ok"]);
  EXPECT_TRUE(json["key_is_pkcs1"]);
  EXPECT_TRUE(json["key_matches"]);
  const std::string email(settings::kCsrSubject.email);
  EXPECT_EQ(json["attributes"], nlohmann::json::array({"1.2.840.113549.1.9.14"}));
  EXPECT_EQ(json["extensions"], nlohmann::json::parse(R"([{"oid": "2.5.29.17", "critical": false,
                                                           "names": [["RFC822Name", ")" +
                                                      email + R"("]]}])"));

  // Values from the build settings, the identifier twice; the string types that do not
  // depend on the build's values: the e-mail has an at sign, the identifier is hexadecimal.
  Rdns subject = SubjectByAsn1Parse(csr);
  ASSERT_EQ(subject.size(), 7u);
  const std::pair<const char*, std::string_view> singles[] = {
      {"countryName", settings::kCsrSubject.country},
      {"stateOrProvinceName", settings::kCsrSubject.province},
      {"localityName", settings::kCsrSubject.locality},
      {"organizationName", settings::kCsrSubject.organisation},
      {"organizationalUnitName", settings::kCsrSubject.organisational_unit},
      {"commonName", kHexId}};
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_EQ(subject[i].size(), 1u) << i;
    EXPECT_EQ(subject[i][0].type, singles[i].first);
    EXPECT_EQ(subject[i][0].value, singles[i].second);
  }
  EXPECT_EQ(subject[5][0].string_type, "PRINTABLESTRING");
  EXPECT_THAT(subject[6],
              ::testing::UnorderedElementsAre(Atv{"emailAddress", "UTF8STRING", email},
                                              Atv{"1.6.9.6969", "PRINTABLESTRING", std::string(kHexId)}));
}

TEST_F(CertificateRequestTest, EveryCallMakesANewKeyForTheSameSubject) {
  auto again = CreateKeyAndCsr(kHexId);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_NE(again->key_pem, Made().key_pem);
  auto first = Inspect(dir.Write("first.csr", Made().csr_pem));
  auto second = Inspect(dir.Write("second.csr", again->csr_pem));
  EXPECT_NE(first["modulus"], second["modulus"]);
  EXPECT_EQ(SubjectByAsn1Parse(dir.Path() + "/first.csr"), SubjectByAsn1Parse(dir.Path() + "/second.csr"));
}

TEST_F(CertificateRequestTest, ValueThatIsNotUtf8FailsBeforeAnyKeyIsMade) {
  auto made = CreateKeyAndCsr("0123\xff");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(), "asn1: string not valid UTF-8");
}

struct SubjectCase {
  const char* name;
  settings::CsrSubject subject;
  std::string machine_id;
  Rdns expected;                // when no error is expected
  const char* error = nullptr;  // the exact error text
};

constexpr settings::CsrSubject kPlain{"NL",         "Noord-Holland", "Amsterdam",
                                      "Orvex B.V.", "Ops",           "pki@orvex.example"};

std::vector<Atv> One(const char* type, const char* string_type, std::string value) {
  return {{type, string_type, std::move(value)}};
}

std::vector<SubjectCase> SubjectCases() {
  const std::string hex(kHexId);
  auto plain_head = [](Rdns tail) {
    Rdns rdns = {One("countryName", "PRINTABLESTRING", "NL"),
                 One("stateOrProvinceName", "PRINTABLESTRING", "Noord-Holland"),
                 One("localityName", "PRINTABLESTRING", "Amsterdam"),
                 One("organizationName", "PRINTABLESTRING", "Orvex B.V."),
                 One("organizationalUnitName", "PRINTABLESTRING", "Ops")};
    rdns.insert(rdns.end(), tail.begin(), tail.end());
    return rdns;
  };
  const Atv email{"emailAddress", "UTF8STRING", "pki@orvex.example"};
  return {
      // The shorter encoding sorts first within the SET: here the e-mail pair.
      {"hex identifier", kPlain, hex,
       plain_head(
           {One("commonName", "PRINTABLESTRING", hex), {email, {"1.6.9.6969", "PRINTABLESTRING", hex}}})},
      // No common name, but the identifier attribute stays, empty, and now sorts first.
      {"empty identifier", kPlain, "", plain_head({{{"1.6.9.6969", "PRINTABLESTRING", ""}, email}})},
      // Equal lengths: the order is decided by the attribute types' encodings.
      {"pairs of equal length",
       {"NL", "Noord-Holland", "Amsterdam", "Orvex B.V.", "Ops", "a@b.c"},
       "0123456789",
       plain_head(
           {One("commonName", "PRINTABLESTRING", "0123456789"),
            {{"1.6.9.6969", "PRINTABLESTRING", "0123456789"}, {"emailAddress", "UTF8STRING", "a@b.c"}}})},
      // Every PrintableString character, and the ones just outside the set.
      {"string types per value",
       {"N1", "A-Z a-z 0-9 '()+,-./:=?", "Z\xc3\xbcrich", "R&D", "Star*", "pki@orvex.example"},
       "id_1",
       {One("countryName", "PRINTABLESTRING", "N1"),
        One("stateOrProvinceName", "PRINTABLESTRING", "A-Z a-z 0-9 '()+,-./:=?"),
        One("localityName", "UTF8STRING", "Z\xc3\xbcrich"),
        One("organizationName", "UTF8STRING", "R&D"),
        One("organizationalUnitName", "UTF8STRING", "Star*"),
        One("commonName", "UTF8STRING", "id_1"),
        {{"1.6.9.6969", "UTF8STRING", "id_1"}, email}}},
      {"identifier not UTF-8", kPlain, "abc\xc3", {}, "asn1: string not valid UTF-8"},
      {"setting not UTF-8",
       {"NL", "Noord-Holland", "Amst\xed\xa0\x80rdam", "Orvex B.V.", "Ops", "pki@orvex.example"},
       hex,
       {},
       "asn1: string not valid UTF-8"},
      // A subject alternative e-mail name is an IA5String: ASCII only.
      {"e-mail not ASCII",
       {"NL", "Noord-Holland", "Amsterdam", "Orvex B.V.", "Ops", "pk\xc3\xaf@orvex.example"},
       hex,
       {},
       "x509: \"pk\xc3\xaf@orvex.example\" cannot be encoded as an IA5String"},
  };
}

TEST_F(CertificateRequestTest, SubjectStructureStringTypesAndSetOrder) {
  for (const auto& c : SubjectCases()) {
    SCOPED_TRACE(c.name);
    auto subject = EncodeRequestSubject(c.subject, c.machine_id);
    Result<CsrAndKey> made =
        subject ? SignRequest(SmallKey(), *subject, c.subject.email) : Fail(subject.error());
    if (c.error) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    std::string csr = dir.Write("case.csr", made->csr_pem);
    EXPECT_THAT(VerifiedText(csr), HasSubstr("verify OK"));
    EXPECT_EQ(SubjectByAsn1Parse(csr), c.expected);
  }
}

}  // namespace
}  // namespace orvex
