// Generic statements on declared records: insert (defaults written back),
// insert-many, reads into records or other read shapes, updates from a
// record, saving, upsert. A table's query methods are these plus its own
// conditions.
#pragma once

#include <algorithm>
#include <vector>

#include "pkg/storage/db/statement.h"

namespace storage::db {

// ---- Reading ---------------------------------------------------------------

// Fills records of type T from rows by column name; columns T does not bind
// are skipped.
template <class T>
Expected<std::vector<T>> Scan(const Rows& rows, const Fields<T>& fields) {
  std::vector<const FieldBinding<T>*> map;
  map.reserve(rows.columns.size());
  for (const auto& c : rows.columns) map.push_back(fields.Find(c));
  std::vector<T> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    T rec{};
    for (size_t i = 0; i < row.size() && i < map.size(); ++i) {
      if (!map[i]) continue;
      if (Status st = map[i]->set(rec, row[i]); !st.Ok()) return st.Wrap("reading column " + rows.columns[i]);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// The columns of `fields` that the statement's table has: what a read into
// T selects unless the statement names its own columns.
template <class T>
std::vector<std::string> ColumnsOf(const TableDef& t, const Fields<T>& fields) {
  std::vector<std::string> cols;
  for (const auto& b : fields.bindings())
    if (t.Find(b.column)) cols.push_back(b.column);
  return cols;
}

template <class T>
Expected<std::vector<T>> Find(Executor& ex, const Statement& s, const Fields<T>& fields) {
  std::vector<Value> args;
  std::string sql = s.SelectSQL(ColumnsOf(s.table(), fields), args);
  auto rows = ex.Query(sql, args);
  if (!rows) return rows.Err();
  return Scan(*rows, fields);
}

template <class R>
Expected<std::vector<R>> Find(Executor& ex, const Statement& s) {
  return Find(ex, s, R::Schema().fields());
}

// The first selected row into `out`, ordered by the primary key unless the
// statement has an order; "record not found" when there is none.
template <class T>
Status First(Executor& ex, Statement s, T& out, const Fields<T>& fields) {
  if (!s.HasOrder() && s.table().AutoId()) s.Order(Quote(s.table().name) + "." + Quote(s.table().AutoId()->name));
  s.Limit(1);
  auto rows = Find(ex, s, fields);
  if (!rows) return rows.Err();
  if (rows->empty()) return ErrRecordNotFound();
  out = std::move(rows->front());
  return Status::OK();
}

template <class R>
Status First(Executor& ex, Statement s, R& out) {
  return First(ex, std::move(s), out, R::Schema().fields());
}

// Like First but in the database's order.
template <class R>
Status Take(Executor& ex, Statement s, R& out) {
  s.Limit(1);
  auto rows = Find<R>(ex, s);
  if (!rows) return rows.Err();
  if (rows->empty()) return ErrRecordNotFound();
  out = std::move(rows->front());
  return Status::OK();
}

// ---- Writing ---------------------------------------------------------------

namespace detail {

// The values one record inserts, in the order of `columns`, and the
// indexes of the columns it writes. Zero values take the column's default
// (written back into the record), empty NULL-default columns stay NULL, and
// creation and update times are set when zero.
template <class R>
Status InsertRow(const Table<R>& t, R& rec, Time now, std::vector<size_t>* columns, std::vector<Value>& args) {
  const auto& defs = t.def().columns;
  const auto& fields = t.fields().bindings();
  for (size_t i = 0; i < defs.size(); ++i) {
    const ColumnDef& c = defs[i];
    const FieldBinding<R>& f = fields[i];
    bool zero = f.is_zero(rec);
    if (c.role == ColumnRole::kAutoPrimary && zero) continue;
    Value v;
    if ((c.role == ColumnRole::kCreatedAt || c.role == ColumnRole::kUpdatedAt) && zero) {
      if (Status st = f.set(rec, Value(now)); !st.Ok()) return st;
      v = Value(now);
    } else if (zero && c.opts.def) {
      if (Status st = f.set(rec, *c.opts.def); !st.Ok()) return st;
      v = *c.opts.def;
    } else if (zero && c.opts.null_when_empty) {
      v = Value();
    } else if (Status st = f.get(rec, v); !st.Ok()) {
      return st;
    }
    if (columns) columns->push_back(i);
    args.push_back(std::move(v));
  }
  return Status::OK();
}

template <class R>
Status SetId(const Table<R>& t, R& rec, uint64_t id) {
  const auto& defs = t.def().columns;
  for (size_t i = 0; i < defs.size(); ++i)
    if (defs[i].role == ColumnRole::kAutoPrimary) return t.fields().bindings()[i].set(rec, Value(id));
  return Status::OK();
}

template <class R>
bool IdIsZero(const Table<R>& t, const R& rec) {
  const auto& defs = t.def().columns;
  for (size_t i = 0; i < defs.size(); ++i)
    if (defs[i].role == ColumnRole::kAutoPrimary) return t.fields().bindings()[i].is_zero(rec);
  return false;
}

template <class R>
Expected<ExecResult> Insert(Executor& ex, R& rec, const std::string& suffix) {
  const auto& t = R::Schema();
  std::vector<size_t> cols;
  std::vector<Value> args;
  cols.reserve(t.def().columns.size());
  args.reserve(t.def().columns.size());
  bool new_id = IdIsZero(t, rec);
  if (Status st = InsertRow(t, rec, ex.Now(), &cols, args); !st.Ok()) return st;
  auto r = ex.Exec(InsertSQL(t.def(), cols, 1) + suffix, args);
  if (!r) return r;
  if (new_id && r->affected == 1 && r->last_insert_id != 0)
    if (Status st = SetId(t, rec, r->last_insert_id); !st.Ok()) return st;
  return r;
}

}  // namespace detail

// Inserts the record; it receives its id and the defaults applied.
template <class R>
Status Create(Executor& ex, R& rec) {
  auto r = detail::Insert(ex, rec, "");
  return r.Err();
}

// The most `?` values one statement may carry: the server refuses a
// prepared statement with more ("too many placeholders").
inline constexpr size_t kMaxPlaceholders = 65535;

// Inserts the records, all or none: in one statement, or, when they carry
// more than kMaxPlaceholders values, in statements of as many rows as fit,
// together (Executor::Atomically). An empty list inserts nothing.
template <class R>
Status CreateMany(Executor& ex, std::vector<R>& recs) {
  if (recs.empty()) return Status::OK();
  const auto& t = R::Schema();
  Time now = ex.Now();
  std::vector<size_t> cols;
  std::vector<Value> args;
  // Every row writes the same columns: an id is either given for all rows or
  // for none, so rows are written with the first row's columns.
  bool new_ids = detail::IdIsZero(t, recs.front());
  for (size_t r = 0; r < recs.size(); ++r) {
    std::vector<size_t> row_cols;
    if (detail::IdIsZero(t, recs[r]) != new_ids) return Status::Fail("insert of many rows mixes given and new ids");
    if (Status st = detail::InsertRow(t, recs[r], now, r == 0 ? &cols : &row_cols, args); !st.Ok()) return st;
  }
  const size_t per_row = std::max<size_t>(cols.size(), 1);
  const size_t batch = std::max<size_t>(kMaxPlaceholders / per_row, 1);
  auto insert = [&](Executor& on, size_t from, size_t to) -> Status {
    const bool whole = from == 0 && to == recs.size();
    std::vector<Value> part;
    if (!whole)
      part.assign(args.begin() + static_cast<ptrdiff_t>(from * per_row),
                  args.begin() + static_cast<ptrdiff_t>(to * per_row));
    auto res = on.Exec(detail::InsertSQL(t.def(), cols, to - from), whole ? args : part);
    if (!res) return res.Err();
    // A multi-row insert takes consecutive ids from the first one.
    if (new_ids && res->last_insert_id != 0)
      for (size_t r = from; r < to; ++r)
        if (Status st = detail::SetId(t, recs[r], res->last_insert_id + (r - from)); !st.Ok()) return st;
    return Status::OK();
  };
  if (recs.size() <= batch) return insert(ex, 0, recs.size());
  return ex.Atomically([&](Executor& on) -> Status {
    for (size_t from = 0; from < recs.size(); from += batch)
      if (Status st = insert(on, from, std::min(recs.size(), from + batch)); !st.Ok()) return st;
    return Status::OK();
  });
}

// INSERT ... ON DUPLICATE KEY UPDATE: on a clash with a unique key the
// existing row gets `update_columns` from the record instead (none: the row
// is left as it is). Returns the affected rows: 1 inserted, 2 updated, 0
// unchanged.
template <class R>
Expected<int64_t> Upsert(Executor& ex, R& rec, const std::vector<std::string>& update_columns) {
  const TableDef& t = R::Schema().def();
  std::string suffix = " ON DUPLICATE KEY UPDATE ";
  if (update_columns.empty()) {
    const ColumnDef* id = t.AutoId();
    if (!id) return Status::Failf("table {} has no id to keep", t.name);
    suffix += Quote(id->name) + " = " + Quote(id->name);
  }
  for (size_t i = 0; i < update_columns.size(); ++i) {
    if (!t.Find(update_columns[i])) return Status::Failf("unknown column {} in table {}", update_columns[i], t.name);
    suffix += (i ? "," : "") + Quote(update_columns[i]) + " = VALUES(" + Quote(update_columns[i]) + ")";
  }
  auto r = detail::Insert(ex, rec, suffix);
  if (!r) return r.Err();
  return r->affected;
}

// Updates from a record: the record's non-zero fields (restricted to the
// statement's selected columns when it names any) plus `updated_at`.
template <class R>
Expected<int64_t> Updates(Executor& ex, const R& rec, const Statement& where) {
  const auto& t = R::Schema();
  const auto& defs = t.def().columns;
  const auto& fields = t.fields().bindings();
  const auto& only = where.selected();
  std::vector<std::pair<std::string, Value>> sets;
  for (size_t i = 0; i < defs.size(); ++i) {
    const ColumnDef& c = defs[i];
    if (c.role != ColumnRole::kPlain) continue;
    if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
    if (fields[i].is_zero(rec)) continue;
    Value v;
    if (Status st = fields[i].get(rec, v); !st.Ok()) return st;
    sets.emplace_back(c.name, std::move(v));
  }
  return UpdateColumns(ex, where, sets);
}

// Saves every column of the record's row (by id, live rows only); a record
// without an id is inserted instead. The creation time is kept when the
// record does not carry one.
template <class R>
Status Save(Executor& ex, R& rec) {
  const auto& t = R::Schema();
  if (detail::IdIsZero(t, rec)) return Create(ex, rec);
  const auto& defs = t.def().columns;
  const auto& fields = t.fields().bindings();
  std::vector<std::pair<std::string, Value>> sets;
  uint64_t id = 0;
  Time now = ex.Now();
  for (size_t i = 0; i < defs.size(); ++i) {
    const ColumnDef& c = defs[i];
    Value v;
    if (c.role == ColumnRole::kAutoPrimary) {
      if (Status st = fields[i].get(rec, v); !st.Ok()) return st;
      id = v.Uint().ValueOr(0);
      continue;
    }
    if (c.role == ColumnRole::kCreatedAt && fields[i].is_zero(rec)) continue;
    if (c.role == ColumnRole::kUpdatedAt) {
      if (Status st = fields[i].set(rec, Value(now)); !st.Ok()) return st;
    }
    if (Status st = fields[i].get(rec, v); !st.Ok()) return st;
    sets.emplace_back(c.name, std::move(v));
  }
  auto r = UpdateColumns(ex, Statement(t.def()).ById(id), sets);
  return r.Err();
}

}  // namespace storage::db
