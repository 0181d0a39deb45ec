// Stored metrics of hosts (system_stats) and containers (container_stats):
// one family of methods, each record on its own table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/storage/db/db.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

using errcode::Expected;
using errcode::Status;

template <class R>
class StatsMethods {
 public:
  Status Create(db::Executor& ex);
  // Every live row.
  Expected<std::vector<R>> List(db::Executor& ex) const;
  // The latest live row of the IP created at or before now.
  Status Get(db::Executor& ex, const std::string& ip);
  // Live rows of the IP and type with start <= created_at <= end (seconds
  // since 1970, taken as instants).
  Expected<std::vector<R>> QueryRange(db::Executor& ex, const std::string& ip, const std::string& type, int64_t start,
                                      int64_t end) const;
  // The same rows with their creation time and text only: what the range
  // queries read, a day of container samples being tens of megabytes.
  Expected<std::vector<R>> QueryRangeSamples(db::Executor& ex, const std::string& ip, const std::string& type,
                                             int64_t start, int64_t end) const;
  // Live rows of the type created before `before`.
  Expected<std::vector<R>> SelectOldRecords(db::Executor& ex, const std::string& type, db::Time before) const;
  // Removes for good every row of the type created before `before`,
  // soft-deleted ones included.
  Status DeleteOldRecords(db::Executor& ex, const std::string& type, db::Time before) const;
  // The same for at most `limit` rows, the oldest first; the number
  // removed. Retention deletes in such batches so that no statement holds
  // the table for long.
  Expected<int64_t> DeleteOldRecordsBatch(db::Executor& ex, const std::string& type, db::Time before,
                                          int64_t limit) const;

 protected:
  // Live rows of the IP and type created after `after`.
  Expected<std::vector<R>> Aggregate(db::Executor& ex, const std::string& ip, const std::string& type,
                                     db::Time after) const;
};

// Table system_stats.
struct SystemStats : db::Model, StatsMethods<SystemStats> {
  std::string Ip;
  std::string Metrics;  // one metrics record as JSON
  std::string Type;     // granularity of the row

  static const db::Table<SystemStats>& Schema();
  Expected<std::vector<SystemStats>> AggregateBySystem(db::Executor& ex, const std::string& ip, const std::string& type,
                                                       db::Time after) const {
    return Aggregate(ex, ip, type, after);
  }
};

// What the database picks out of one stored container sample for one
// container (ContainerStats::QueryRangeEntries).
struct ContainerSampleEntry {
  db::Time CreatedAt{};
  // One entry of the sample's array, its text as stored: an entry whose
  // "id" is the container's or that has no "id" key in that spelling.
  // Empty when the row has none.
  std::string Entry;
  // The whole text of a row that is not a JSON array, for the reader to
  // judge; empty otherwise.
  std::string Whole;
  bool HasWhole = false;
};

// Table container_stats; its primary key is (id, ip).
struct ContainerStats : db::Model, StatsMethods<ContainerStats> {
  std::string Ip;
  std::string Metrics;  // the containers' metrics as JSON
  std::string Type;

  static const db::Table<ContainerStats>& Schema();
  // The rows of QueryRangeSamples, in the same order, but only the entries
  // that may be the container's cross the wire: the database takes the
  // stored arrays apart (JSON_TABLE), so a day of a node's samples moves a
  // few hundred kilobytes, not tens of megabytes. Every row gives at least
  // one result, so that a range with rows but none of the container still
  // shows. A text the database cannot read as JSON fails the statement.
  Expected<std::vector<ContainerSampleEntry>> QueryRangeEntries(db::Executor& ex, const std::string& ip,
                                                                const std::string& type, int64_t start, int64_t end,
                                                                uint64_t container_id) const;
  Expected<std::vector<ContainerStats>> AggregateByContainer(db::Executor& ex, const std::string& ip,
                                                             const std::string& type, db::Time after) const {
    return Aggregate(ex, ip, type, after);
  }
};

extern template class StatsMethods<SystemStats>;
extern template class StatsMethods<ContainerStats>;

}  // namespace storage::db::models
