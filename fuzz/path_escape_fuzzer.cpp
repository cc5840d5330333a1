// The path-segment encoder on arbitrary bytes: the output holds only the kept characters and
// well-formed escapes, decodes back to the input, and fills every placeholder of a template.
#include "fuzz/fuzz_check.h"
#include "libs/backend/path_escape.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what the encoder writes
}

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  const std::string_view value = fuzz::AsText(data, size);
  const std::string escaped = EscapePathSegment(value);

  std::string decoded;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      fuzz::Check(Kept(escaped[i]), "only letters, digits, -_.~$&+:=@ and escapes in the output");
      decoded += escaped[i];
      continue;
    }
    const int high = i + 1 < escaped.size() ? HexValue(escaped[i + 1]) : -1;
    const int low = i + 2 < escaped.size() ? HexValue(escaped[i + 2]) : -1;
    fuzz::Check(high >= 0 && low >= 0, "an escape is % and two upper-case hex digits");
    const char byte = static_cast<char>(high * 16 + low);
    fuzz::Check(!Kept(byte), "kept characters are never escaped");
    decoded += byte;
    i += 2;
  }
  fuzz::Check(decoded == value, "the escaped segment decodes back to the value");

  const std::string url =
      ExpandPathParameters("/agent/{id}/certs/{id}/{other}", {{"id", std::string(value)}});
  fuzz::Check(url == "/agent/" + escaped + "/certs/" + escaped + "/{other}",
              "each placeholder is filled with the escaped value, others are left");
  return 0;
}
