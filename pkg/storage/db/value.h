// Values that cross between records and the database: NULL-aware, one kind
// per column family, and times that the database holds as local wall-clock
// DATETIME(3).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "pkg/errcode/status.h"

namespace storage::db {

using errcode::Expected;
using errcode::Status;

// Instants with millisecond precision in the database. The zero value is
// 1970-01-01T00:00:00Z, which is also the default of the time columns that
// have one.
using Time = std::chrono::system_clock::time_point;
// A time column that may be NULL (deletion marks).
using NullTime = std::optional<Time>;

class Value {
 public:
  using Rep = std::variant<std::monostate, int64_t, uint64_t, double, std::string, Time>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool b) : v_(int64_t{b ? 1 : 0}) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(uint64_t{v}) {}
  Value(unsigned long v) : v_(uint64_t{v}) {}
  Value(unsigned long long v) : v_(uint64_t{v}) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(Time t) : v_(t) {}
  Value(const NullTime& t) {
    if (t) v_ = *t;
  }

  bool IsNull() const { return v_.index() == 0; }
  const Rep& rep() const { return v_; }

  // Conversions that accept every kind that can honestly hold the value
  // (integers from text, text from numbers); NULL gives the zero value.
  Expected<int64_t> Int() const;
  Expected<uint64_t> Uint() const;
  Expected<double> Double() const;
  Expected<bool> Bool() const;
  std::string Text() const;
  Expected<Time> AsTime() const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Rep v_;
};

// Local wall-clock conversions, as the connection stores times.
struct LocalDateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
};
LocalDateTime ToLocal(Time t);
Time FromLocal(const LocalDateTime& l);
// "2006-01-02 15:04:05.000" in local time, for DDL defaults and logs.
std::string LocalText(Time t);
// "2006-01-02T15-04-05" in local time: the suffix that frees a unique key
// when a row is deleted.
std::string DeletionStamp(Time t);
// The time rounded down to the millisecond, as the columns keep it.
Time Truncate(Time t);

}  // namespace storage::db
