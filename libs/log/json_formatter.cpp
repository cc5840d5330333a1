#include "libs/log/json_formatter.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/json_writer.h"
#include "libs/base/time_format.h"

namespace orvex {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// nlohmann's error for a number beyond a double's range (out_of_range.406).
constexpr int kNumberOverflow = 406;

// Takes every parser event as it comes; keeps the number token the parser stopped at for
// being beyond a double's range, if it stopped at one.
class HugeNumberWatch final : public nlohmann::json::json_sax_t {
 public:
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
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::json::exception& error) override {
    if (error.id == kNumberOverflow) huge_number = last_token;
    return false;
  }

  std::optional<std::string> huge_number;
};

// The number beyond a double's range that nlohmann's parser stopped at in `text`, if any.
std::optional<std::string> HugeNumberStop(std::string_view text) {
  HugeNumberWatch watch;
  nlohmann::json::sax_parse(text, &watch);
  return watch.huge_number;
}

// `text` with every run of number characters outside strings that is exactly one number
// beyond a double's range written as 0, all else as it was: 0 is JSON wherever such a number
// is, so this changes whether the text is JSON only in the parser's eyes.
std::string WithHugeNumbersAsZero(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string || c == '"') {
      // An escaped character goes with its backslash: an escaped quote ends no string.
      const size_t n = in_string && c == '\\' && i + 1 < text.size() ? 2 : 1;
      if (c == '"') in_string = !in_string;
      out.append(text.substr(i, n));
      i += n;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t end = std::min(text.find_first_not_of("+-.0123456789Ee", i), text.size());
      const std::string_view run = text.substr(i, end - i);
      out.append(HugeNumberStop(run) == run ? "0" : run);
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Whether `text` is exactly one JSON value as RFC 8259 defines it, at any nesting depth.
// nlohmann's parser decides, corrected where it departs from the RFC: it takes a NUL byte for
// the end of the text and skips a byte order mark at its start (either would let a value
// break the line it is embedded in), and it refuses numbers beyond a double's range
// ("5e4111"), which are JSON all the same. It stops at the first of them, before it has seen
// the rest, so such a text is judged again with those numbers as 0.
bool IsJsonValue(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.starts_with(kByteOrderMark)) return false;
  if (nlohmann::json::accept(text)) return true;
  return HugeNumberStop(text).has_value() && nlohmann::json::accept(WithHugeNumbersAsZero(text));
}

bool IsRecordMember(std::string_view key) { return key == "time" || key == "msg" || key == "level"; }

}  // namespace

Result<std::string> JsonFormatter::Format(Record& record) {
  const std::string time = layout_ == TimeLayout::kRfc1123 ? FormatRfc1123(record.time, record.utc)
                                                           : FormatRfc3339(record.time, record.utc);
  const std::string time_json = JsonString(time);
  const std::string msg_json = JsonString(record.message);
  const std::string level_json = JsonString(LevelName(record.level));

  // Member name -> JSON text.
  std::vector<std::pair<std::string_view, std::string_view>> members;
  std::vector<std::string> renamed;
  members.reserve(record.fields.size() + 3);
  renamed.reserve(3);
  for (const auto& [key, value] : record.fields) {
    // Values are embedded as they are: one that is not JSON would corrupt the line.
    if (!IsJsonValue(value)) {
      return Fail("failed to marshal fields to JSON, field " + JsonString(key) + " holds no JSON value");
    }
    if (IsRecordMember(key)) {
      // A field must not hide the record's own members: it moves to "fields.<name>", and
      // takes the place of a field already so named.
      members.emplace_back(renamed.emplace_back("fields." + key), value);
    } else if (!(key.starts_with("fields.") && IsRecordMember(key.substr(7)) &&
                 record.fields.contains(key.substr(7)))) {
      members.emplace_back(key, value);
    }
  }
  members.emplace_back("time", time_json);
  members.emplace_back("msg", msg_json);
  members.emplace_back("level", level_json);

  // string_view compares bytewise as unsigned char: the order of the record's keys.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonObjectWriter object;
  for (const auto& [key, value] : members) object.Raw(key, value);
  return object.Finish() + "\n";
}

Result<std::string> UTCFormatter::Format(Record& record) {
  record.utc = true;
  return formatter->Format(record);
}

}  // namespace orvex
