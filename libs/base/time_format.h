// Text forms of times and durations used by the logs: record times (RFC 3339 with whole
// seconds, RFC 1123 with the zone abbreviation), the UTC times in backup file names, and
// elapsed times ("0s", "250ms", "1.5µs", "2m3.25s", "1h0m0s"), the local time of the HTTP
// clients' lines on standard error, and the dates of HTTP headers.
// Pure functions (local time through localtime_r): safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.h"

namespace orvex {

/// "2024-05-06T07:08:09Z" in UTC; in local time "2024-05-06T09:08:09+02:00" (Z when the
/// local offset is zero).
std::string FormatRfc3339(WallTime t, bool utc);

/// "Mon, 06 May 2024 09:08:09 CEST" in local time, "... UTC" in UTC.
std::string FormatRfc1123(WallTime t, bool utc);

/// "2024-05-06T07-08-09.123": the UTC time, to the millisecond, as it stands in backup names.
std::string FormatBackupTime(WallTime t);

/// Reads a FormatBackupTime text back (exactly that layout, valid calendar values only).
std::optional<WallTime> ParseBackupTime(std::string_view text);

/// "2024/05/06 09:08:09.123456": local time to the microsecond, as the HTTP clients' lines on
/// standard error begin.
std::string FormatLocalMicroseconds(WallTime t);

/// An HTTP-date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT" (the preferred one),
/// "Sunday, 06-Nov-94 08:49:37 GMT" (two-digit years 70-99 are 19xx, the others 20xx) and
/// "Sun Nov  6 08:49:37 1994" (C's asctime). Names are matched exactly; the day name is not
/// checked against the date. Nothing for any other text or an impossible date. Whole seconds,
/// as the form has them: every four-digit year fits, where a WallTime ends in 2262.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

/// Hours, minutes and seconds with units h, m, s from one second up, else the largest of
/// ms, µs, ns that keeps a non-zero integer part; fractions without trailing zeros.
std::string FormatDuration(Duration d);

}  // namespace orvex
