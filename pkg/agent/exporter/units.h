// Units and rounding of every figure the exporter reports: sizes in GiB or
// MiB, rates in MB/s (2^20 bytes a second), one decimal place with halves
// away from zero.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>

namespace agent::exporter {

inline constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
inline constexpr double kMiB = 1024.0 * 1024.0;

// One decimal place, halves away from zero. Not-a-number stays so.
inline double Round(double v) { return std::round(v * 10) / 10; }

// A figure that must be a number: anything else (a division by a zero
// total) is reported as 0, as a failed reading is.
inline double Finite(double v) { return std::isfinite(v) ? v : 0; }

// The wall clock in nanoseconds since the Unix epoch. Samplers take it as a
// parameter so that tests can set the interval between two samples.
using Clock = std::function<int64_t()>;
inline int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stored times are whole milliseconds; an elapsed time is measured from one
// to a precise "now", in seconds.
inline int64_t ToMillis(int64_t ns) { return ns / 1000000; }
inline double SecondsSince(int64_t stored_ms, int64_t now_ns) {
  return static_cast<double>(now_ns - stored_ms * 1000000) / 1e9;
}

// The growth of a counter between two readings; a counter that went down
// (a device or interface made anew, a container restarted) grew by nothing.
inline uint64_t Growth(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

// bytes per second in MB/s over `seconds`, rounded; 0 for an interval that
// is not positive.
inline double RateMBps(uint64_t bytes, double seconds) {
  return seconds > 0 ? Round(static_cast<double>(bytes) / seconds / kMiB) : 0;
}
inline double RatePerSecond(uint64_t count, double seconds) {
  return seconds > 0 ? Round(static_cast<double>(count) / seconds) : 0;
}

}  // namespace agent::exporter
