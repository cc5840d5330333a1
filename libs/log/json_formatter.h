// The JSON record formatter of the logs and the UTCFormatter wrapper. One record becomes
// one compact JSON object and a line feed: the fields, then "level", "msg" and "time", all
// keys in ascending byte order, strings escaped by the shared encoder (json_writer.h).
// Formatters hold no mutable state: safe from any thread.
#pragma once

#include <memory>

#include "libs/log/logger.h"

namespace orvex {

enum class TimeLayout {
  kRfc3339,  // 2024-05-06T07:08:09Z
  kRfc1123,  // Mon, 06 May 2024 09:08:09 CEST
};

class JsonFormatter final : public Formatter {
 public:
  explicit JsonFormatter(TimeLayout layout = TimeLayout::kRfc3339) : layout_(layout) {}
  Result<std::string> Format(Record& record) override;

 private:
  TimeLayout layout_;
};

/// Shows the record's time in UTC, then formats with the wrapped formatter. The record is
/// changed in place, so whatever looks at it afterwards sees the UTC time too.
class UTCFormatter final : public Formatter {
 public:
  explicit UTCFormatter(std::shared_ptr<Formatter> formatter) : formatter(std::move(formatter)) {}
  Result<std::string> Format(Record& record) override;

  std::shared_ptr<Formatter> formatter;
};

}  // namespace orvex
