// Answer decoding as the backend client does it: the first line of the input is the
// Content-Type, the rest the body, decoded into the agent-certificate record. Nothing
// crashes; the JSON decoder accepts exactly the valid JSON texts; a decoded record, encoded
// and decoded again, keeps its values.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "libs/backend/media_type.h"
#include "libs/backend/record_decoding.h"

namespace {

struct AgentCertificate {
  std::string certificate_id, full_chain_ca, certificate, ca, server;

  orvex::RecordRef Ref() {
    return {"AgentCertificate",
            {{"certificate_id", "CertificateID", &certificate_id},
             {"full_ca_chain", "FullChainCA", &full_chain_ca},
             {"certificate", "Certificate", &certificate},
             {"ca", "CA", &ca},
             {"server", "Server", &server}}};
  }
  bool operator==(const AgentCertificate&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  const std::string_view input = fuzz::AsText(data, size);
  const size_t eol = input.find('\n');
  const std::string_view content_type = input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  AgentCertificate record;
  if (!IsJsonMediaType(content_type) && IsXmlMediaType(content_type)) {
    const Status decoded = DecodeXmlInto(body, record.Ref());
    fuzz::Check(decoded.has_value() || decoded.error().Text() == "EOF",
                "XML decoding fails only on a body without markup");
    return 0;
  }
  // Whatever the media type, the JSON decoder gets the body too: it is the one with most to break.
  const Status decoded = DecodeJsonInto(body, record.Ref());
  const bool valid_json = nlohmann::json::accept(body);
  if (!decoded) {
    fuzz::Check(!decoded.error().Text().empty(), "a decoding failure has a text");
    const bool syntax = decoded.error().Text().starts_with("invalid character ") ||
                        decoded.error().Text() == "unexpected end of JSON input";
    fuzz::Check(syntax != valid_json, "syntax errors exactly for invalid JSON");
    return 0;
  }
  fuzz::Check(valid_json, "only valid JSON decodes");
  for (const std::string* value :
       {&record.certificate_id, &record.full_chain_ca, &record.certificate, &record.ca, &record.server}) {
    fuzz::Check(fuzz::IsWellFormedUtf8(*value), "decoded values are valid UTF-8");
  }
  AgentCertificate again;
  const Status redecoded = DecodeJsonInto(EncodeRecord(record.Ref()), again.Ref());
  fuzz::Check(redecoded.has_value(), "an encoded record decodes");
  fuzz::Check(again == record, "an encoded record decodes to the same values");
  return 0;
}
