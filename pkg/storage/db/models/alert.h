// Alerts of hosts and containers; removed for good, never soft-deleted.
#pragma once

#include <string>
#include <vector>

#include "pkg/http-common/queries.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

using errcode::Expected;
using errcode::Status;

// One group of an alert count.
struct Results {
  uint64_t NodeId = 0;
  std::string AlertType;
  int64_t Count = 0;
};

// Table alerts.
struct Alert {
  uint64_t Id = 0;
  std::string AlertType;       // "node" or "container"
  uint64_t ContainerId = 0;    // row id of the container, 0 for host alerts
  std::string ContainerIdStr;  // Docker id
  uint64_t NodeId = 0;
  std::string NodeName;
  std::string AlertObject;
  std::string CreateT;  // time of the alert as text
  db::Time CreatedAt{};
  db::Time UpdatedAt{};
  std::string Message;
  bool Readed = false;

  static const db::Table<Alert>& Schema();

  Status Create(db::Executor& ex);
  Status Update(db::Executor& ex);
  Status Get(db::Executor& ex);
  Status GetByAlert(db::Executor& ex);
  Status UpdateAlertReaded(db::Executor& ex) const;
  // Removes every alert of the record's container. A container id of 0
  // names no container and is refused, so host alerts are never removed
  // this way.
  Status Delete(db::Executor& ex) const;
  Expected<std::vector<Alert>> List(db::Executor& ex, uint64_t node_id, const http_common::Queries& q) const;
  Expected<std::vector<Alert>> ListAlert(db::Executor& ex, uint64_t node_id, const http_common::Queries& q) const;
  // The counting and grouping reads report no failure: a failed statement
  // gives an empty list or 0.
  std::vector<Alert> CountGroupByNode(db::Executor& ex, const http_common::Queries& q) const;
  std::vector<Results> CountGroupNode(db::Executor& ex) const;
  int64_t CountByNode(db::Executor& ex) const;
  std::vector<Results> AlertCountByNodeAndNotReaded(db::Executor& ex) const;
  std::vector<Results> AlertCountByContainerAndNotReaded(db::Executor& ex) const;
};

}  // namespace storage::db::models
