/*
 * Writes wall-clock times and durations as text, and reads backup times and HTTP dates back. The
 * time formatters split a time into calendar fields with Broken, which floors to whole seconds;
 * those that show a fraction take it from the same time point, floored too, so that both halves
 * agree before 1970. The parsers gather their fields in a CivilTime, which FromCivil checks and
 * turns into seconds since the epoch; text that fits no accepted form, or names no real date,
 * gives nullopt.
 */
#include "libs/base/time_format.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace orvex {
namespace {

// Indexed by tm_wday, so Sunday must stay first.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, which counts from 0; the parsers add 1 to the index they find here before
// FromCivil sees it.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whole seconds since the epoch, rounded towards the past like a calendar reading.
std::time_t FloorSeconds(WallTime t) {
  // Half a second before the epoch gives -1, where a plain duration_cast would truncate to 0 and
  // show a time that had not come yet.
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::tm Broken(WallTime t, bool utc) {
  const std::time_t secs = FloorSeconds(t);
  std::tm tm{};
  if (utc) {
    ::gmtime_r(&secs, &tm);
  } else {
    ::localtime_r(&secs, &tm);
  }
  return tm;
}

// "+02:00" / "-0330" style offsets; `colon` chooses the form.
std::string Offset(long gmtoff, bool colon) {
  const char sign = gmtoff < 0 ? '-' : '+';
  // Works on the magnitude, as the sign is written apart: -12600 seconds are '-' and 210 minutes,
  // so "-03:30". Odd seconds of an offset are dropped.
  const long minutes = (gmtoff < 0 ? -gmtoff : gmtoff) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, minutes / 60, minutes % 60);
  return buf;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table.
int DaysIn(int month, int year) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDaysIn[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are moved down first: -1 falls in era -1
  // with yoe 399, and yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. March is month 0 here, and (153 * m + 2) / 5 gives the days before month
  // m: 0 for March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years, and 719468 days lie between 0000-03-01 and the epoch. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Writes the fraction v / 10^prec without trailing zeros (and without the point when it
// is zero) in front of `out`; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    // Digits come from the right, so zeros are skipped only until the first other digit: 1050 with
    // prec 3 puts ".05" in front and returns 1.
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

// `value` (0 <= value < 10^width) in exactly `width` digits.
void AppendDigits(std::string& out, int value, int width) {
  // Room for four digits: `width` must not exceed that.
  char digits[4];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Reads the next `name` of `names` at the front of `text`, consuming it.
bool ConsumeOneOf(std::string_view& text, const char* const* names, size_t count, int* index = nullptr) {
  // The first match wins, which is sound as long as no name in a list begins another. On failure
  // `text` is left as it was.
  for (size_t i = 0; i < count; ++i) {
    const std::string_view name = names[i];
    if (text.starts_with(name)) {
      text.remove_prefix(name.size());
      if (index) *index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool Consume(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Exactly `width` digits.
bool ConsumeDigits(std::string_view& text, size_t width, int& value) {
  // `text` is shortened only on success, but `value` may already be overwritten when a later byte
  // turns out to be no digit.
  if (text.size() < width) return false;
  value = 0;
  for (size_t i = 0; i < width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(width);
  return true;
}

// "08:49:37".
bool ConsumeClock(std::string_view& text, int& hour, int& minute, int& second) {
  return ConsumeDigits(text, 2, hour) && Consume(text, ":") && ConsumeDigits(text, 2, minute) &&
         Consume(text, ":") && ConsumeDigits(text, 2, second);
}

// Months count from 1 by the time FromCivil gets them. The parsers fill the fields from digits, so
// none is negative.
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The one check of a calendar date and time. Leap seconds (60), where `last_second` allows them,
// are read as the next second, as the calendar has no room for them.
std::optional<std::chrono::sys_seconds> FromCivil(const CivilTime& c, int last_second = 60) {
  // The month is checked before DaysIn uses it as an index. Hour, minute and second have no lower
  // check, as digits alone cannot make them negative.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysIn(c.month, c.year) || c.hour > 23 ||
      c.minute > 59 || c.second > last_second) {
    return std::nullopt;
  }
  const int64_t days = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  // A second of 60 simply carries over: 1998-12-31 23:59:60 becomes 1999-01-01 00:00:00.
  return std::chrono::sys_seconds(
      std::chrono::seconds(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second));
}

}  // namespace

std::string FormatRfc3339(WallTime t, bool utc) {
  const std::tm tm = Broken(t, utc);
  // Written digit by digit: every log record carries one of these.
  std::string out;
  out.reserve(26);
  const int year = tm.tm_year + 1900;
  // AppendDigits can write neither a sign nor a fifth digit, so such years go through snprintf.
  if (year < 0 || year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d", year);
    out = buf;
  } else {
    AppendDigits(out, year, 4);
  }
  // Each separator is written before its value, which continues the year as "-01-02T15:04:05".
  for (const auto& [separator, value] :
       {std::pair{'-', tm.tm_mon + 1}, std::pair{'-', tm.tm_mday}, std::pair{'T', tm.tm_hour},
        std::pair{':', tm.tm_min}, std::pair{':', tm.tm_sec}}) {
    out += separator;
    AppendDigits(out, value, 2);
  }
  // A local zone at offset 0 is written as "Z" too, just like UTC.
  out += utc || tm.tm_gmtoff == 0 ? "Z" : Offset(tm.tm_gmtoff, /*colon=*/true);
  return out;
}

std::string FormatRfc1123(WallTime t, bool utc) {
  const std::tm tm = Broken(t, utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d ", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (utc) {
    // Ends in "UTC", which ParseHttpDate does not accept: it wants "GMT".
    out += "UTC";
  } else if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
    out += tm.tm_zone;
  } else {
    out += Offset(tm.tm_gmtoff, /*colon=*/false);
  }
  return out;
}

std::string FormatBackupTime(WallTime t) {
  const std::tm tm = Broken(t, /*utc=*/true);
  // The remainder is negative before the epoch, and 1000 is added below: 1 ms before it gives -1,
  // so 999, which goes with the floored second 23:59:59.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return buf;
}

std::optional<WallTime> ParseBackupTime(std::string_view text) {
  // 2006-01-02T15-04-05.000
  static constexpr std::string_view kLayout = "dddd-dd-ddTdd-dd-dd.ddd";
  // With equal lengths, the fixed positions read below are all inside `text`.
  if (text.size() != kLayout.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kLayout[i] == 'd' ? !digit : text[i] != kLayout[i]) return std::nullopt;
  }
  // Needs no checks of its own: the loop above has proved that these positions hold digits.
  const auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const CivilTime civil{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
  // A second of 60 is refused here: it would be read as the start of the next minute, which is
  // written differently.
  const auto seconds = FromCivil(civil, /*last_second=*/59);
  if (!seconds) return std::nullopt;
  const auto since_epoch = seconds->time_since_epoch() + std::chrono::milliseconds(num(20, 3));
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since_epoch));
}

std::string FormatLocalMicroseconds(WallTime t) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::tm tm = Broken(t, /*utc=*/false);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(((micros % 1000000) + 1000000) % 1000000));
  return text;
}

// Tries three forms in turn. The weekday must be a known name but is not compared with the date.
// Once a weekday and the separator after it have matched, a later mismatch is final, since the
// other forms begin differently.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text) {
  CivilTime c;
  std::string_view rest = text;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (ConsumeOneOf(rest, kDays, 7) && Consume(rest, ", ")) {
    if (ConsumeDigits(rest, 2, c.day) && Consume(rest, " ") && ConsumeOneOf(rest, kMonths, 12, &c.month) &&
        Consume(rest, " ") && ConsumeDigits(rest, 4, c.year) && Consume(rest, " ") &&
        ConsumeClock(rest, c.hour, c.minute, c.second) && Consume(rest, " GMT") && rest.empty()) {
      ++c.month;
      return FromCivil(c);
    }
    return std::nullopt;
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT"
  rest = text;
  // "Sunday, " gets here because the first form finds "Sun" but then no comma. That attempt has
  // consumed part of `rest`, hence the restart from `text`.
  if (ConsumeOneOf(rest, kLongDays, 7) && Consume(rest, ", ")) {
    if (ConsumeDigits(rest, 2, c.day) && Consume(rest, "-") && ConsumeOneOf(rest, kMonths, 12, &c.month) &&
        Consume(rest, "-") && ConsumeDigits(rest, 2, c.year) && Consume(rest, " ") &&
        ConsumeClock(rest, c.hour, c.minute, c.second) && Consume(rest, " GMT") && rest.empty()) {
      ++c.month;
      // Two-digit years 70 to 99 mean 1970 to 1999, and 00 to 69 mean 2000 to 2069.
      c.year += c.year >= 70 ? 1900 : 2000;
      return FromCivil(c);
    }
    return std::nullopt;
  }
  // "Sun Nov  6 08:49:37 1994": the day is padded with a space to two places.
  rest = text;
  if (ConsumeOneOf(rest, kDays, 7) && Consume(rest, " ") && ConsumeOneOf(rest, kMonths, 12, &c.month) &&
      Consume(rest, " ")) {
    // A second space stands for the missing tens digit, so exactly one digit follows; without it
    // the day needs two.
    if (Consume(rest, " ")) {
      if (!ConsumeDigits(rest, 1, c.day)) return std::nullopt;
    } else if (!ConsumeDigits(rest, 2, c.day)) {
      return std::nullopt;
    }
    if (Consume(rest, " ") && ConsumeClock(rest, c.hour, c.minute, c.second) && Consume(rest, " ") &&
        ConsumeDigits(rest, 4, c.year) && rest.empty()) {
      ++c.month;
      return FromCivil(c);
    }
  }
  return std::nullopt;
}

std::string FormatDuration(Duration d) {
  const int64_t count = d.count();
  const bool negative = count < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart; here it correctly
  // becomes 2^63.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string out;
  if (u < 1'000'000'000) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    // Built from the back, smallest unit first: 3661500000000 leaves ".5s" and 3661 seconds, then
    // 1 second, 1 minute and 1 hour go in front, giving "1h1m1.5s".
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    // Larger units appear only when reached, but the smaller ones then stay even at zero: one hour
    // is "1h0m0s". Hours are not split into days.
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace orvex
