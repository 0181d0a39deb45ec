// The process's local time zone as a table of its offset changes, read
// once. The C library's own conversions take one process-wide lock, and
// mktime looks at the zone file again on every call; a server converting
// every DATETIME it reads spent a fifth of its time there, waiting on that
// lock under load.
#pragma once

#include <cstdint>
#include <vector>

namespace utils {

// A wall-clock date and time without a zone, proleptic Gregorian.
struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Seconds since 1970-01-01 00:00:00 of a wall-clock time read as if it were
// UTC, and back. Out-of-range fields carry over as in mktime (month 13 is
// January of the next year).
int64_t SecondsFromCivil(const CivilTime& c);
CivilTime CivilFromSeconds(int64_t s);

class LocalZone {
 public:
  // The zone as the C library sees it on the first call (TZ, or
  // /etc/localtime). Safe from any thread.
  static const LocalZone& Current();
  // Reads the zone again after a test changed TZ. Only while no other
  // thread converts times; the zones read before stay valid.
  static void ReloadForTest();

  // Seconds east of UTC in force at the instant `utc` (Unix seconds).
  int32_t OffsetAt(int64_t utc) const;
  // The instant at which the local clock shows `local` (a wall-clock time
  // in seconds as SecondsFromCivil gives it). A time the clock shows twice
  // (when it is turned back) is the earlier instant; a time it skips (when
  // it is turned forward) is read with the offset in force before the
  // change, so 02:30 in a gap from 02:00 to 03:00 is 03:30.
  int64_t UtcOf(int64_t local) const;

 private:
  LocalZone() = default;
  static LocalZone Load();
  int32_t Lookup(int64_t utc) const;
  int64_t UtcOfNearChange(int64_t local) const;

  // From `at` on (Unix seconds), the offset is `offset`.
  struct Change {
    int64_t at;
    int32_t offset;
  };
  int32_t first_offset_ = 0;     // before the first change
  std::vector<Change> changes_;  // ascending
  // The instants the table covers; outside, the C library answers.
  int64_t from_ = 0, to_ = 0;
};

}  // namespace utils
