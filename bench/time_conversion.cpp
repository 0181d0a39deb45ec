// Converting the database's wall-clock times and writing RFC 3339 texts:
// the zone table of pkg/utils/localzone.h against the C library's mktime
// and localtime_r, which it replaced, on one thread and on eight. The C
// library takes one process-wide lock on each call and mktime looks at the
// zone file again each time, so its cost grows with the threads that
// convert at once. Run with TZ unset (the zone of /etc/localtime), as the
// server runs.
#include <ctime>

#include <benchmark/benchmark.h>

#include "pkg/storage/db/value.h"
#include "pkg/utils/localzone.h"
#include "pkg/utils/utils.h"

namespace {

namespace db = storage::db;

// A spread of wall-clock times over a year, as a day of rows holds them.
db::LocalDateTime Nth(int64_t i) {
  return db::LocalDateTime{2025,
                           1 + static_cast<int>(i % 12),
                           1 + static_cast<int>(i % 28),
                           static_cast<int>(i % 24),
                           static_cast<int>(i % 60),
                           static_cast<int>(i * 7 % 60),
                           0};
}

void BM_FromLocalTable(benchmark::State& state) {
  int64_t i = state.thread_index();
  for (auto _ : state) benchmark::DoNotOptimize(db::FromLocal(Nth(i++)));
}

void BM_FromLocalMktime(benchmark::State& state) {
  int64_t i = state.thread_index();
  for (auto _ : state) {
    db::LocalDateTime l = Nth(i++);
    std::tm tm{};
    tm.tm_year = l.year - 1900;
    tm.tm_mon = l.month - 1;
    tm.tm_mday = l.day;
    tm.tm_hour = l.hour;
    tm.tm_min = l.minute;
    tm.tm_sec = l.second;
    tm.tm_isdst = -1;
    benchmark::DoNotOptimize(std::mktime(&tm));
  }
}

void BM_ToLocalTable(benchmark::State& state) {
  db::Time t = db::FromLocal(Nth(state.thread_index()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(db::ToLocal(t));
    t += std::chrono::seconds(3607);
  }
}

void BM_ToLocalLocaltime(benchmark::State& state) {
  std::time_t t = std::chrono::system_clock::to_time_t(db::FromLocal(Nth(state.thread_index())));
  for (auto _ : state) {
    std::tm tm{};
    benchmark::DoNotOptimize(localtime_r(&t, &tm));
    t += 3607;
  }
}

void BM_FormatRFC3339Nano(benchmark::State& state) {
  utils::TimePoint t = db::FromLocal(Nth(state.thread_index()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(utils::FormatRFC3339Nano(t));
    t += std::chrono::milliseconds(3607001);
  }
}

BENCHMARK(BM_FromLocalTable)->Threads(1)->Threads(8);
BENCHMARK(BM_FromLocalMktime)->Threads(1)->Threads(8);
BENCHMARK(BM_ToLocalTable)->Threads(1)->Threads(8);
BENCHMARK(BM_ToLocalLocaltime)->Threads(1)->Threads(8);
BENCHMARK(BM_FormatRFC3339Nano)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
