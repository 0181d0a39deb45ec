// A statement on one table: conditions with bound values, selected columns,
// order, paging, locking. Soft-deleted rows are left out unless the
// statement is unscoped. Column names in conditions are written by our own
// code; values are always bound.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/storage/db/executor.h"
#include "pkg/storage/db/schema.h"

namespace storage::db {

class Statement {
 public:
  explicit Statement(const TableDef& table) : t_(&table) {}
  template <class R>
  static Statement Of() {
    return Statement(R::Schema().def());
  }

  // A condition with `?` placeholders; conditions are joined by AND.
  Statement& Where(std::string cond, std::vector<Value> args = {});
  // `column` = ?
  Statement& Eq(std::string_view column, Value v);
  // `column` IN (?, ...); an empty list matches no row.
  Statement& In(std::string_view column, const std::vector<Value>& values);
  // `id` = ? for writes by a record's id: an id of 0 adds nothing, so the
  // write is refused for want of a condition, and nothing changes.
  Statement& ById(uint64_t id);

  // Columns (or expressions such as "count(*) as count") to read; by
  // default those of the record read into.
  Statement& Select(std::vector<std::string> columns);
  Statement& Order(std::string order);
  Statement& Group(std::string group);
  Statement& Limit(int64_t n);
  Statement& Offset(int64_t n);
  Statement& ClearOrder();
  Statement& ClearPaging();
  // Soft-deleted rows too.
  Statement& Unscoped();
  // SELECT ... FOR UPDATE: locks the rows read until the transaction ends.
  Statement& ForUpdate();

  const TableDef& table() const { return *t_; }
  bool HasWhere() const { return !conds_.empty(); }
  bool HasOrder() const { return !order_.empty(); }
  const std::vector<std::string>& selected() const { return select_; }

  // " WHERE ..." (empty when there is nothing to say); appends its values.
  std::string WhereSQL(std::vector<Value>& args) const;
  // The whole SELECT; `columns` are read when nothing was selected.
  std::string SelectSQL(const std::vector<std::string>& columns, std::vector<Value>& args) const;
  std::string CountSQL(std::vector<Value>& args) const;

 private:
  const TableDef* t_;
  std::vector<std::string> conds_;
  std::vector<Value> args_;
  std::vector<std::string> select_;
  std::string order_, group_;
  int64_t limit_ = -1, offset_ = -1;
  bool unscoped_ = false, for_update_ = false;
};

// A column of the select list: names are quoted, expressions kept.
std::string SelectItem(std::string_view item);

// Number of rows the statement selects (paging ignored).
Expected<int64_t> Count(Executor& ex, const Statement& s);

// Updates from a map: every listed column is written, empty values
// included, plus `updated_at` when the table has one. The column names must
// be the table's own.
Expected<int64_t> UpdateColumns(Executor& ex, const Statement& where,
                                const std::vector<std::pair<std::string, Value>>& sets);

// Marks the selected rows deleted.
Expected<int64_t> SoftDelete(Executor& ex, const Statement& where);

// Deletion that frees unique keys: in one update, each of `key_columns`
// becomes its stored value, "-" and the deletion time, and the row is marked
// deleted at that same time. `extra` columns are set as well.
Expected<int64_t> DeleteFreeingKeys(Executor& ex, const Statement& where, const std::vector<std::string>& key_columns,
                                    const std::vector<std::pair<std::string, Value>>& extra = {});
// The same with a time the caller took once for several rows.
Expected<int64_t> DeleteFreeingKeysAt(Executor& ex, const Statement& where, const std::vector<std::string>& key_columns,
                                      Time at, const std::vector<std::pair<std::string, Value>>& extra = {});

// Removal row by row, as the container removal methods do it: reads the ids
// of the rows `select` selects (a failed read is returned at once), then
// gives each row its own freeing deletion, all at one time taken once.
// Every row is tried: a failure is logged with `failure_format` (one %s for
// the error's text; an empty format logs nothing) and the first failure is
// returned once all rows were tried.
Status DeleteEachFreeingKeys(Executor& ex, const Statement& select, const std::vector<std::string>& key_columns,
                             const std::string& failure_format,
                             const std::vector<std::pair<std::string, Value>>& extra = {});

// Removes the selected rows for good.
Expected<int64_t> HardDelete(Executor& ex, const Statement& where);

namespace detail {
std::string InsertSQL(const TableDef& t, const std::vector<size_t>& columns, size_t rows);
Expected<int64_t> Affected(Executor& ex, const std::string& sql, const std::vector<Value>& args);
}  // namespace detail

}  // namespace storage::db
