/*
 * Turns a layout string into a list of elements once, in the constructor, and then uses that list
 * in both directions: Format walks it to write a time, and Matches walks it to test whether a text
 * could have been written that way. Layout characters that form no known token become literal
 * text, so parsing has no failure case. The list does not change after construction. The switches
 * in Format and Lengths mirror each other: a part whose written form changes in one needs the same
 * change in the other, or Matches will reject Format's own output.
 */
#include "pkg/logger/time_layout.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>

#include <fmt/format.h>

namespace logger {
namespace {

// Indexed by tm_mon, which counts from 0. The short names are the first three letters of these,
// both when writing and when matching.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
// Starts with Sunday because tm_wday is 0 on Sunday.
constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

TimeLayout::TimeLayout(std::string_view layout) {
  // Returns the number of layout characters the token took, so a case below can append the element
  // and set `n` in one expression.
  auto add = [&](Part part, size_t n, Element e = {}) {
    e.part = part;
    elements_.push_back(std::move(e));
    return n;
  };
  // Joins neighbouring literal characters into one kText element, even though the main loop hands
  // them over one at a time.
  auto add_text = [&](std::string_view text) {
    if (elements_.empty() || elements_.back().part != Part::kText) elements_.push_back({});
    elements_.back().text.append(text);
    return text.size();
  };
  // "-0700" and its kin: how many digits, and whether with colons.
  auto zone = [&](std::string_view rest, bool z_for_utc) -> size_t {
    // Longer forms come before their own prefixes: if "0700" were tried first, "-070000" would
    // become a four-digit zone followed by a literal "00". The leading '-' or 'Z' is skipped
    // before comparing.
    struct Form {
      std::string_view text;
      int digits;
      bool colons;
    } forms[] = {{"070000", 6, false}, {"07:00:00", 6, true}, {"0700", 4, false}, {"07:00", 4, true}, {"07", 2, false}};
    for (const auto& f : forms)
      if (rest.substr(1).starts_with(f.text))
        return add(Part::kZone, 1 + f.text.size(), {.digits = f.digits, .colons = f.colons, .z_for_utc = z_for_utc});
    return 0;
  };
  size_t i = 0;
  while (i < layout.size()) {
    std::string_view rest = layout.substr(i);
    auto is = [&](std::string_view s) { return rest.starts_with(s); };
    // Stays 0 when no token starts here, which sends the character to the literal text after the
    // switch.
    size_t n = 0;
    switch (rest[0]) {
      case 'J':
        n = is("January") ? add(Part::kMonthName, 7) : is("Jan") ? add(Part::kMonthShort, 3) : 0;
        break;
      case 'M':
        n = is("Monday") ? add(Part::kWeekday, 6)
            : is("Mon")  ? add(Part::kWeekdayShort, 3)
            : is("MST")  ? add(Part::kZoneName, 3)
                         : 0;
        break;
      case '0':
        // The second digit picks the part: "05" gives index 4, kSecond2. "00" is a token only as
        // the start of "002"; in "001" the first '0' is literal and "01" is then read as the
        // month.
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          constexpr Part two[] = {Part::kMonth2,  Part::kDay2,    Part::kHour12Two,
                                  Part::kMinute2, Part::kSecond2, Part::kYear2};
          n = add(two[rest[1] - '1'], 2);
        } else if (is("002")) {
          n = add(Part::kYearDay3, 3);
        }
        break;
      case '1':
        // A digit in the layout is a token wherever it stands, so "10" is the month followed by a
        // literal '0'.
        n = is("15") ? add(Part::kHour, 2) : add(Part::kMonth, 1);
        break;
      case '2':
        n = is("2006") ? add(Part::kYear, 4) : add(Part::kDay, 1);
        break;
      case '_':
        // Must be tested before "_2", which would otherwise take the '2' of the year as a
        // space-padded day.
        if (is("_2006")) {
          add_text("_");
          n = 1 + add(Part::kYear, 4);
        } else if (is("__2")) {
          n = add(Part::kYearDaySpace, 3);
        } else if (is("_2")) {
          n = add(Part::kDaySpace, 2);
        }
        break;
      case '3':
        n = add(Part::kHour12, 1);
        break;
      case '4':
        n = add(Part::kMinute, 1);
        break;
      case '5':
        n = add(Part::kSecond, 1);
        break;
      case 'P':
        n = is("PM") ? add(Part::kPM, 2) : 0;
        break;
      case 'p':
        n = is("pm") ? add(Part::kPMLower, 2) : 0;
        break;
      case '-':
        n = zone(rest, false);
        break;
      case 'Z':
        n = zone(rest, true);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s after the separator, not followed by another
        // digit, is the fraction of the second.
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          // `j` ends up counting the separator and the run, so ".000" gives 4 and three digits.
          size_t j = 1;
          while (j < rest.size() && rest[j] == rest[1]) ++j;
          // A following digit means the run belongs to something else: in "04.05" the point is
          // literal and "05" is the second.
          if (j == rest.size() || !std::isdigit(static_cast<unsigned char>(rest[j])))
            n = add(Part::kFraction, j,
                    {.text = std::string(1, rest[0]), .digits = static_cast<int>(j - 1), .trim = rest[1] == '9'});
        }
        break;
      default:
        break;
    }
    // Takes at least one character each time round, so the loop ends for every layout.
    i += n > 0 ? n : add_text(rest.substr(0, 1));
  }
}

std::string TimeLayout::Format(std::chrono::system_clock::time_point t) const {
  using namespace std::chrono;
  // Rounds down rather than towards zero, which keeps the nanoseconds non-negative before 1970
  // too: -0.3 s becomes second -1 plus 700,000,000 ns.
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  time_t tt = secs.time_since_epoch().count();
  struct tm tm {};
  localtime_r(&tt, &tm);
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::string out;
  auto put = [&]<class... A>(fmt::format_string<A...> f, A&&... a) {
    fmt::format_to(std::back_inserter(out), f, std::forward<A>(a)...);
  };
  for (const auto& e : elements_) {
    switch (e.part) {
      case Part::kText:
        out += e.text;
        break;
      case Part::kYear:
        put("{:04}", tm.tm_year + 1900);
        break;
      case Part::kYear2:
        put("{:02}", (tm.tm_year + 1900) % 100);
        break;
      case Part::kMonthName:
        out += kMonths[tm.tm_mon];
        break;
      case Part::kMonthShort:
        out.append(kMonths[tm.tm_mon], 3);
        break;
      case Part::kMonth:
        put("{}", tm.tm_mon + 1);
        break;
      case Part::kMonth2:
        put("{:02}", tm.tm_mon + 1);
        break;
      case Part::kDay:
        put("{}", tm.tm_mday);
        break;
      case Part::kDay2:
        put("{:02}", tm.tm_mday);
        break;
      case Part::kDaySpace:
        put("{:2}", tm.tm_mday);
        break;
      case Part::kYearDay3:
        // tm_yday counts from 0, so January 1st is written "001".
        put("{:03}", tm.tm_yday + 1);
        break;
      case Part::kYearDaySpace:
        put("{:3}", tm.tm_yday + 1);
        break;
      case Part::kWeekday:
        out += kWeekdays[tm.tm_wday];
        break;
      case Part::kWeekdayShort:
        out.append(kWeekdays[tm.tm_wday], 3);
        break;
      case Part::kHour:
        put("{:02}", tm.tm_hour);
        break;
      case Part::kHour12:
        put("{}", hour12);
        break;
      case Part::kHour12Two:
        put("{:02}", hour12);
        break;
      case Part::kMinute:
        put("{}", tm.tm_min);
        break;
      case Part::kMinute2:
        put("{:02}", tm.tm_min);
        break;
      case Part::kSecond:
        put("{}", tm.tm_sec);
        break;
      case Part::kSecond2:
        put("{:02}", tm.tm_sec);
        break;
      case Part::kPM:
        out += tm.tm_hour >= 12 ? "PM" : "AM";
        break;
      case Part::kPMLower:
        out += tm.tm_hour >= 12 ? "pm" : "am";
        break;
      case Part::kZoneName:
      case Part::kZone: {
        long off = tm.tm_gmtoff;
        // Without an abbreviation the zone name falls through to the numeric form below, as sign,
        // hours and minutes.
        if (e.part == Part::kZoneName && tm.tm_zone && *tm.tm_zone) {
          out += tm.tm_zone;
          break;
        }
        if (e.z_for_utc && off == 0) {
          out += 'Z';
          break;
        }
        out += off < 0 ? '-' : '+';
        // The sign is already written; dividing a negative offset would put a minus into each
        // piece. For -12600 this gives "-", then 03 and 30.
        off = std::labs(off);
        int digits = e.part == Part::kZoneName ? 4 : e.digits;
        const char* sep = e.colons ? ":" : "";
        put("{:02}", off / 3600);
        if (digits >= 4) put("{}{:02}", sep, off % 3600 / 60);
        if (digits >= 6) put("{}{:02}", sep, off % 60);
        break;
      }
      case Part::kFraction: {
        // The clock value is split down to nanoseconds, so digits past the ninth are not written.
        // Lengths applies the same cap.
        int digits = std::min(e.digits, 9);
        // Three digits give a scale of 1,000,000, so 12,345,678 ns is written "012". The division
        // cuts off rather than rounds, so a fraction cannot carry into the second already written.
        int64_t scale = 1;
        for (int k = digits; k < 9; ++k) scale *= 10;
        std::string frac = fmt::format("{:0{}}", nanos / scale, digits);
        // With ".999", 120 ms is first "120" and ends as ".12".
        if (e.trim) {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          if (frac.empty()) break;  // a whole second shows no separator either
        }
        out += e.text;
        out += frac;
        break;
      }
    }
  }
  return out;
}

bool TimeLayout::Matches(std::string_view text) const { return MatchesFrom(0, text); }

bool TimeLayout::MatchesFrom(size_t element, std::string_view text) const {
  // Backtracking search: each length the element allows is tried, and the rest must fit the
  // remaining elements. For layout "12" (month, day) and text "111", a one-digit month and
  // one-digit day leave a '1' over, but a two-digit day fits. An empty layout matches only empty
  // text.
  if (element == elements_.size()) return text.empty();
  for (size_t n : Lengths(elements_[element], text))
    if (MatchesFrom(element + 1, text.substr(n))) return true;
  return false;
}

std::vector<size_t> TimeLayout::Lengths(const Element& e, std::string_view text) {
  // False past the end of the text, so the helpers below can probe positions without checking the
  // size first.
  auto digit = [&](size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
      if (!digit(i)) return false;
    return true;
  };
  std::vector<size_t> out;
  // A number of `min` to `max` digits, as "{}" writes it.
  auto number = [&](size_t min, size_t max) {
    // Checks digits from position min - 1 on; anything before that is the caller's to check. "12"
    // with 1 to 2 digits yields both lengths, and the search decides between them.
    for (size_t n = min; n <= max && digit(n - 1); ++n) out.push_back(n);
  };
  // `width` characters, as "{:<width>}" writes a number: spaces, then digits.
  auto padded = [&](size_t width) {
    // Stops one short of the width, so at least one digit is required: " 5" and "15" fit a width
    // of 2, two spaces do not.
    size_t i = 0;
    while (i + 1 < width && i < text.size() && text[i] == ' ') ++i;
    if (digits(i, width - i)) out.push_back(width);
  };
  auto one_of = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (text.starts_with(w)) out.push_back(w.size());
  };
  auto names = [&](const auto& list, size_t len) {
    for (const char* name : list) {
      std::string_view w(name);
      // A `len` of 0 means the full name.
      if (len > 0) w = w.substr(0, len);
      if (text.starts_with(w)) out.push_back(w.size());
    }
  };
  // "+08", "+0800", "+08:00", "+08:00:00" and their kin.
  auto offset = [&](int parts, bool colons) {
    if (text.empty() || (text[0] != '+' && text[0] != '-') || !digits(1, 2)) return;
    size_t n = 3;
    for (int k = 1; k < parts; ++k) {
      // The comparison also steps `n` past the colon, leaving it on the next pair of digits.
      if (colons && (n >= text.size() || text[n++] != ':')) return;
      if (!digits(n, 2)) return;
      n += 2;
    }
    out.push_back(n);
  };
  switch (e.part) {
    case Part::kText:
      if (text.starts_with(e.text)) out.push_back(e.text.size());
      break;
    case Part::kYear:
      if (digits(0, 4)) out.push_back(4);
      break;
    case Part::kYear2:
    case Part::kMonth2:
    case Part::kDay2:
    case Part::kHour:
    case Part::kHour12Two:
    case Part::kMinute2:
    case Part::kSecond2:
      if (digits(0, 2)) out.push_back(2);
      break;
    case Part::kYearDay3:
      if (digits(0, 3)) out.push_back(3);
      break;
    case Part::kMonth:
    case Part::kDay:
    case Part::kHour12:
    case Part::kMinute:
    case Part::kSecond:
      number(1, 2);
      break;
    case Part::kDaySpace:
      padded(2);
      break;
    case Part::kYearDaySpace:
      padded(3);
      break;
    case Part::kMonthName:
      names(kMonths, 0);
      break;
    case Part::kMonthShort:
      names(kMonths, 3);
      break;
    case Part::kWeekday:
      names(kWeekdays, 0);
      break;
    case Part::kWeekdayShort:
      names(kWeekdays, 3);
      break;
    case Part::kPM:
      one_of({"AM", "PM"});
      break;
    case Part::kPMLower:
      one_of({"am", "pm"});
      break;
    // Every prefix of the letters is offered, since literal letters may follow the zone: in "CETx"
    // the name may end after "CET".
    case Part::kZoneName: {
      // The zone's abbreviation, which some zones write as an offset, or
      // the offset where the zone has none.
      size_t letters = 0;
      while (letters < text.size() && std::isalpha(static_cast<unsigned char>(text[letters]))) out.push_back(++letters);
      offset(1, false);
      offset(2, false);
      break;
    }
    case Part::kZone:
      if (e.z_for_utc && text.starts_with('Z')) out.push_back(1);
      // Two digits to a part, so 4 digits means hours and minutes.
      offset(e.digits / 2, e.colons);
      break;
    case Part::kFraction: {
      const size_t most = static_cast<size_t>(std::min(e.digits, 9));
      // Has to come before the separator check, because a whole second is written with no
      // separator at all.
      if (e.trim) out.push_back(0);  // a whole second
      if (!text.starts_with(e.text)) break;
      // The separator sits at position 0, so lengths start at 2. For ".12" under ".999" the
      // candidates are 0, 2 and 3; the fixed form accepts just its full width.
      if (e.trim)
        number(2, 1 + most);
      else if (digits(1, most))
        out.push_back(1 + most);
      break;
    }
  }
  return out;
}

}  // namespace logger
