#include "libs/state/agent_state.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "libs/base/json_writer.h"
#include "libs/base/strings.h"
#include "libs/base/utf8.h"

namespace orvex {

std::string StateToJson(const AgentState& state) {
  return JsonObjectWriter()
      .String("MachineID", state.machine_id)
      .Bool("Enabled", state.enabled)
      .String("Name", state.name)
      .String("UpdateChannel", state.update_channel)
      .Finish();
}

std::string StateToPlainText(const AgentState& state) {
  return "{" + state.machine_id + " " + (state.enabled ? "true" : "false") + " " + state.name + " " +
         state.update_channel + "}";
}

}  // namespace orvex

namespace orvex {
namespace {

using nlohmann::json;

// Nesting deeper than this is refused rather than walked.
constexpr size_t kMaxDepth = 10000;

// The four hex digits of a \u escape starting at s[i] ("\uXXXX"), or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

// The state file may hold text written by anyone. Inside strings, bytes that are not valid
// UTF-8 and \u escapes of unpaired surrogates stand for U+FFFD instead of failing the read;
// the strict parser below accepts neither, so they are replaced first. Both replacements
// keep everything outside strings invalid where it was invalid.
std::string ReplaceInvalidText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool in_string = false;
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (in_string && c == '\\') {
      const int unit = EscapedUnit(in, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = EscapedUnit(in, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(in.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
        continue;
      }
      out += c;
      if (i + 1 < in.size()) out += in[i + 1];
      i += 2;
      continue;
    }
    if (c == '"') in_string = !in_string;
    uint32_t rune;
    const size_t n = Utf8SequenceLength(in.substr(i), rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

enum class Field { kNone, kMachineID, kEnabled, kName, kUpdateChannel };

Field FieldFor(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"MachineID", Field::kMachineID},
      {"Enabled", Field::kEnabled},
      {"Name", Field::kName},
      {"UpdateChannel", Field::kUpdateChannel},
  };
  for (const auto& [name, field] : kFields) {
    if (key == name) return field;
  }
  // Otherwise key names match case-insensitively. ASCII folding is the whole of Unicode
  // folding here: the only other characters that fold to ASCII letters are the Kelvin sign (k)
  // and the long s (s), and no member name holds a k or an s.
  for (const auto& [name, field] : kFields) {
    if (EqualsIgnoringAsciiCase(key, name)) return field;
  }
  return Field::kNone;
}

const char* FieldName(Field field) {
  switch (field) {
    case Field::kMachineID:
      return "MachineID";
    case Field::kEnabled:
      return "Enabled";
    case Field::kName:
      return "Name";
    case Field::kUpdateChannel:
      return "UpdateChannel";
    case Field::kNone:
      break;
  }
  return "";
}

// Fills an AgentState from parser events in document order, so a repeated key (in any
// case) ends with its last value. A value of the wrong kind is remembered as the first
// type error and decoding goes on, so that a later syntax error still takes precedence.
class StateDecoder final : public json::json_sax_t {
 public:
  AgentState state;
  std::optional<std::string> type_error;
  std::optional<std::string> syntax_error;

  bool null() override { return Value("null", nullptr, nullptr); }
  bool boolean(bool value) override { return Value("bool", &value, nullptr); }
  bool number_integer(number_integer_t) override { return Value("number", nullptr, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Value("number", nullptr, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Value("number", nullptr, nullptr); }
  bool string(string_t& value) override { return Value("string", nullptr, &value); }
  bool binary(binary_t&) override { return Value("string", nullptr, nullptr); }

  bool start_object(std::size_t) override { return Open("object"); }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& key) override {
    if (depth_ == 1) pending_ = FieldFor(key);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception&) override {
    if (last_token.empty() || position > input_size_) {
      syntax_error = "unexpected end of JSON input";
    } else {
      syntax_error = "invalid character '" + last_token.substr(last_token.size() - 1) + "' at offset " +
                     std::to_string(position);
    }
    return false;
  }

  void SetInputSize(size_t size) { input_size_ = size; }

 private:
  bool Open(const char* kind) {
    if (++depth_ > kMaxDepth) {
      syntax_error = "exceeded max depth";
      return false;
    }
    if (depth_ == 1) {
      if (std::string_view(kind) != "object") NoteTypeError(kind, Field::kNone);
      top_is_object_ = std::string_view(kind) == "object";
      return true;
    }
    if (depth_ == 2 && top_is_object_ && pending_ != Field::kNone) NoteTypeError(kind, pending_);
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  bool Value(const char* kind, const bool* flag, const std::string* text) {
    if (depth_ == 0) {
      if (std::string_view(kind) != "null") NoteTypeError(kind, Field::kNone);
      return true;
    }
    if (depth_ != 1 || !top_is_object_ || pending_ == Field::kNone) return true;
    const Field field = std::exchange(pending_, Field::kNone);
    if (std::string_view(kind) == "null") return true;  // null leaves a field as it is
    if (field == Field::kEnabled) {
      if (flag == nullptr) return NoteTypeError(kind, field);
      state.enabled = *flag;
      return true;
    }
    if (text == nullptr) return NoteTypeError(kind, field);
    std::string& target = field == Field::kMachineID ? state.machine_id
                          : field == Field::kName    ? state.name
                                                     : state.update_channel;
    target = *text;
    return true;
  }

  bool NoteTypeError(const char* kind, Field field) {
    if (!type_error) {
      if (field == Field::kNone) {
        type_error = std::string("json: cannot unmarshal ") + kind + " into Go value of type libs.AgentState";
      } else {
        type_error = std::string("json: cannot unmarshal ") + kind + " into Go struct field AgentState." +
                     FieldName(field) + " of type " + (field == Field::kEnabled ? "bool" : "string");
      }
    }
    return true;
  }

  size_t depth_ = 0;
  size_t input_size_ = 0;
  bool top_is_object_ = false;
  Field pending_ = Field::kNone;
};

}  // namespace

Result<AgentState> StateFromJson(std::string_view text) {
  const std::string clean = ReplaceInvalidText(text);
  StateDecoder decoder;
  decoder.SetInputSize(clean.size());
  const bool parsed = json::sax_parse(clean.begin(), clean.end(), &decoder, json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed || decoder.syntax_error) {
    return Fail(decoder.syntax_error.value_or("unexpected end of JSON input"));
  }
  if (decoder.type_error) return Fail(*decoder.type_error);
  return decoder.state;
}

}  // namespace orvex
