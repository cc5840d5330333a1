// The JSON encoder against an independent decoder: every output is one valid JSON string
// with no raw control, markup or line-separator characters, and valid UTF-8 reads back as
// itself; any other input reads back as valid UTF-8.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "libs/base/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  const std::string_view text = fuzz::AsText(data, size);
  std::string encoded = "prefix";
  AppendJsonString(encoded, text);
  fuzz::Check(encoded.starts_with("prefix\""), "the encoder appends to what is there");
  encoded.erase(0, 6);
  fuzz::Check(encoded == JsonString(text), "both encoder entry points agree");

  for (const char c : encoded) {
    fuzz::Check(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&',
                "no raw control or markup character in the output");
  }
  fuzz::Check(
      encoded.find("\xE2\x80\xA8") == std::string::npos && encoded.find("\xE2\x80\xA9") == std::string::npos,
      "no raw line or paragraph separator in the output");
  fuzz::Check(fuzz::IsWellFormedUtf8(encoded), "the output is valid UTF-8");

  const auto decoded = nlohmann::json::parse(encoded, nullptr, /*allow_exceptions=*/false);
  fuzz::Check(!decoded.is_discarded() && decoded.is_string(), "the output is one valid JSON string");
  const auto& back = decoded.get_ref<const std::string&>();
  if (fuzz::IsWellFormedUtf8(text)) {
    fuzz::Check(back == text, "valid UTF-8 decodes back to itself");
  } else {
    fuzz::Check(back.find("\xEF\xBF\xBD") != std::string::npos, "invalid UTF-8 reads back with U+FFFD in it");
  }
  return 0;
}
