/*
 * Pins the time texts to the character and the two parsers to the exact instants they return.
 * Tables pair literal inputs with expected results, and a failed row prints its input or zone. The
 * zone-dependent tests hold a ScopedTimeZone while they format, and they share kInstant, whose 123
 * ms show which forms drop the fraction and which keep it.
 */
#include "libs/base/time_format.h"

#include <gtest/gtest.h>

#include "libs/base/test_util.h"

namespace orvex {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-05-06T07:08:09.123Z
const WallTime kInstant = WallTime(seconds(1714979289) + milliseconds(123));

// Rows sit on both sides of each unit change: 999 ns stays in ns and 1000 ns becomes 1µs, while
// 999,999,999 ns is still 999.999999ms. From one minute up the smaller units stay even when zero
// ("1m0s"), and hours do not roll over into days ("25h...").
TEST(FormatDurationTest, UsesTheLargestFittingUnit) {
  const struct {
    Duration d;
    const char* expected;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(250), "250ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(60), "1m0s"},
      {minutes(2) + milliseconds(3250), "2m3.25s"},
      {hours(1), "1h0m0s"},
      {hours(25) + seconds(1) + nanoseconds(1), "25h0m1.000000001s"},
      {-milliseconds(1500), "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.expected) << c.d.count() << "ns";
}

// St. John's checks that a negative offset applies to hours and minutes alike: 07:08:09 less 2:30
// is 04:38:09, written -02:30. The UTC texts are repeated under each zone, so a formatter that let
// the zone leak into them would fail in the first three rows.
TEST(RecordTimeTest, UtcFormsIgnoreTheZoneAndLocalFormsFollowIt) {
  const struct {
    const char* tz;
    const char* rfc3339_local;
    const char* rfc1123_local;
  } cases[] = {
      {"Europe/Berlin", "2024-05-06T09:08:09+02:00", "Mon, 06 May 2024 09:08:09 CEST"},
      {"America/St_Johns", "2024-05-06T04:38:09-02:30", "Mon, 06 May 2024 04:38:09 NDT"},
      {"Asia/Kolkata", "2024-05-06T12:38:09+05:30", "Mon, 06 May 2024 12:38:09 IST"},
      {"UTC", "2024-05-06T07:08:09Z", "Mon, 06 May 2024 07:08:09 UTC"},
  };
  for (const auto& c : cases) {
    testing::ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatRfc3339(kInstant, /*utc=*/true), "2024-05-06T07:08:09Z") << c.tz;
    EXPECT_EQ(FormatRfc1123(kInstant, /*utc=*/true), "Mon, 06 May 2024 07:08:09 UTC") << c.tz;
    EXPECT_EQ(FormatBackupTime(kInstant), "2024-05-06T07-08-09.123") << c.tz;
    EXPECT_EQ(FormatRfc3339(kInstant, /*utc=*/false), c.rfc3339_local) << c.tz;
    EXPECT_EQ(FormatRfc1123(kInstant, /*utc=*/false), c.rfc1123_local) << c.tz;
  }
}

// The pre-epoch value, -86400 s + 5 ms, is 1969-12-31T00:00:00.005. Its milliseconds count forward
// from the second below, so rounding toward zero would break the round trip.
TEST(BackupTimeTest, ReadsBackOnlyItsOwnLayout) {
  EXPECT_EQ(ParseBackupTime("2024-05-06T07-08-09.123"), kInstant);
  EXPECT_EQ(ParseBackupTime("2024-02-29T00-00-00.000"), WallTime(seconds(1709164800)));
  // Before the epoch too: a backup with such a name is simply the oldest.
  EXPECT_EQ(ParseBackupTime(FormatBackupTime(WallTime(-seconds(86400) + milliseconds(5)))),
            WallTime(-seconds(86400) + milliseconds(5)));
  // Length alone does not decide: "+024-..." has the right 23 characters but a sign where a digit
  // belongs, and 2023-02-29 has the right shape but no such day exists.
  for (const char* bad : {"", "2024-05-06T07-08-09", "2024-05-06T07-08-09.12", "2024-05-06T07-08-09.1234",
                          "2024-05-06T07:08:09.123", "2024-05-06 07-08-09.123", "2024-13-06T07-08-09.123",
                          "2023-02-29T07-08-09.123", "2024-05-00T07-08-09.123", "2024-05-06T24-08-09.123",
                          "2024-05-06T07-60-09.123", "2024-05-06T07-08-60.123", "2024-05-06T07-08-09.12x",
                          "+024-05-06T07-08-09.123"}) {
    EXPECT_FALSE(ParseBackupTime(bad).has_value()) << bad;
  }
}

// The three forms of an HTTP-date name the same instant; anything else is not a date.
TEST(HttpDateTest, ReadsTheThreeFormsAndNothingElse) {
  using Date = std::chrono::sys_seconds;
  const Date sunday = Date(seconds(784111777));  // 1994-11-06T08:49:37Z
  // The 01-Jan-70 row expects a value of zero seconds, which must stay distinct from nullopt. In
  // the asctime form the day fills two columns, so "Nov  6" and "Nov 06" are read but "Nov 6" is
  // not.
  const struct {
    const char* text;
    std::optional<Date> expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
      {"Sunday, 06-Nov-94 08:49:37 GMT", sunday},
      {"Sun Nov  6 08:49:37 1994", sunday},
      {"Mon, 06 May 2024 07:08:09 GMT", Date(seconds(1714979289))},
      {"Monday, 06-May-24 07:08:09 GMT", Date(seconds(1714979289))},
      {"Thu May 16 07:08:09 2024", Date(seconds(1714979289 + 10 * 86400))},
      {"Thu, 29 Feb 2024 23:59:59 GMT", Date(seconds(1709251199))},
      {"Thursday, 01-Jan-70 00:00:00 GMT", Date(seconds(0))},
      // Past the end of a WallTime (2262), and long before its start.
      {"Fri, 31 Dec 9999 23:59:59 GMT", Date(seconds(253402300799))},
      {"Mon, 01 Jan 0001 00:00:00 GMT", Date(seconds(-62135596800))},
      {"Fri, 06 Nov 1994 08:49:37 GMT", sunday},  // a wrong day name does not change the date
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Wed, 29 Feb 2023 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 06 08:49:37 1994", sunday},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.expected) << c.text;
}

TEST(LocalMicrosecondsTest, FollowsTheZoneToTheMicrosecond) {
  const WallTime t = kInstant + microseconds(456);
  {
    testing::ScopedTimeZone zone("UTC");
    EXPECT_EQ(FormatLocalMicroseconds(t), "2024/05/06 07:08:09.123456");
  }
  testing::ScopedTimeZone zone("Europe/Berlin");
  EXPECT_EQ(FormatLocalMicroseconds(t), "2024/05/06 09:08:09.123456");
  // One microsecond before the epoch is 23:59:59.999999 UTC on 31 December 1969. Berlin is one
  // hour ahead in winter, hence 00:59:59 on 1 January; the second must be rounded down, not toward
  // zero.
  EXPECT_EQ(FormatLocalMicroseconds(WallTime(-microseconds(1))), "1970/01/01 00:59:59.999999");
}

}  // namespace
}  // namespace orvex
