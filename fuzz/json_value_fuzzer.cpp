// The JSON validity check of the log formatter against an independent parser: both must
// agree on every input, whatever its nesting, escapes or bytes.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "libs/log/json_validate.h"

namespace {

// Accepts every event and remembers why parsing stopped, if it did.
struct Outcome : nlohmann::json::json_sax_t {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    error_id = error.id;
    return false;
  }
  int error_id = 0;
};

// nlohmann's out_of_range error for a number beyond double's range.
constexpr int kNumberOverflow = 406;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = orvex::fuzz::AsText(data, size);
  const bool valid = orvex::IsJsonValue(text);
  // No JSON text holds a NUL byte; the independent parser takes one for the end of its input.
  if (text.find('\0') != std::string_view::npos) {
    orvex::fuzz::Check(!valid, "a text with a NUL byte is never JSON");
    return 0;
  }
  Outcome outcome;
  const bool accepted = nlohmann::json::sax_parse(text, &outcome, nlohmann::json::input_format_t::json,
                                                  /*strict=*/true);
  // A number too large for a double is valid JSON text, but the independent parser stops
  // there, before it has seen the rest: it cannot judge such a text.
  if (!accepted && outcome.error_id == kNumberOverflow) return 0;
  orvex::fuzz::Check(valid == accepted, "the validity check agrees with the independent parser");
  return 0;
}
