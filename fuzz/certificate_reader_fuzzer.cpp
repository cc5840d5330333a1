// The PEM certificate reader on arbitrary text: it never crashes, and any bytes wrapped as
// a PEM block are found again whole.
#include "fuzz/fuzz_check.h"
#include "libs/pki/certificate_reader.h"
#include "libs/pki/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  const std::string_view text = fuzz::AsText(data, size);
  const auto name = CommonNameOfFirstCertificate(text);
  if (!name) fuzz::Check(!name.error().Text().empty(), "a refused certificate gives an error text");

  const auto block = FindFirstPemBlock(EncodePem("CERTIFICATE", text));
  fuzz::Check(block.has_value(), "an encoded PEM block is found");
  fuzz::Check(block->type == "CERTIFICATE" && block->bytes == text, "an encoded PEM block keeps its bytes");
  return 0;
}
