/*
 * Turns the kinds a database value may hold into the C++ type a caller asks for, and turns
 * instants into local wall-clock fields and back. Each numeric conversion visits the variant with
 * one overload per kind, so NULL becomes zero and a kind that cannot be converted becomes an error
 * Status. Text reaches the time half through LocalText, which, like DeletionStamp, formats the
 * fields that ToLocal computes with the process's current local zone.
 */
#include "pkg/storage/db/value.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/utils/localzone.h"

namespace storage::db {

namespace {

template <class T>
Expected<T> ParseNumber(const std::string& s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer must be checked too:
  // "12x" parses as 12 but is refused. Empty text, leading spaces and a leading "+" are refused as
  // well.
  if (ec != std::errc() || p != s.data() + s.size()) return Status::Failf("converting \"{}\" to a number", s);
  return v;
}

}  // namespace

Expected<int64_t> Value::Int() const {
  struct V {
    Expected<int64_t> operator()(std::monostate) const { return int64_t{0}; }
    Expected<int64_t> operator()(int64_t v) const { return v; }
    Expected<int64_t> operator()(uint64_t v) const {
      if (v > static_cast<uint64_t>(INT64_MAX)) return Status::Failf("value {} overflows a signed integer", v);
      return static_cast<int64_t>(v);
    }
    // The cast drops the fraction toward zero: 2.9 gives 2.
    Expected<int64_t> operator()(double v) const { return static_cast<int64_t>(v); }
    Expected<int64_t> operator()(const std::string& v) const { return ParseNumber<int64_t>(v); }
    Expected<int64_t> operator()(Time) const { return Status::Fail("converting a time to an integer"); }
  };
  return std::visit(V{}, v_);
}

Expected<uint64_t> Value::Uint() const {
  struct V {
    Expected<uint64_t> operator()(std::monostate) const { return uint64_t{0}; }
    Expected<uint64_t> operator()(int64_t v) const {
      if (v < 0) return Status::Failf("value {} is negative", v);
      return static_cast<uint64_t>(v);
    }
    Expected<uint64_t> operator()(uint64_t v) const { return v; }
    Expected<uint64_t> operator()(double v) const { return static_cast<uint64_t>(v); }
    Expected<uint64_t> operator()(const std::string& v) const { return ParseNumber<uint64_t>(v); }
    Expected<uint64_t> operator()(Time) const { return Status::Fail("converting a time to an integer"); }
  };
  return std::visit(V{}, v_);
}

Expected<double> Value::Double() const {
  struct V {
    Expected<double> operator()(std::monostate) const { return 0.0; }
    Expected<double> operator()(int64_t v) const { return static_cast<double>(v); }
    Expected<double> operator()(uint64_t v) const { return static_cast<double>(v); }
    Expected<double> operator()(double v) const { return v; }
    Expected<double> operator()(const std::string& v) const {
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      // strtod reports no error for text without a number, it just returns 0 with `end` at the
      // start; hence the test for empty text and for unread characters.
      if (v.empty() || end != v.c_str() + v.size()) return Status::Failf("converting \"{}\" to a number", v);
      return d;
    }
    Expected<double> operator()(Time) const { return Status::Fail("converting a time to a number"); }
  };
  return std::visit(V{}, v_);
}

Expected<bool> Value::Bool() const {
  // Text is matched here first because Int cannot read "true", "false" or an empty string. Other
  // text falls through to Int, so "2" is true and "yes" is an error.
  if (auto* s = std::get_if<std::string>(&v_)) {
    if (*s == "1" || *s == "true") return true;
    if (*s == "0" || *s == "false" || s->empty()) return false;
  }
  auto i = Int();
  if (!i) return i.Err();
  return *i != 0;
}

std::string Value::Text() const {
  struct V {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(Time t) const { return LocalText(t); }
  };
  return std::visit(V{}, v_);
}

Expected<Time> Value::AsTime() const {
  // NULL gives the epoch. Text is not parsed, so a time has to arrive as a time.
  if (IsNull()) return Time{};
  if (auto* t = std::get_if<Time>(&v_)) return *t;
  return Status::Fail("converting a non-time value to a time");
}

LocalDateTime ToLocal(Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // Division rounds toward zero, so instants before 1970 need a borrow: -1 ms gives secs 0 and
  // frac -1, which become -1 and 999, that is 23:59:59.999 of the day before in UTC.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  utils::CivilTime c = utils::CivilFromSeconds(secs + utils::LocalZone::Current().OffsetAt(secs));
  return LocalDateTime{c.year, c.month, c.day, c.hour, c.minute, c.second, static_cast<int>(frac * 1000)};
}

Time FromLocal(const LocalDateTime& l) {
  // The fields are first counted as if they were UTC, then UtcOf takes the zone's offset out. The
  // microseconds are added last, since they play no part in the zone lookup.
  int64_t local = utils::SecondsFromCivil(utils::CivilTime{l.year, l.month, l.day, l.hour, l.minute, l.second});
  return Time{} + std::chrono::seconds(utils::LocalZone::Current().UtcOf(local)) + std::chrono::microseconds(l.micro);
}

std::string LocalText(Time t) {
  auto l = ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", l.year, l.month, l.day, l.hour, l.minute, l.second,
                     l.micro / 1000);
}

std::string DeletionStamp(Time t) {
  auto l = ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

Time Truncate(Time t) { return std::chrono::time_point_cast<std::chrono::milliseconds>(t); }

}  // namespace storage::db
