/*
 * Stores and counts alerts: the methods build a statement from the record's own fields and hand it
 * to the generic db or query helpers, so a caller fills in the key fields first. Single-row reads
 * overwrite the record with the row found. The unread counts go through Grouped, which maps
 * aggregate rows to Results instead of Alert.
 */
#include "pkg/storage/db/models/alert.h"

#include "pkg/query/query.h"
#include "pkg/storage/db/crud.h"

namespace storage::db::models {

namespace {

// The names here must match the column aliases of the grouped selects: "count" is found only
// because those write "count(*) as count".
const db::Fields<Results>& ResultsFields() {
  static const auto f = db::Fields<Results>()
                            .Field(&Results::NodeId, "node_id")
                            .Field(&Results::AlertType, "alert_type")
                            .Field(&Results::Count, "count");
  return f;
}

// Turns a failed query into an empty list, so callers cannot tell a failure from no alerts.
std::vector<Results> Grouped(db::Executor& ex, const db::Statement& s) {
  return db::Find(ex, s, ResultsFields()).ValueOr({});
}

}  // namespace

// Built on the first call and shared from then on. MySQL can index a longtext column only by a
// prefix, hence the lengths in the indexes: 16 characters hold both alert types whole, "container"
// being 9.
const db::Table<Alert>& Alert::Schema() {
  static const auto t =
      db::Table<Alert>("alerts")
          .Id(&Alert::Id)
          .Col(&Alert::AlertType, "alert_type", db::LongText())
          .Col(&Alert::ContainerId, "container_id", db::UBigInt())
          .Col(&Alert::ContainerIdStr, "container_id_str", db::LongText())
          .Col(&Alert::NodeId, "node_id", db::UBigInt())
          .Col(&Alert::NodeName, "node_name", db::LongText())
          .Col(&Alert::AlertObject, "alert_object", db::LongText())
          .Col(&Alert::CreateT, "create_t", db::LongText())
          .CreatedAt(&Alert::CreatedAt)
          .UpdatedAt(&Alert::UpdatedAt)
          .Col(&Alert::Message, "message", db::LongText())
          .Col(&Alert::Readed, "readed", db::Bool())
          // The node list counts each node's alerts by type,
          // unread ones and a container's unread ones.
          .Index("idx_alerts_node_type", {"node_id", "alert_type(16)"})
          .Index("idx_alerts_node_unread", {"node_id", "readed", "alert_type(16)", "alert_object(64)"});
  return t;
}

Status Alert::Create(db::Executor& ex) { return db::Create(ex, *this); }
Status Alert::Update(db::Executor& ex) { return db::Save(ex, *this); }

Status Alert::Get(db::Executor& ex) { return db::First(ex, db::Statement::Of<Alert>().Eq("id", Id), *this); }

// Finds a stored alert by its content instead of its id, which tells whether the same alert was
// already recorded. All five fields must be filled in as they were stored.
Status Alert::GetByAlert(db::Executor& ex) {
  return db::First(ex,
                   db::Statement::Of<Alert>()
                       .Eq("node_id", NodeId)
                       .Eq("alert_type", AlertType)
                       .Eq("create_t", CreateT)
                       .Eq("alert_object", AlertObject)
                       .Eq("message", Message),
                   *this);
}

// Changes the row only; the record in memory keeps its old Readed value.
Status Alert::UpdateAlertReaded(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<Alert>().ById(Id), {{"readed", true}}).Err();
}

Status Alert::Delete(db::Executor& ex) const {
  auto s = db::Statement::Of<Alert>();
  // An id of 0 leaves the statement without a condition. The refusal is not made here but is left
  // to HardDelete.
  if (ContainerId != 0) s.Eq("container_id", ContainerId);
  return db::HardDelete(ex, s).Err();
}

Expected<std::vector<Alert>> Alert::List(db::Executor& ex, uint64_t node_id, const http_common::Queries& q) const {
  return query::List<Alert>(ex, db::Statement::Of<Alert>().Eq("node_id", node_id), q);
}

Expected<std::vector<Alert>> Alert::ListAlert(db::Executor& ex, uint64_t node_id, const http_common::Queries& q) const {
  auto s = db::Statement::Of<Alert>().Eq("node_id", node_id);
  query::SetDBConditionAlert(s, q);
  return db::Find<Alert>(ex, s);
}

// Returns the matching alerts themselves, not counts; no grouping is done in SQL. The node comes
// from the record, further conditions from the query.
std::vector<Alert> Alert::CountGroupByNode(db::Executor& ex, const http_common::Queries& q) const {
  auto s = db::Statement::Of<Alert>().Eq("node_id", NodeId);
  query::SetDBWhereCondition(s, q.query);
  return db::Find<Alert>(ex, s).ValueOr({});
}

std::vector<Results> Alert::CountGroupNode(db::Executor& ex) const {
  return Grouped(ex, db::Statement::Of<Alert>()
                         .Select({"node_id", "alert_type", "count(*) as count"})
                         .Group("`node_id`, `alert_type`"));
}

int64_t Alert::CountByNode(db::Executor& ex) const {
  return db::Count(ex, db::Statement::Of<Alert>().Eq("node_id", NodeId)).ValueOr(0);
}

// A node with 3 unread "container" and 2 unread "node" alerts gives two results, 3 and 2. A type
// with nothing unread has no group and so no entry. Selecting node_id without grouping by it works
// because the condition fixes it to one value.
std::vector<Results> Alert::AlertCountByNodeAndNotReaded(db::Executor& ex) const {
  return Grouped(ex, db::Statement::Of<Alert>()
                         .Select({"node_id", "alert_type", "count(*) as count"})
                         .Eq("node_id", NodeId)
                         .Eq("readed", false)
                         .Group("`alert_type`"));
}

// Gives at most one result, as the grouped column is fixed by the condition; an empty list means
// no unread alerts. Node and type are not selected, since the caller's conditions already
// determine them.
std::vector<Results> Alert::AlertCountByContainerAndNotReaded(db::Executor& ex) const {
  return Grouped(ex, db::Statement::Of<Alert>()
                         .Select({"count(*) as count"})
                         .Eq("node_id", NodeId)
                         .Eq("readed", false)
                         .Eq("alert_type", "container")
                         .Eq("alert_object", AlertObject)
                         .Group("`alert_object`"));
}

}  // namespace storage::db::models
