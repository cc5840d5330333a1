// The program's one JSON encoder, with the escaping of the agent's records: the standard
// escapes (\" \\ \n \r \t), < > & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, other
// control characters as \u00xx (lower-case hex), and every byte that is not valid UTF-8 as \ufffd. Pure
// functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

/// Appends `text` as a JSON string literal (quotes included).
void AppendJsonString(std::string& out, std::string_view text);

/// `text` as a JSON string literal.
std::string JsonString(std::string_view text);

/// Builds one compact JSON object member by member, in the order the members are added.
/// Values are given as ready JSON text (from JsonString, "true", another object ...).
class JsonObjectWriter {
 public:
  JsonObjectWriter& Raw(std::string_view key, std::string_view json_value);
  JsonObjectWriter& String(std::string_view key, std::string_view value);
  JsonObjectWriter& Bool(std::string_view key, bool value);
  /// The finished object, e.g. {"a":"b","c":true}.
  std::string Finish() const { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

}  // namespace orvex
