#include "pkg/utils/localzone.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utils/utils.h"

namespace utils {
namespace {

// Sets TZ for one test and puts the process's zone back afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  ZoneTest() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  ~ZoneTest() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    LocalZone::ReloadForTest();
  }
  static const LocalZone& Use(const char* tz) {
    setenv("TZ", tz, 1);
    LocalZone::ReloadForTest();
    return LocalZone::Current();
  }
  static int64_t Local(int y, int mo, int d, int h, int mi, int s) {
    return SecondsFromCivil(CivilTime{y, mo, d, h, mi, s});
  }
  static int64_t Utc(int y, int mo, int d, int h, int mi, int s) { return Local(y, mo, d, h, mi, s); }

 private:
  std::optional<std::string> saved_;
};

TEST(CivilTest, DaysAndCarries) {
  struct Case {
    CivilTime in;
    int64_t seconds;
    CivilTime back;  // the normalised form
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0}, 0, {1970, 1, 1, 0, 0, 0}},
      {{1969, 12, 31, 23, 59, 59}, -1, {1969, 12, 31, 23, 59, 59}},
      {{2000, 2, 29, 12, 0, 0}, 951825600, {2000, 2, 29, 12, 0, 0}},  // a leap year of 400
      {{1900, 3, 1, 0, 0, 0}, -2203891200, {1900, 3, 1, 0, 0, 0}},    // 1900 has no 29 February
      {{2100, 2, 28, 23, 59, 59}, 4107542399, {2100, 2, 28, 23, 59, 59}},
      {{2023, 13, 1, 0, 0, 0}, 1704067200, {2024, 1, 1, 0, 0, 0}},  // month 13
      {{2024, 3, 0, 0, 0, 0}, 1709164800, {2024, 2, 29, 0, 0, 0}},  // day 0
      {{1901, 12, 13, 20, 45, 52}, INT32_MIN, {1901, 12, 13, 20, 45, 52}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecondsFromCivil(c.in), c.seconds) << c.in.year << "-" << c.in.month << "-" << c.in.day;
    CivilTime b = CivilFromSeconds(c.seconds);
    EXPECT_EQ((std::vector<int>{b.year, b.month, b.day, b.hour, b.minute, b.second}),
              (std::vector<int>{c.back.year, c.back.month, c.back.day, c.back.hour, c.back.minute, c.back.second}))
        << c.seconds;
  }
}

// The table answers what the C library answers, over a century and a
// half of each zone's history and at every change to the second.
TEST_F(ZoneTest, OffsetsAgreeWithTheCLibrary) {
  const char* zones[] = {
      "Europe/Berlin",
      "America/New_York",
      "Australia/Lord_Howe",  // half-hour summer time
      "America/Sao_Paulo",
      "Pacific/Apia",  // skipped a whole day in 2011
      "Asia/Shanghai",
      "UTC0",
      "EST5EDT,M3.2.0,M11.1.0",  // a rule text instead of a zone file
      "XYZ-5:45",
  };
  for (const char* tz : zones) {
    const LocalZone& z = Use(tz);
    auto libc = [](int64_t t) {
      std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      localtime_r(&tt, &tm);
      return static_cast<int32_t>(tm.tm_gmtoff);
    };
    int mismatches = 0;
    // About every 7 hours, at a different minute each time.
    for (int64_t t = Utc(1890, 1, 1, 0, 0, 0); t < Utc(2120, 1, 1, 0, 0, 0) && mismatches < 5; t += 25'219) {
      if (z.OffsetAt(t) != libc(t)) {
        ++mismatches;
        ADD_FAILURE() << tz << " at " << t << ": " << z.OffsetAt(t) << " != " << libc(t);
      }
    }
    for (int64_t t = Utc(1902, 1, 1, 0, 0, 0); t < Utc(2100, 1, 1, 0, 0, 0); t += 86400) {
      if (libc(t) == libc(t + 86400)) continue;
      // The change to the second: the last second before it and the first
      // after.
      int64_t lo = t, hi = t + 86400;
      while (hi - lo > 1) (libc(lo + (hi - lo) / 2) == libc(t) ? lo : hi) = lo + (hi - lo) / 2;
      EXPECT_EQ(z.OffsetAt(lo), libc(lo)) << tz << " before the change at " << hi;
      EXPECT_EQ(z.OffsetAt(hi), libc(hi)) << tz << " at the change at " << hi;
    }
  }
}

// A zone with summer time: the day the clock goes forward, the day it goes
// back, and the texts of instants on either side.
TEST_F(ZoneTest, DaylightSavingChangesInBothDirections) {
  const LocalZone& z = Use("Europe/Berlin");
  struct Case {
    const char* what;
    int64_t local;
    int64_t want_utc;
  } cases[] = {
      {"winter", Local(2024, 1, 15, 12, 0, 0), Utc(2024, 1, 15, 11, 0, 0)},
      {"summer", Local(2024, 7, 15, 12, 0, 0), Utc(2024, 7, 15, 10, 0, 0)},
      {"last second before the clock goes forward", Local(2024, 3, 31, 1, 59, 59), Utc(2024, 3, 31, 0, 59, 59)},
      {"first second after it", Local(2024, 3, 31, 3, 0, 0), Utc(2024, 3, 31, 1, 0, 0)},
      {"a time the clock skips", Local(2024, 3, 31, 2, 30, 0), Utc(2024, 3, 31, 1, 30, 0)},
      {"before the clock goes back", Local(2024, 10, 27, 1, 59, 59), Utc(2024, 10, 26, 23, 59, 59)},
      {"a time shown twice: the earlier", Local(2024, 10, 27, 2, 30, 0), Utc(2024, 10, 27, 0, 30, 0)},
      {"after the hour shown twice", Local(2024, 10, 27, 3, 0, 0), Utc(2024, 10, 27, 2, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(z.UtcOf(c.local), c.want_utc) << c.what;

  // Every quarter hour of both days reads back as itself, except the
  // second pass of the hour shown twice, which reads as the first.
  for (int64_t day : {Utc(2024, 3, 30, 12, 0, 0), Utc(2024, 10, 26, 12, 0, 0)}) {
    for (int64_t u = day; u < day + 86400; u += 900) {
      int64_t local = u + z.OffsetAt(u);
      int64_t back = z.UtcOf(local);
      bool second_pass = u >= Utc(2024, 10, 27, 1, 0, 0) && u < Utc(2024, 10, 27, 2, 0, 0);
      EXPECT_EQ(back, second_pass ? u - 3600 : u) << u;
    }
  }

  using namespace std::chrono;
  struct Text {
    int64_t utc;
    const char* want;
  } texts[] = {
      {Utc(2024, 3, 31, 0, 59, 59), "2024-03-31T01:59:59+01:00"},
      {Utc(2024, 3, 31, 1, 0, 0), "2024-03-31T03:00:00+02:00"},
      {Utc(2024, 10, 27, 0, 30, 0), "2024-10-27T02:30:00+02:00"},
      {Utc(2024, 10, 27, 1, 30, 0), "2024-10-27T02:30:00+01:00"},
  };
  for (const auto& t : texts) EXPECT_EQ(FormatRFC3339Nano(TimePoint{} + seconds(t.utc)), t.want) << t.utc;
}

// Away from the changes the reading of a wall-clock time is mktime's, also
// outside the years the table covers.
TEST_F(ZoneTest, WallClockTimesAsMktimeReadsThem) {
  const LocalZone& z = Use("America/New_York");
  for (int64_t local = Local(1850, 6, 1, 0, 0, 0); local < Local(2200, 1, 1, 0, 0, 0); local += 86400 * 97 + 3607) {
    CivilTime c = CivilFromSeconds(local);
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = -1;
    int64_t want = static_cast<int64_t>(std::mktime(&tm));
    // Within three hours of a change mktime's choice depends on its
    // earlier calls; those times are pinned above.
    if (z.OffsetAt(want - 3 * 3600) != z.OffsetAt(want + 3 * 3600)) continue;
    EXPECT_EQ(z.UtcOf(local), want) << c.year << "-" << c.month << "-" << c.day << " " << c.hour;
  }
}

}  // namespace
}  // namespace utils
