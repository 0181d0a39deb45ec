// High-availability settings of containers (table has): one live row per
// node and container name while high availability is on. The settings
// reach the node only when the container is next run, as labels its
// watcher reads, so a row that is on must hold what the node needs: an
// interval above 0 and the alert type "every" or "only".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/server/service/container/values.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/container.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/container.h"

namespace server::service::ha {

namespace models = storage::db::models;
using errcode::Expected;
using errcode::Status;

using container::kAlertEvery;
using container::kAlertOnly;

// The value rules of the settings, shared with every other path that
// stores them.
using container::CheckHaConfig;

// The container's row, or nullopt when it has none (the lowest id when
// older data holds several).
Expected<std::optional<models::Ha>> GetHaConfig(storage::db::Executor& ex, uint64_t node_id,
                                                const std::string& container_name);

// Gives the container exactly one live row with these settings: the
// existing one is rewritten (any further live rows are deleted), or one is
// inserted. Callers run it in a transaction that holds the container's row
// locked (LockContainer), so two writers never insert two rows.
Status SaveHaConfig(storage::db::Executor& ex, uint64_t node_id, const std::string& container_name,
                    const http_common::HaConfig& cfg);

// Soft-deletes every live row of the container (never another
// container's); returns how many there were.
Expected<int64_t> DeleteHaConfig(storage::db::Executor& ex, uint64_t node_id, const std::string& container_name);

// Locks the live container row of the node and name until the transaction
// ends; record-not-found when there is none.
Status LockContainer(storage::db::Executor& ex, uint64_t node_id, const std::string& container_name);

class Service {
 public:
  explicit Service(storage::db::DB& db) : db_(db) {}

  // Turns high availability on with these settings, or off, and keeps the
  // container's flag in step, in one transaction. A missing container
  // fails with record-not-found; settings that cannot run fail with
  // InvalidParams and change nothing.
  Status UpdateHaConfig(uint64_t node_id, const std::string& container_name, const http_common::HaConfig& cfg);
  // The settings as the routes show them: "alerts" lists the alert types,
  // "ha_status" tells whether the container has a row.
  Expected<http_common::HaConfig> GetHaConfig(uint64_t node_id, const std::string& container_name);

 private:
  storage::db::DB& db_;
};

}  // namespace server::service::ha
