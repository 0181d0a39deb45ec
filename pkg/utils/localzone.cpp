#include "pkg/utils/localzone.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

namespace utils {

namespace {

constexpr int64_t kDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The C library's answers, for instants the table does not cover.
int32_t LibcOffset(int64_t utc) {
  std::time_t t = static_cast<std::time_t>(utc);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

int64_t LibcUtcOf(int64_t local) {
  CivilTime c = CivilFromSeconds(local);
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// The zones in use; older ones stay alive for readers that still hold them.
std::mutex zones_mu;
std::vector<std::unique_ptr<LocalZone>>* zones = nullptr;  // guarded by zones_mu
std::atomic<const LocalZone*> current{nullptr};

}  // namespace

int64_t SecondsFromCivil(const CivilTime& c) {
  int64_t months = int64_t{c.month} - 1;
  int64_t y = c.year + FloorDiv(months, 12);
  int64_t m = months - FloorDiv(months, 12) * 12 + 1;
  int64_t days = DaysFromCivil(y, m, 1) + c.day - 1;
  return days * kDay + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
}

CivilTime CivilFromSeconds(int64_t s) {
  int64_t z = FloorDiv(s, kDay);
  int64_t secs = s - z * kDay;
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime c;
  c.year = static_cast<int>(yoe + era * 400 + (m <= 2));
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

// The table comes from the C library itself, asked once a day over the
// years the table covers and to the second where the offset changed, so
// it holds whatever the library makes of TZ (a zone file, a rule text,
// UTC) and agrees with it. No zone has turned its clock and back again
// within one day, which a daily look would miss.
LocalZone LocalZone::Load() {
  tzset();
  LocalZone z;
  z.from_ = INT32_MIN;
  z.to_ = int64_t{UINT32_MAX};
  z.first_offset_ = LibcOffset(z.from_);
  int32_t last = z.first_offset_;
  int64_t prev = z.from_;
  for (int64_t t = z.from_ + kDay;; t += kDay) {
    if (t > z.to_) t = z.to_;
    int32_t off = LibcOffset(t);
    if (off != last) {
      // The first second of the new offset lies in (prev, t].
      int64_t lo = prev, hi = t;
      while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (LibcOffset(mid) == last)
          lo = mid;
        else
          hi = mid;
      }
      // A day holding two changes shows here as one to the later offset.
      z.changes_.push_back({hi, off});
      last = off;
    }
    if (t == z.to_) break;
    prev = t;
  }
  return z;
}

const LocalZone& LocalZone::Current() {
  if (const LocalZone* z = current.load(std::memory_order_acquire)) return *z;
  std::lock_guard lock(zones_mu);
  if (const LocalZone* z = current.load(std::memory_order_acquire)) return *z;
  if (!zones) zones = new std::vector<std::unique_ptr<LocalZone>>();
  zones->push_back(std::unique_ptr<LocalZone>(new LocalZone(Load())));
  current.store(zones->back().get(), std::memory_order_release);
  return *zones->back();
}

void LocalZone::ReloadForTest() {
  std::lock_guard lock(zones_mu);
  if (!zones) zones = new std::vector<std::unique_ptr<LocalZone>>();
  zones->push_back(std::unique_ptr<LocalZone>(new LocalZone(Load())));
  current.store(zones->back().get(), std::memory_order_release);
}

int32_t LocalZone::Lookup(int64_t utc) const {
  auto it =
      std::upper_bound(changes_.begin(), changes_.end(), utc, [](int64_t t, const Change& c) { return t < c.at; });
  return it == changes_.begin() ? first_offset_ : std::prev(it)->offset;
}

int32_t LocalZone::OffsetAt(int64_t utc) const {
  if (utc < from_ || utc > to_) return LibcOffset(utc);
  return Lookup(utc);
}

int64_t LocalZone::UtcOf(int64_t local) const {
  // Offsets stay within a day of UTC, so the instant lies within a day of
  // the wall-clock reading.
  if (local - kDay < from_ || local + kDay > to_) return LibcUtcOf(local);
  // Usually no change lies within two days: one offset, one answer.
  auto it = std::upper_bound(changes_.begin(), changes_.end(), local - 2 * kDay,
                             [](int64_t t, const Change& c) { return t < c.at; });
  if (it == changes_.end() || it->at > local + 2 * kDay) return local - Lookup(local);
  return UtcOfNearChange(local);
}

int64_t LocalZone::UtcOfNearChange(int64_t local) const {
  // Every offset in force within two days is a candidate; an instant is an
  // answer when its own offset is the one that gives that reading.
  auto first = std::upper_bound(changes_.begin(), changes_.end(), local - 2 * kDay,
                                [](int64_t t, const Change& c) { return t < c.at; });
  std::vector<int32_t> offsets{Lookup(local - 2 * kDay)};
  for (auto it = first; it != changes_.end() && it->at <= local + 2 * kDay; ++it) offsets.push_back(it->offset);
  bool found = false;
  int64_t best = 0;
  for (int32_t off : offsets) {
    int64_t utc = local - off;
    if (Lookup(utc) == off && (!found || utc < best)) {
      best = utc;
      found = true;
    }
  }
  if (found) return best;
  // Skipped by a change: read with the offset before it.
  int32_t before = offsets.front();
  for (auto it = first; it != changes_.end() && it->at <= local + 2 * kDay; ++it) {
    if (it->at + before <= local && local < it->at + it->offset) return local - before;
    before = it->offset;
  }
  return local - Lookup(local);
}

}  // namespace utils
