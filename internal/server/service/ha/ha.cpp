/*
 * Stores and reads a container's high-availability settings and keeps the flag on the container's
 * own row in step. The free functions take an executor, so UpdateHaConfig runs them inside its
 * transaction while the Service's read uses the database directly. An update checks the settings,
 * locks the container, writes or soft-deletes the settings row, then sets the flag.
 */
#include "internal/server/service/ha/ha.h"

#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/statement.h"

namespace server::service::ha {

namespace db = storage::db;

namespace {

db::Statement LiveRows(uint64_t node_id, const std::string& container_name) {
  return db::Statement::Of<models::Ha>().Eq("node_id", node_id).Eq("container_name", container_name);
}

}  // namespace

Expected<std::optional<models::Ha>> GetHaConfig(db::Executor& ex, uint64_t node_id, const std::string& container_name) {
  models::Ha row;
  row.NodeID = node_id;
  row.ContainerName = container_name;
  Status st = row.Get(ex);
  if (st.Ok()) return std::optional<models::Ha>(std::move(row));
  // An empty optional lets a caller tell a container without settings from a query that failed.
  if (db::IsRecordNotFound(st)) return std::optional<models::Ha>();
  return st;
}

Status SaveHaConfig(db::Executor& ex, uint64_t node_id, const std::string& container_name,
                    const http_common::HaConfig& cfg) {
  auto existing = GetHaConfig(ex, node_id, container_name);
  if (!existing) return existing.Err();
  // Starting from the row found keeps its ID, which the clean-up below needs to spare that row;
  // with none found, a blank row is filled in and inserted.
  models::Ha row = existing->value_or(models::Ha{});
  row.NodeID = node_id;
  row.ContainerName = container_name;
  row.HaStatus = cfg.HaStatus;
  row.HaAlertType = cfg.HaAlertType;
  row.HaRestartNumber = cfg.HaRestartNumber;
  row.HaRestartTimeInterval = cfg.HaRestartTimeInterval;
  if (!existing->has_value()) return row.Create(ex);
  if (Status st = row.Update(ex); !st.Ok()) return st;
  // Rows that older writers added beside it.
  auto extra = LiveRows(node_id, container_name).Where("`id` <> ?", {row.ID});
  return db::SoftDelete(ex, extra).Err();
}

Expected<int64_t> DeleteHaConfig(db::Executor& ex, uint64_t node_id, const std::string& container_name) {
  return db::SoftDelete(ex, LiveRows(node_id, container_name));
}

Status LockContainer(db::Executor& ex, uint64_t node_id, const std::string& container_name) {
  models::Cri cri;
  cri.NodeID = node_id;
  cri.Name = container_name;
  return cri.LockByNodeIDAndName(ex);
}

Status Service::UpdateHaConfig(uint64_t node_id, const std::string& container_name, const http_common::HaConfig& cfg) {
  if (Status st = CheckHaConfig(cfg); !st.Ok()) return st;
  return db_.Transaction([&](db::Tx& tx) -> Status {
    // Locked before the settings row is read, so a second update of the same container waits here.
    // A missing container ends the update before anything is written.
    if (Status st = LockContainer(tx, node_id, container_name); !st.Ok()) return st;
    models::Cri cri;
    cri.NodeID = node_id;
    cri.Name = container_name;
    if (cfg.HaStatus) {
      if (Status st = SaveHaConfig(tx, node_id, container_name, cfg); !st.Ok()) return st;
      return cri.UpdateIsHighAvailability(tx, true);
    }
    auto removed = DeleteHaConfig(tx, node_id, container_name);
    if (!removed) return removed.Err();
    if (*removed == 0) return Status::OK();
    return cri.UpdateIsHighAvailability(tx, false);
  });
}

Expected<http_common::HaConfig> Service::GetHaConfig(uint64_t node_id, const std::string& container_name) {
  http_common::HaConfig out;
  out.HaAlerts = {kAlertEvery, kAlertOnly};
  // The prefix is required: inside the class, the two-argument member hides the free function.
  auto row = ha::GetHaConfig(db_, node_id, container_name);
  if (!row) return row.Err();
  // Without a row only the alert list is filled in; the other fields keep the defaults of
  // HaConfig.
  if (!row->has_value()) return out;
  out.HaStatus = true;
  out.HaAlertType = (*row)->HaAlertType;
  out.HaRestartNumber = (*row)->HaRestartNumber;
  out.HaRestartTimeInterval = (*row)->HaRestartTimeInterval;
  return out;
}

}  // namespace server::service::ha
