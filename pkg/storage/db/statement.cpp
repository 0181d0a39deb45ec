/*
 * Builds parameterised SQL from a Statement and runs counts, updates and deletions with it. The
 * builder methods collect conditions and their values side by side, and WhereSQL, SelectSQL and
 * CountSQL later render the text while appending values in the order of the question marks.
 * Updates and soft deletions pass through RunUpdate and hard ones through HardDelete, and both
 * refuse a statement without conditions. For a table with a deletion mark, the rendered WHERE
 * hides marked rows unless Unscoped was called.
 */
#include "pkg/storage/db/statement.h"

#include <cctype>

#include <fmt/format.h>

#include "pkg/logger/logger.h"

namespace storage::db {

namespace {

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

}  // namespace

// Quotes plain names, so a column called desc does not clash with the keyword; an expression such
// as count(*) passes unchanged.
std::string SelectItem(std::string_view item) { return IsIdentifier(item) ? Quote(item) : std::string(item); }

// `cond` must hold as many question marks as there are `args`, in the same order, because values
// are matched to marks by position alone.
Statement& Statement::Where(std::string cond, std::vector<Value> args) {
  conds_.push_back(std::move(cond));
  for (auto& a : args) args_.push_back(std::move(a));
  return *this;
}

Statement& Statement::Eq(std::string_view column, Value v) {
  conds_.push_back(Quote(column) + " = ?");
  args_.push_back(std::move(v));
  return *this;
}

Statement& Statement::In(std::string_view column, const std::vector<Value>& values) {
  // IN () is a syntax error in MySQL, and dropping the condition would match all rows, so an empty
  // list becomes a condition that is never true.
  if (values.empty()) {
    conds_.push_back("1 = 0");
    return *this;
  }
  std::string marks;
  for (size_t i = 0; i < values.size(); ++i) marks += i ? ",?" : "?";
  conds_.push_back(fmt::format("{} IN ({})", Quote(column), marks));
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

// Id 0 means unset and adds nothing. A caller that needs 0 to match no row uses Eq instead.
Statement& Statement::ById(uint64_t id) {
  if (id != 0) Eq("id", Value(id));
  return *this;
}

Statement& Statement::Select(std::vector<std::string> columns) {
  select_ = std::move(columns);
  return *this;
}
Statement& Statement::Order(std::string order) {
  order_ = std::move(order);
  return *this;
}
Statement& Statement::Group(std::string group) {
  group_ = std::move(group);
  return *this;
}
Statement& Statement::Limit(int64_t n) {
  limit_ = n;
  return *this;
}
Statement& Statement::Offset(int64_t n) {
  offset_ = n;
  return *this;
}
Statement& Statement::ClearOrder() {
  order_.clear();
  return *this;
}
Statement& Statement::ClearPaging() {
  limit_ = offset_ = -1;
  return *this;
}
Statement& Statement::Unscoped() {
  unscoped_ = true;
  return *this;
}
Statement& Statement::ForUpdate() {
  for_update_ = true;
  return *this;
}

// Appends to `args` and never clears it, so values already there must belong to marks earlier in
// the SQL. Eq("name", ...) on users renders as WHERE (`name` = ?) AND `users`.`deleted_at` IS
// NULL.
std::string Statement::WhereSQL(std::vector<Value>& args) const {
  std::string w;
  // The parentheses keep an OR inside one condition from swallowing the conditions joined after
  // it.
  for (const auto& c : conds_) w += (w.empty() ? "" : " AND ") + ("(" + c + ")");
  const ColumnDef* del = t_->SoftDelete();
  if (del && !unscoped_) w += (w.empty() ? "" : " AND ") + Quote(t_->name) + "." + Quote(del->name) + " IS NULL";
  args.insert(args.end(), args_.begin(), args_.end());
  return w.empty() ? "" : " WHERE " + w;
}

std::string Statement::SelectSQL(const std::vector<std::string>& columns, std::vector<Value>& args) const {
  // Columns chosen with Select win over the ones passed in.
  const auto& cols = select_.empty() ? columns : select_;
  std::string list;
  for (const auto& c : cols) list += (list.empty() ? "" : ",") + SelectItem(c);
  std::string sql = "SELECT " + list + " FROM " + Quote(t_->name) + WhereSQL(args);
  if (!group_.empty()) sql += " GROUP BY " + group_;
  if (!order_.empty()) sql += " ORDER BY " + order_;
  // Limit 0 is a real limit that returns no rows; a negative value means none was set. Its value
  // follows the WHERE values, and the offset's comes after it, matching the order of the marks.
  if (limit_ >= 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit_);
  }
  if (offset_ > 0) {
    if (limit_ < 0) {
      // MySQL has no OFFSET without LIMIT.
      sql += " LIMIT 18446744073709551615";
    }
    sql += " OFFSET ?";
    args.emplace_back(offset_);
  }
  if (for_update_) sql += " FOR UPDATE";
  return sql;
}

// Grouping, order and paging are left out, so a paged statement still counts all its matching
// rows.
std::string Statement::CountSQL(std::vector<Value>& args) const {
  return "SELECT count(*) FROM " + Quote(t_->name) + WhereSQL(args);
}

Expected<int64_t> Count(Executor& ex, const Statement& s) {
  std::vector<Value> args;
  std::string sql = s.CountSQL(args);
  auto rows = ex.Query(sql, args);
  if (!rows) return rows.Err();
  if (rows->rows.empty() || rows->rows[0].empty()) return int64_t{0};
  return rows->rows[0][0].Int();
}

namespace detail {

// `columns` holds positions in t.columns. Two columns and three rows give VALUES
// (?,?),(?,?),(?,?), so the caller must bind values row by row in that column order.
std::string InsertSQL(const TableDef& t, const std::vector<size_t>& columns, size_t rows) {
  std::string names, marks;
  for (size_t i : columns) {
    names += (names.empty() ? "" : ",") + Quote(t.columns[i].name);
    marks += marks.empty() ? "?" : ",?";
  }
  std::string sql = "INSERT INTO " + Quote(t.name) + " (" + names + ") VALUES ";
  for (size_t r = 0; r < rows; ++r) sql += (r ? ",(" : "(") + marks + ")";
  return sql;
}

Expected<int64_t> Affected(Executor& ex, const std::string& sql, const std::vector<Value>& args) {
  auto r = ex.Exec(sql, args);
  if (!r) return r.Err();
  return r->affected;
}

}  // namespace detail

namespace {

// "UPDATE `t` SET a = ?, ... WHERE ...", refusing a statement without
// conditions.
Expected<int64_t> RunUpdate(Executor& ex, const Statement& where, const std::vector<std::string>& sets,
                            std::vector<Value> args) {
  // Stops an update meant for some rows from reaching the whole table, for example when ById was
  // given 0.
  if (!where.HasWhere()) return ErrMissingWhere();
  std::string set_sql;
  for (const auto& s : sets) set_sql += (set_sql.empty() ? "" : ",") + s;
  std::string sql = "UPDATE " + Quote(where.table().name) + " SET " + set_sql;
  // `args` already holds the SET values, and WhereSQL adds its own behind them, as SET comes first
  // in the SQL.
  sql += where.WhereSQL(args);
  return detail::Affected(ex, sql, args);
}

// Writes an empty value as NULL where the column's default is NULL.
Value ForColumn(const ColumnDef& c, Value v) {
  if (c.opts.null_when_empty && v.Text().empty()) return Value();
  return v;
}

}  // namespace

// Checks column names against the table before anything is sent, so an unknown one changes no row.
// The update time is added unless the caller sets that column itself, which would otherwise be
// assigned twice.
Expected<int64_t> UpdateColumns(Executor& ex, const Statement& where,
                                const std::vector<std::pair<std::string, Value>>& sets) {
  const TableDef& t = where.table();
  std::vector<std::string> parts;
  std::vector<Value> args;
  bool has_updated_at = false;
  for (const auto& [column, value] : sets) {
    const ColumnDef* c = t.Find(column);
    if (!c) return Status::Failf("unknown column {} in table {}", column, t.name);
    has_updated_at = has_updated_at || c->role == ColumnRole::kUpdatedAt;
    parts.push_back(Quote(column) + " = ?");
    args.push_back(ForColumn(*c, value));
  }
  if (const ColumnDef* u = t.WithRole(ColumnRole::kUpdatedAt); u && !has_updated_at) {
    parts.push_back(Quote(u->name) + " = ?");
    args.emplace_back(ex.Now());
  }
  // Possible only when `sets` is empty and the table has no update time.
  if (parts.empty()) return int64_t{0};
  return RunUpdate(ex, where, parts, std::move(args));
}

// Sets just the deletion mark and leaves updated_at alone. Unless the statement is unscoped, rows
// already marked are filtered out and keep their first deletion time.
Expected<int64_t> SoftDelete(Executor& ex, const Statement& where) {
  const ColumnDef* del = where.table().SoftDelete();
  if (!del) return Status::Failf("table {} has no deletion mark", where.table().name);
  return RunUpdate(ex, where, {Quote(del->name) + " = ?"}, {Value(ex.Now())});
}

// Soft-deletes rows and renames their key columns in the same UPDATE, so a unique key on them no
// longer blocks a new row with the old value. A key web becomes web followed by a dash and the
// stamp made from `at`; the mark and the update time, where there is one, get that same `at`.
Expected<int64_t> DeleteFreeingKeysAt(Executor& ex, const Statement& where, const std::vector<std::string>& key_columns,
                                      Time at, const std::vector<std::pair<std::string, Value>>& extra) {
  const TableDef& t = where.table();
  const ColumnDef* del = t.SoftDelete();
  if (!del) return Status::Failf("table {} has no deletion mark", t.name);
  std::vector<std::string> parts;
  std::vector<Value> args;
  std::string stamp = "-" + DeletionStamp(at);
  for (const auto& k : key_columns) {
    if (!t.Find(k)) return Status::Failf("unknown column {} in table {}", k, t.name);
    parts.push_back(fmt::format("{0} = CONCAT({0}, ?)", Quote(k)));
    args.emplace_back(stamp);
  }
  parts.push_back(Quote(del->name) + " = ?");
  args.emplace_back(at);
  if (const ColumnDef* u = t.WithRole(ColumnRole::kUpdatedAt)) {
    parts.push_back(Quote(u->name) + " = ?");
    args.emplace_back(at);
  }
  for (const auto& [column, value] : extra) {
    const ColumnDef* c = t.Find(column);
    if (!c) return Status::Failf("unknown column {} in table {}", column, t.name);
    parts.push_back(Quote(column) + " = ?");
    args.push_back(ForColumn(*c, value));
  }
  return RunUpdate(ex, where, parts, std::move(args));
}

Expected<int64_t> DeleteFreeingKeys(Executor& ex, const Statement& where, const std::vector<std::string>& key_columns,
                                    const std::vector<std::pair<std::string, Value>>& extra) {
  return DeleteFreeingKeysAt(ex, where, key_columns, ex.Now(), extra);
}

// Reads the ids that `select` matches, then deletes row by row, so one failing row does not stop
// the others. Failures are logged when a format is given, and the first one is returned.
Status DeleteEachFreeingKeys(Executor& ex, const Statement& select, const std::vector<std::string>& key_columns,
                             const std::string& failure_format,
                             const std::vector<std::pair<std::string, Value>>& extra) {
  const ColumnDef* id = select.table().AutoId();
  if (!id) return Status::Failf("table {} has no id", select.table().name);
  // Works on a copy, so the caller's statement keeps its own column list.
  Statement ids = select;
  ids.Select({id->name});
  std::vector<Value> args;
  std::string sql = ids.SelectSQL({}, args);
  auto rows = ex.Query(sql, args);
  if (!rows) return rows.Err();
  // Taken once, so all rows of the batch share one deletion time and one key suffix.
  Time at = ex.Now();
  Status first;
  for (const auto& row : rows->rows) {
    // Starts a fresh statement on the id alone. It carries the deletion filter again, so a row
    // marked since the query is skipped, which counts as success with 0 rows.
    auto r = DeleteFreeingKeysAt(ex, Statement(select.table()).Eq(id->name, row.at(0)), key_columns, at, extra);
    if (r.Ok()) continue;
    if (!failure_format.empty()) logger::Errorf(failure_format, r.Message());
    if (first.Ok()) first = r.Err();
  }
  return first;
}

// The deletion filter applies here as well: on a table with a deletion mark, marked rows survive
// unless the statement is unscoped.
Expected<int64_t> HardDelete(Executor& ex, const Statement& where) {
  if (!where.HasWhere()) return ErrMissingWhere();
  std::vector<Value> args;
  std::string sql = "DELETE FROM " + Quote(where.table().name) + where.WhereSQL(args);
  return detail::Affected(ex, sql, args);
}

}  // namespace storage::db
