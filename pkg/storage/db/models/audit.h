// The audit log: one row per audited object of an operator action or per
// security event of an agent.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "pkg/http-common/audit.h"
#include "pkg/http-common/queries.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

using errcode::Expected;
using errcode::Status;

// Table audits: soft-deleted by the retention purge, no update time.
struct Audit {
  uint64_t ID = 0;
  db::Time CreatedAt{};
  db::NullTime DeletedAt;
  std::string UserName;
  uint64_t UserID = 0;
  http_common::EventType EventType;
  std::string EventDesc;
  http_common::OperationType OperationType;
  http_common::ObjectType ObjectType;
  std::string ObjectName;
  uint64_t ObjectID = 0;
  uint64_t NodeID = 0;
  http_common::Result Result;
  std::string ResultDetail;

  static const db::Table<Audit>& Schema();

  // A filter of ListByFilter: one value, or a list matching any member.
  using FilterValue = std::variant<db::Value, std::vector<db::Value>>;

  errcode::Status Create(db::Executor& ex);
  Expected<std::vector<Audit>> List(db::Executor& ex, const http_common::Queries& q) const;
  Expected<int64_t> Count(db::Executor& ex, const http_common::Query& filters) const;
  // Live rows, "start_at"/"end_at" bounding created_at, every other entry
  // column = value (or IN the list), newest first, not paged. The column
  // names must be the table's own.
  Expected<std::vector<Audit>> ListByFilter(db::Executor& ex, std::map<std::string, FilterValue> filters) const;
  // Soft-deletes the live rows created at or before now minus `age`.
  errcode::Status DeleteByDuration(db::Executor& ex, std::chrono::nanoseconds age) const;
};

}  // namespace storage::db::models
