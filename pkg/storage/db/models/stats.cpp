/*
 * Writes, reads and prunes metric samples for hosts and containers with one set of template
 * methods, instantiated for two record types that differ in their tables. Samples go in through
 * Create, are read back by IP, type and time range, and leave through the two deletions by type
 * and age. The reads see live rows only, whereas both deletions also take soft-deleted ones. Each
 * query's conditions match the leading columns of an index declared in the schemas, List excepted,
 * so a changed condition may need a changed index.
 */
#include "pkg/storage/db/models/stats.h"

#include "pkg/storage/db/crud.h"

namespace storage::db::models {

template <class R>
Status StatsMethods<R>::Create(db::Executor& ex) {
  // The cast is valid because each record derives from StatsMethods of itself.
  return db::Create(ex, static_cast<R&>(*this));
}

template <class R>
Expected<std::vector<R>> StatsMethods<R>::List(db::Executor& ex) const {
  return db::Find<R>(ex, db::Statement::Of<R>());
}

// The type is not part of the condition, so the newest row may be of any granularity. Rows dated
// after ex.Now() are passed over, and the chosen row overwrites this record.
template <class R>
Status StatsMethods<R>::Get(db::Executor& ex, const std::string& ip) {
  return db::First(
      ex, db::Statement::Of<R>().Eq("ip", ip).Where("`created_at` <= ?", {ex.Now()}).Order("`created_at` DESC"),
      static_cast<R&>(*this));
}

namespace {

// Both ends belong to the range: with start 60 and end 120, rows created at exactly 60 and 120
// seconds are included. Two ranges that share an end therefore both return a row lying on it, and
// a start above the end matches nothing.
template <class R>
db::Statement RangeOf(const std::string& ip, const std::string& type, int64_t start, int64_t end) {
  db::Time from = db::Time{} + std::chrono::seconds(start);
  db::Time to = db::Time{} + std::chrono::seconds(end);
  return db::Statement::Of<R>()
      .Eq("ip", ip)
      .Eq("type", type)
      .Where("`created_at` >= ? AND `created_at` <= ?", {from, to});
}

}  // namespace

template <class R>
Expected<std::vector<R>> StatsMethods<R>::QueryRange(db::Executor& ex, const std::string& ip, const std::string& type,
                                                     int64_t start, int64_t end) const {
  return db::Find<R>(ex, RangeOf<R>(ip, type, start, end));
}

template <class R>
Expected<std::vector<R>> StatsMethods<R>::QueryRangeSamples(db::Executor& ex, const std::string& ip,
                                                            const std::string& type, int64_t start, int64_t end) const {
  // Ip, Type and the id are not selected, so callers must not rely on them in the returned
  // records.
  return db::Find<R>(ex, RangeOf<R>(ip, type, start, end).Select({"created_at", "metrics"}));
}

template <class R>
Expected<std::vector<R>> StatsMethods<R>::Aggregate(db::Executor& ex, const std::string& ip, const std::string& type,
                                                    db::Time after) const {
  // The bound is exclusive, unlike those of RangeOf: a row created exactly at `after` is left out.
  return db::Find<R>(ex, db::Statement::Of<R>().Eq("ip", ip).Eq("type", type).Where("`created_at` > ?", {after}));
}

template <class R>
Expected<std::vector<R>> StatsMethods<R>::SelectOldRecords(db::Executor& ex, const std::string& type,
                                                           db::Time before) const {
  return db::Find<R>(ex, db::Statement::Of<R>().Eq("type", type).Where("`created_at` < ?", {before}));
}

template <class R>
Status StatsMethods<R>::DeleteOldRecords(db::Executor& ex, const std::string& type, db::Time before) const {
  // Unscoped lifts the live-rows condition, so this can remove more rows than SelectOldRecords
  // returned for the same arguments. A row created exactly at `before` stays in both.
  return db::HardDelete(ex, db::Statement::Of<R>().Unscoped().Eq("type", type).Where("`created_at` < ?", {before}))
      .Err();
}

template <class R>
Expected<int64_t> StatsMethods<R>::DeleteOldRecordsBatch(db::Executor& ex, const std::string& type, db::Time before,
                                                         int64_t limit) const {
  // Written by hand for its ORDER BY and LIMIT; without a condition on deletion it reaches
  // soft-deleted rows as well. With 2500 old rows and a limit of 1000, successive calls return
  // 1000, 1000 and 500, so a result below the limit tells the caller that nothing older was left.
  auto r = ex.Exec("DELETE FROM " + db::Quote(R::Schema().def().name) +
                       " WHERE `type` = ? AND `created_at` < ? ORDER BY `created_at` LIMIT ?",
                   {type, before, limit});
  if (!r) return r.Err();
  return r->affected;
}

// These must follow the definitions above: an explicit instantiation covers only members already
// defined, and the header's extern declarations make other sources link to these copies.
template class StatsMethods<SystemStats>;
template class StatsMethods<ContainerStats>;

const db::Table<SystemStats>& SystemStats::Schema() {
  static const auto t = db::Table<SystemStats>("system_stats")
                            .Base()
                            .Col(&SystemStats::Ip, "ip", db::Varchar(191))
                            .Col(&SystemStats::Metrics, "metrics", db::LongText())
                            .Col(&SystemStats::Type, "type", db::Varchar(64))
                            // A node's rows of one type by time: range queries,
                            // roll-ups and the newest row of a node.
                            .Index("idx_system_stats_ip_type_created", {"ip", "type", "created_at"})
                            .Index("idx_system_stats_ip_created", {"ip", "created_at"})
                            // Retention: the old rows of one type.
                            .Index("idx_system_stats_type_created", {"type", "created_at"});
  return t;
}

const db::Table<ContainerStats>& ContainerStats::Schema() {
  // With ip in the primary key, the key alone does not stop two rows of different IPs from having
  // the same id.
  static const auto t = db::Table<ContainerStats>("container_stats")
                            .Base()
                            .Col(&ContainerStats::Ip, "ip", db::Varchar(191))
                            // A sample of a few thousand containers: TEXT holds
                            // only about 290.
                            .Col(&ContainerStats::Metrics, "metrics", db::MediumText())
                            .Col(&ContainerStats::Type, "type", db::Varchar(64))
                            .PrimaryKey({"id", "ip"})
                            .Index("idx_container_stats_ip_type_created", {"ip", "type", "created_at"})
                            .Index("idx_container_stats_ip_created", {"ip", "created_at"})
                            .Index("idx_container_stats_type_created", {"type", "created_at"});
  return t;
}

}  // namespace storage::db::models
