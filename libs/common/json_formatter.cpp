#include "libs/common/json_formatter.h"

#include <nlohmann/json.hpp>

#include "libs/common/json_writer.h"
#include "libs/common/time_format.h"

namespace orvex {

Result<std::string> JsonFormatter::Format(Record& record) {
  Fields data;
  for (const auto& [key, value] : record.fields) {
    // Values are embedded as they are: one that is not JSON would corrupt the line.
    if (!nlohmann::json::accept(value)) {
      return Fail("failed to marshal fields to JSON, field " + JsonString(key) + " holds no JSON value");
    }
    // A field must not hide the record's own members.
    if (key == "time" || key == "msg" || key == "level") {
      data["fields." + key] = value;
    } else {
      data[key] = value;
    }
  }
  const std::string time = layout_ == TimeLayout::kRfc1123 ? FormatRfc1123(record.time, record.utc)
                                                           : FormatRfc3339(record.time, record.utc);
  data["time"] = JsonString(time);
  data["msg"] = JsonString(record.message);
  data["level"] = JsonString(LevelName(record.level));

  // std::map orders std::string keys bytewise (as unsigned char), the order of the record.
  JsonObjectWriter object;
  for (const auto& [key, value] : data) object.Raw(key, value);
  return object.Finish() + "\n";
}

Result<std::string> UTCFormatter::Format(Record& record) {
  record.utc = true;
  return Formatter_->Format(record);
}

}  // namespace orvex
