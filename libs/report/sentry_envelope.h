// One error report in the tracker's wire form: the event (a JSON object) and the envelope
// that carries it. Pure functions on values: safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/log/logger.h"

namespace orvex {

/// Name and version by which our client introduces itself in events and in X-Sentry-Auth.
inline constexpr std::string_view kReportClientName = "orvexagent-setup";

/// What every report of a run carries besides the record itself.
struct ReportContext {
  std::string environment;
  std::string release;
  std::map<std::string, std::string> tags;
};

/// A random version-4 UUID as 32 lower-case hex digits, from the system's random source.
Result<std::string> NewEventId();

/// The event for `record`: message, level ("fatal" for panic and fatal records, "error"
/// otherwise), timestamp = the record's time, the context's tags, environment and release,
/// and the record's fields as extra data (each field is JSON text and is embedded as such;
/// one that is not valid JSON is embedded as a string).
std::string BuildEvent(const Record& record, const ReportContext& context, std::string_view event_id);

/// The envelope: a header line {"event_id","sent_at","dsn"}, then the item header
/// {"type":"event","length":N,"content_type":"application/json"} and the event, each
/// followed by a line feed.
std::string BuildEnvelope(std::string_view event_id, WallTime sent_at, std::string_view dsn,
                          std::string_view event_json);

/// `time` in UTC as RFC 3339 with microseconds: 2024-05-06T07:08:09.123456Z.
std::string Rfc3339Micro(WallTime time);

}  // namespace orvex
