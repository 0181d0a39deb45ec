// The audit retention: audit rows older than the months that a setting
// names are purged, at start and then once a day.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "pkg/errcode/status.h"
#include "pkg/storage/db/db.h"

namespace server::service::service_common::backend {

// One month of retention.
inline constexpr std::chrono::hours kMonth{24 * 30};

// Purges (soft-deletes) every audit row created at or before now minus the
// setting's number of months.
errcode::Status Clean(storage::db::DB& db, const std::string& policy_key);

// The timing of the retention task.
struct Schedule {
  std::chrono::nanoseconds period;  // between purges
  std::chrono::nanoseconds retry;   // between failed purges at start
};
// 24 hours plus a random extra in [0, 300 s), chosen now; retries every 5 s.
Schedule DefaultSchedule();

// Purges at once, again every `retry` until a purge succeeds (silently),
// then once per period (failures logged) until `stop` is requested. The
// first periodic purge comes one period after the start.
void LogCleanStart(std::shared_ptr<storage::db::DB> db, const std::string& policy_key, std::stop_token stop,
                   Schedule schedule = DefaultSchedule());

}  // namespace server::service::service_common::backend
