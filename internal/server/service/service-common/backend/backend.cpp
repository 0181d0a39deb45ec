/*
 * Purges expired audit rows and keeps doing so on the calling thread until a stop is requested.
 * LogCleanStart drives Clean twice over: in a retry loop until one purge succeeds, then once per
 * period. Clean looks the setting up on each run, so no month count is carried between purges.
 * LogCleanStart blocks, so it needs a thread of its own.
 */
#include "internal/server/service/service-common/backend/backend.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <variant>

#include <openssl/rand.h>

#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/audit.h"
#include "pkg/storage/db/models/setting.h"

namespace server::service::service_common::backend {

errcode::Status Clean(storage::db::DB& db, const std::string& policy_key) {
  auto value = storage::db::models::Setting().Get(db, policy_key);
  if (!value) return value.Err().Wrap("dbSetting.Get");
  const int64_t* months = std::get_if<int64_t>(&*value);
  if (!months) return errcode::Status::Failf("setting {} is not a whole number of months", policy_key);
  if (*months < 0) return errcode::Status::Failf("setting {} is negative: {}", policy_key, *months);
  // A setting of 3 gives 2160 hours, or 90 days. Zero passes the checks and gives no retention at
  // all.
  if (errcode::Status st = storage::db::models::Audit().DeleteByDuration(db, *months * kMonth); !st.Ok())
    return st.Wrap("dbAudit.DeleteByDuration error");
  return {};
}

Schedule DefaultSchedule() {
  uint64_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = std::random_device()();
  auto extra = std::chrono::nanoseconds(r % std::chrono::nanoseconds(std::chrono::seconds(300)).count());
  return {std::chrono::hours(24) + extra, std::chrono::seconds(5)};
}

void LogCleanStart(std::shared_ptr<storage::db::DB> db, const std::string& policy_key, std::stop_token stop,
                   Schedule schedule) {
  std::mutex mu;
  std::condition_variable_any cv;
  // Sleeps until `until`; false once stop is requested.
  auto sleep_until = [&](std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wake-up goes back to waiting; only the time or a
    // stop ends it.
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  };
  // Fixed before the first purge, so time spent on retries counts towards the first period.
  auto next = std::chrono::steady_clock::now() + schedule.period;
  while (!stop.stop_requested() && !Clean(*db, policy_key).Ok()) {
    if (!sleep_until(std::chrono::steady_clock::now() + schedule.retry)) return;
  }
  for (;;) {
    if (!sleep_until(next)) return;
    // A tick missed while a purge ran is made up once, not many times.
    next = std::max(next + schedule.period, std::chrono::steady_clock::now());
    if (auto st = Clean(*db, policy_key); !st.Ok()) logger::Errorf("audit.clean error: %s", st.Message());
  }
}

}  // namespace server::service::service_common::backend
