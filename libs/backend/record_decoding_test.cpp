/*
 * Checks both decoders and the encoder on records whose strings live in the tests. Each JSON row
 * starts from a fresh Pair whose certificate is "old", so a value that decoding left alone can be
 * told from one it cleared. An empty expected error means success.
 */
#include "libs/backend/record_decoding.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

struct Pair {
  std::string certificate = "old", chain;
  // The returned record points into this Pair, so it must not be used once the Pair is gone.
  RecordRef Ref() {
    return {"AgentCertificate",
            {{"certificate", "Certificate", &certificate}, {"full_ca_chain", "FullChainCA", &chain}}};
  }
};

TEST(RecordDecoding, JsonKeysTypesAndSyntax) {
  const struct {
    std::string body;
    std::string certificate, chain, error;
  } cases[] = {
      {R"({"certificate":"C","full_ca_chain":"K","other":[1,{"x":2}]})", "C", "K", ""},
      {R"({"Certificate":"folded","FULL_CA_CHAIN":"K"})", "folded", "K", ""},
      // Exact and folded keys apply in order: the last one stands.
      {R"({"certificate":"a","CERTIFICATE":"b"})", "b", "", ""},
      {R"({"CERTIFICATE":"b","certificate":"a"})", "a", "", ""},
      {R"({"certificate":"a","certificate":"z"})", "z", "", ""},
      {R"({"certificate":null,"full_ca_chain":"K"})", "old", "K", ""},
      {"null", "old", "", ""},
      {R"({"certificate":"line\nbreak \u003c"})", "line\nbreak <", "", ""},
      {R"({"certificate":5})", "old", "",
       "json: cannot unmarshal number into field AgentCertificate.certificate of type string"},
      {R"({"full_ca_chain":true})", "old", "",
       "json: cannot unmarshal bool into field AgentCertificate.full_ca_chain of type string"},
      {R"({"certificate":{"a":"b"}})", "old", "",
       "json: cannot unmarshal object into field AgentCertificate.certificate of type string"},
      {R"({"unknown":5,"certificate":["x"]})", "old", "",
       "json: cannot unmarshal array into field AgentCertificate.certificate of type string"},
      {R"(["certificate"])", "old", "", "json: cannot unmarshal array into value of type AgentCertificate"},
      {R"("text")", "old", "", "json: cannot unmarshal string into value of type AgentCertificate"},
      {"", "old", "", "unexpected end of JSON input"},
      {"  \n", "old", "", "unexpected end of JSON input"},
      {R"({"certificate":"C")", "C", "", "unexpected end of JSON input"},
      {"<html>", "old", "", "invalid character '<' in JSON input at byte 0"},
      {R"({"certificate":"C"} x)", "C", "", "invalid character 'x' in JSON input at byte 20"},
  };
  for (const auto& c : cases) {
    Pair record;
    const auto status = DecodeJsonInto(c.body, record.Ref());
    EXPECT_EQ(status ? "" : status.error().Text(), c.error) << c.body;
    // A failed decode may leave the record partly filled, so its text is compared only for rows
    // that succeed.
    if (c.error.empty()) {
      EXPECT_EQ(record.certificate, c.certificate) << c.body;
      EXPECT_EQ(record.chain, c.chain) << c.body;
    }
  }
}

TEST(RecordDecoding, XmlByElementNameNeverFailsOnOddInput) {
  Pair record;
  ASSERT_TRUE(DecodeXmlInto("<r><Certificate>a&lt;b&amp;</Certificate><FullChainCA>K</FullChainCA></r>",
                            record.Ref()));
  EXPECT_EQ(record.certificate, "a<b&");
  EXPECT_EQ(record.chain, "K");
  // In turn: an opening tag with no closing one, brackets that name no element, and a closing tag
  // that stands before its opening one. Each holds a "<", so none of them counts as an empty body.
  for (const char* odd : {"<r><Certificate>unclosed", "<<<>>>", "</Certificate><Certificate>"}) {
    Pair untouched;
    EXPECT_TRUE(DecodeXmlInto(odd, untouched.Ref())) << odd;
    EXPECT_EQ(untouched.certificate, "old") << odd;
  }
  EXPECT_EQ(DecodeXmlInto("", record.Ref()).error().Text(), "EOF");
}

TEST(RecordDecoding, EncodesFieldsInOrderWithTheAgentEscapes) {
  std::string id = "m<1>&", csr = "-----BEGIN\nX\n";
  const RecordRef record{"AgentSubmission", {{"machine_id", "MachineID", &id}, {"csr", "CSR", &csr}}};
  EXPECT_EQ(EncodeRecord(record), R"({"machine_id":"m\u003c1\u003e\u0026","csr":"-----BEGIN\nX\n"})");
}

}  // namespace
}  // namespace orvex
