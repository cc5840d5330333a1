// The JSON validity check of the log formatter against an independent parser: both must
// agree on every input, whatever its nesting, escapes or bytes.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "libs/common/json_validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = orvex::fuzz::AsText(data, size);
  orvex::fuzz::Check(orvex::IsJsonValue(text) == nlohmann::json::accept(text),
                     "the validity check agrees with the independent parser");
  return 0;
}
