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

// Table container_stats; its primary key is (id, ip).
struct ContainerStats : db::Model, StatsMethods<ContainerStats> {
  std::string Ip;
  std::string Metrics;  // the containers' metrics as JSON
  std::string Type;

  static const db::Table<ContainerStats>& Schema();
  Expected<std::vector<ContainerStats>> AggregateByContainer(db::Executor& ex, const std::string& ip,
                                                             const std::string& type, db::Time after) const {
    return Aggregate(ex, ip, type, after);
  }
};

extern template class StatsMethods<SystemStats>;
extern template class StatsMethods<ContainerStats>;

}  // namespace storage::db::models
