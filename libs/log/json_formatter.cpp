#include "libs/log/json_formatter.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/json_writer.h"
#include "libs/base/time_format.h"
#include "libs/log/json_validate.h"

namespace orvex {
namespace {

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
