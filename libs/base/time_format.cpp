#include "libs/base/time_format.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace orvex {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whole seconds since the epoch, rounded towards the past like a calendar reading.
std::time_t FloorSeconds(WallTime t) {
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
  const long minutes = (gmtoff < 0 ? -gmtoff : gmtoff) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, minutes / 60, minutes % 60);
  return buf;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDaysIn[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Writes the fraction v / 10^prec without trailing zeros (and without the point when it
// is zero) in front of `out`; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

// `value` (0 <= value < 10^width) in exactly `width` digits.
void AppendDigits(std::string& out, int value, int width) {
  char digits[4];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatRfc3339(WallTime t, bool utc) {
  const std::tm tm = Broken(t, utc);
  // Written digit by digit: every log record carries one of these.
  std::string out;
  out.reserve(26);
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d", year);
    out = buf;
  } else {
    AppendDigits(out, year, 4);
  }
  for (const auto& [separator, value] :
       {std::pair{'-', tm.tm_mon + 1}, std::pair{'-', tm.tm_mday}, std::pair{'T', tm.tm_hour},
        std::pair{':', tm.tm_min}, std::pair{':', tm.tm_sec}}) {
    out += separator;
    AppendDigits(out, value, 2);
  }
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
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return buf;
}

std::optional<WallTime> ParseBackupTime(std::string_view text) {
  // 2006-01-02T15-04-05.000
  static constexpr std::string_view kLayout = "dddd-dd-ddTdd-dd-dd.ddd";
  if (text.size() != kLayout.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kLayout[i] == 'd' ? !digit : text[i] != kLayout[i]) return std::nullopt;
  }
  const auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2), ms = num(20, 3);
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const auto since_epoch =
      std::chrono::seconds(days * 86400 + hour * 3600 + minute * 60 + second) + std::chrono::milliseconds(ms);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since_epoch));
}

std::string FormatDuration(Duration d) {
  const int64_t count = d.count();
  const bool negative = count < 0;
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
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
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
