#include "pkg/logger/time_layout.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace logger {
namespace {

using namespace std::chrono;

// A fixed zone for the duration of a test.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  static void Use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Local time of the zone in use.
  static system_clock::time_point At(int y, int mon, int d, int h, int min, int s, int64_t nanos) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = min;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(::mktime(&tm)) + duration_cast<system_clock::duration>(nanoseconds(nanos));
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, EveryPartOfTheLayout) {
  struct Case {
    const char* zone;
    const char* layout;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {"CST-8", "2006-01-02 15:04:05.000", 12345678, "2024-03-05 21:07:30.012"},
      {"CST-8", "2006-01-02T15:04:05.999999999Z07:00", 12345678, "2024-03-05T21:07:30.012345678+08:00"},
      {"CST-8", "Mon Jan _2 3:4:5 PM MST 06", 0, "Tue Mar  5 9:7:30 PM CST 24"},
      {"CST-8", "Monday, January 2, 2006 -0700 -07 -07:00:00 Z0700", 0,
       "Tuesday, March 5, 2024 +0800 +08 +08:00:00 +0800"},
      {"CST-8", "002 __2 03pm .999 ,000000", 12000000, "065  65 09pm .012 ,012000"},
      // A whole second: the trimmed fraction leaves out its separator too.
      {"CST-8", "05.999|05.000", 0, "30|30.000"},
      // Text that names no part is copied, digits that do not are too.
      {"CST-8", "at 2006/01/02 (day 7, 8)", 0, "at 2024/03/05 (day 7, 8)"},
      {"UTC0", "15:04 Z07:00 -07:00 Z0700", 0, "21:07 Z +00:00 Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    Use(c.zone);
    EXPECT_EQ(TimeLayout(c.layout).Format(At(2024, 3, 5, 21, 7, 30, c.nanos)), c.want);
  }
}

// What the cleaner of rotated files goes by: the form of the layout's
// output, with the widths and names each part can write.
TEST_F(ZoneTest, MatchesWhatTheLayoutWrites) {
  struct Case {
    const char* layout;
    const char* text;
    bool want;
  } cases[] = {
      {"2006-01-02", "2024-03-05", true},
      {"2006-01-02", "2024-3-05", false},
      {"2006-01-02", "2024-03-05-copy", false},
      {"2006-01-02", "incident42", false},
      {"2006-01-02", "", false},
      {"2006-01-02T15-04-05.000", "2024-03-05T21-07-30.012", true},
      {"2006-01-02T15-04-05.000", "2024-03-05T21-07-30.01", false},
      {"2006-1-2", "2024-3-15", true},
      {"2006-1-2", "2024-123-1", false},
      // A trimmed fraction may be left out whole, never half.
      {"15:04:05.999", "21:07:30", true},
      {"15:04:05.999", "21:07:30.5", true},
      {"15:04:05.999", "21:07:30.", false},
      {"15:04:05.999", "21:07:30.1234", false},
      {"Mon Jan _2 3:4:5 PM MST 06", "Tue Mar  5 9:7:30 PM CST 24", true},
      {"Mon Jan _2 3:4:5 PM MST 06", "Tue Mar 15 12:59:30 AM +08 24", true},
      {"Mon Jan _2 3:4:5 PM MST 06", "Tue Mar   5 9:7:30 PM CST 24", false},
      {"Mon Jan _2 3:4:5 PM MST 06", "Tue Mxr  5 9:7:30 PM CST 24", false},
      {"Monday, January 2 002 __2", "Tuesday, March 5 065  65", true},
      {"Z07:00 -0700 -07:00:00", "Z +0800 +08:00:00", true},
      {"Z07:00 -0700 -07:00:00", "+08:00 +08:00 +08:00:00", false},
  };
  Use("CST-8");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " | " + c.text);
    EXPECT_EQ(TimeLayout(c.layout).Matches(c.text), c.want);
  }
  // And whatever Format writes.
  for (const char* layout : {"2006-01-02 15:04:05.000", "Mon Jan _2 3:4:5.999 PM MST 2006 Z07:00", "__2 002 pm"}) {
    SCOPED_TRACE(layout);
    for (int64_t nanos : {0, 500000000, 12345678})
      EXPECT_TRUE(TimeLayout(layout).Matches(TimeLayout(layout).Format(At(2024, 3, 5, 21, 7, 30, nanos))));
  }
}

}  // namespace
}  // namespace logger
