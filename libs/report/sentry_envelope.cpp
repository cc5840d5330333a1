#include "libs/report/sentry_envelope.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "environments/settings.h"
#include "libs/base/json_writer.h"
#include "libs/base/uuid.h"

namespace orvex {
namespace {

std::string TagsObject(const std::map<std::string, std::string>& tags) {
  JsonObjectWriter writer;
  for (const auto& [name, value] : tags) writer.String(name, value);
  return writer.Finish();
}

std::string ExtraObject(const Fields& fields) {
  JsonObjectWriter writer;
  for (const auto& [name, value] : fields) {
    // A malformed field must not make the whole event unreadable for the tracker.
    if (nlohmann::json::accept(value)) {
      writer.Raw(name, value);
    } else {
      writer.String(name, value);
    }
  }
  return writer.Finish();
}

}  // namespace

Result<std::string> NewEventId() {
  // An event id is a version-4 UUID written as 32 hex digits.
  auto uuid = NewRandomUUID();
  if (!uuid) return uuid;
  std::erase(*uuid, '-');
  return uuid;
}

std::string Rfc3339Micro(WallTime time) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  long long seconds = micros / 1000000;
  long long fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[96];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return text;
}

std::string BuildEvent(const Record& record, const ReportContext& context, std::string_view event_id) {
  bool fatal = record.level == Level::kPanic || record.level == Level::kFatal;
  std::string sdk = JsonObjectWriter()
                        .String("name", kReportClientName)
                        .String("version", settings::kAgentShortSha)
                        .Finish();
  return JsonObjectWriter()
      .String("event_id", event_id)
      .String("timestamp", Rfc3339Micro(record.time))
      .String("level", fatal ? "fatal" : "error")
      .String("message", record.message)
      .String("platform", "native")
      .String("environment", context.environment)
      .String("release", context.release)
      .Raw("tags", TagsObject(context.tags))
      .Raw("extra", ExtraObject(record.fields))
      .Raw("sdk", sdk)
      .Finish();
}

std::string BuildEnvelope(std::string_view event_id, WallTime sent_at, std::string_view dsn,
                          std::string_view event_json) {
  std::string envelope = JsonObjectWriter()
                             .String("event_id", event_id)
                             .String("sent_at", Rfc3339Micro(sent_at))
                             .String("dsn", dsn)
                             .Finish();
  envelope += '\n';
  envelope += JsonObjectWriter()
                  .String("type", "event")
                  .Raw("length", std::to_string(event_json.size()))
                  .String("content_type", "application/json")
                  .Finish();
  envelope += '\n';
  envelope += event_json;
  envelope += '\n';
  return envelope;
}

}  // namespace orvex
