/*
 * Sets up the process-wide database holder once and runs the audit clean-up on a background
 * thread, which Shutdown can stop early.
 */
#include "internal/server/service/service-common/service_common.h"

#include <mutex>
#include <thread>

#include "internal/server/service/service-common/backend/backend.h"

namespace server::service::service_common {

std::atomic<Common*> ServiceCommon{nullptr};

namespace {

constexpr char kAuditPolicyKey[] = "audit.log.clean.policy";

std::mutex retention_mu;
std::jthread retention;  // guarded by retention_mu; joined on destruction

}  // namespace

errcode::Status Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    static Common common;
    common.DBEngine = storage::db::NewDBEngine();
    // Stored only after DBEngine is set; the release pairs with the acquire load in SharedDB, so a
    // reader that sees the holder also sees its engine.
    ServiceCommon.store(&common, std::memory_order_release);
    std::lock_guard lock(retention_mu);
    retention = std::jthread(
        [db = common.DBEngine->DB](std::stop_token stop) { backend::LogCleanStart(db, kAuditPolicyKey, stop); });
  });
  return errcode::Status::OK();
}

storage::db::DB* SharedDB() {
  Common* c = ServiceCommon.load(std::memory_order_acquire);
  return c && c->DBEngine ? c->DBEngine->DB.get() : nullptr;
}

void Shutdown() {
  std::lock_guard lock(retention_mu);
  // Not joinable before Init or after an earlier Shutdown, so repeated calls do nothing.
  if (retention.joinable()) {
    retention.request_stop();
    retention.join();
  }
}

}  // namespace server::service::service_common
