/*
 * Writes, lists, counts and purges audit rows. List and Count leave filtering to the query
 * package, while ListByFilter turns a map of filters into conditions itself. DeleteByDuration
 * marks old rows as deleted, after which the ordinary reads, which see live rows, pass over them.
 */
#include "pkg/storage/db/models/audit.h"

#include "pkg/query/query.h"
#include "pkg/storage/db/crud.h"

namespace storage::db::models {

// Indexed texts are 191 characters long: at four bytes each that is 764 bytes, under InnoDB's
// older limit of 767 for an index column. The index idx_objtype_obj serves searches by type or by
// type and name, not by name alone.
const db::Table<Audit>& Audit::Schema() {
  static const auto t = db::Table<Audit>("audits")
                            .Id(&Audit::ID)
                            .CreatedAt(&Audit::CreatedAt, {.index = true})
                            .DeletedAt(&Audit::DeletedAt)
                            .Col(&Audit::UserName, "user_name", db::Varchar(191), {.index = true})
                            .Col(&Audit::UserID, "user_id", db::UBigInt())
                            .Col(&Audit::EventType, "event_type", db::Varchar(191), {.index = true})
                            .Col(&Audit::EventDesc, "event_desc", db::LongText())
                            .Col(&Audit::OperationType, "operation_type", db::Varchar(191), {.index = true})
                            .Col(&Audit::ObjectType, "object_type", db::Varchar(191))
                            .Col(&Audit::ObjectName, "object_name", db::Varchar(191))
                            .Col(&Audit::ObjectID, "object_id", db::UBigInt())
                            .Col(&Audit::NodeID, "node_id", db::UBigInt(), {.index = true})
                            .Col(&Audit::Result, "result", db::Varchar(191), {.index = true})
                            .Col(&Audit::ResultDetail, "result_detail", db::LongText())
                            .Index("idx_objtype_obj", {"object_type", "object_name"});
  return t;
}

errcode::Status Audit::Create(db::Executor& ex) { return db::Create(ex, *this); }

Expected<std::vector<Audit>> Audit::List(db::Executor& ex, const http_common::Queries& q) const {
  return query::List<Audit>(ex, db::Statement::Of<Audit>(), q);
}

Expected<int64_t> Audit::Count(db::Executor& ex, const http_common::Query& filters) const {
  return query::Count(ex, db::Statement::Of<Audit>(), filters);
}

// Takes the map by value because the time bounds are removed from it while the statement is built.
Expected<std::vector<Audit>> Audit::ListByFilter(db::Executor& ex, std::map<std::string, FilterValue> filters) const {
  auto s = db::Statement::Of<Audit>();
  for (auto [key, op] : {std::pair{"start_at", ">="}, std::pair{"end_at", "<="}}) {
    auto it = filters.find(key);
    if (it == filters.end()) continue;
    if (auto* v = std::get_if<db::Value>(&it->second)) s.Where(std::string("`created_at` ") + op + " ?", {*v});
    // The bounds are not columns, so one left in the map would fail the column check below.
    filters.erase(it);
  }
  for (const auto& [column, value] : filters) {
    // A column name becomes part of the SQL text and cannot be bound like a value, so it is
    // checked against the table. An unknown name fails the call, since ignoring it would widen the
    // result.
    if (!s.table().Filterable(column)) return Status::Failf("unknown column {} in table audits", column);
    if (auto* list = std::get_if<std::vector<db::Value>>(&value))
      s.In(column, *list);
    else
      s.Eq(column, std::get<db::Value>(value));
  }
  s.Order("`created_at` DESC");
  return db::Find<Audit>(ex, s);
}

errcode::Status Audit::DeleteByDuration(db::Executor& ex, std::chrono::nanoseconds age) const {
  // Uses the executor's clock, the one that sets creation times, so both sides of the comparison
  // agree. An age of 720 hours puts the limit 30 days back.
  db::Time before = ex.Now() - std::chrono::duration_cast<db::Time::duration>(age);
  return db::SoftDelete(ex, db::Statement::Of<Audit>().Where("`created_at` <= ?", {before})).Err();
}

}  // namespace storage::db::models
