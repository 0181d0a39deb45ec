// Times written by a layout in the reference-time style that the agent's
// configuration files already use for their time formats: the layout is an
// example of one fixed moment, Mon Jan 2 15:04:05.000000000 MST 2006, and
// each part of it stands for that part of the time. "2006-01-02 15:04:05.000"
// gives "2024-03-05 09:07:30.012"; text that names no part is copied.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace logger {

class TimeLayout {
 public:
  // Any text is a layout; parsed once, so that formatting a line's time
  // scans nothing.
  explicit TimeLayout(std::string_view layout);

  // The local time `t` as the layout shows it.
  std::string Format(std::chrono::system_clock::time_point t) const;
  // Whether `text` has the form of Format's output, whole: each part's
  // digits, padding, names or signs in its place and the layout's other
  // text as it is. The values are not checked against a calendar.
  bool Matches(std::string_view text) const;

 private:
  enum class Part {
    kText,
    kYear,          // 2006
    kYear2,         // 06
    kMonthName,     // January
    kMonthShort,    // Jan
    kMonth,         // 1
    kMonth2,        // 01
    kDay,           // 2
    kDay2,          // 02
    kDaySpace,      // _2
    kYearDay3,      // 002
    kYearDaySpace,  // __2
    kWeekday,       // Monday
    kWeekdayShort,  // Mon
    kHour,          // 15
    kHour12,        // 3
    kHour12Two,     // 03
    kMinute,        // 4
    kMinute2,       // 04
    kSecond,        // 5
    kSecond2,       // 05
    kPM,            // PM
    kPMLower,       // pm
    kZoneName,      // MST
    kZone,          // -0700, -07:00, -07, -070000, -07:00:00 (and Z... forms)
    kFraction,      // .000 (fixed digits) or .999 (trailing zeros dropped)
  };
  struct Element {
    Part part = Part::kText;
    std::string text;        // kText: the text; kFraction: the separator
    int digits = 0;          // kFraction: how many; kZone: 2 (hours), 4 (+minutes), 6 (+seconds)
    bool colons = false;     // kZone: "-07:00" rather than "-0700"
    bool z_for_utc = false;  // kZone: "Z" at offset 0
    bool trim = false;       // kFraction: the ".999" form
  };
  // How many characters at the start of `text` element `e` could have
  // written, each possibility once.
  static std::vector<size_t> Lengths(const Element& e, std::string_view text);
  bool MatchesFrom(size_t element, std::string_view text) const;

  std::vector<Element> elements_;
};

}  // namespace logger
