/*
 * Brings a MySQL schema up to the declared tables by comparing information_schema with each
 * TableDef and running DDL only for the differences. Migrate walks the tables in order and stops
 * at the first failure; MigrateTable creates a missing table whole, or else completes its columns
 * and then its indexes. MySQL commits each DDL statement by itself, so steps before a failure stay
 * applied and the next run carries on from there.
 */
#include "pkg/storage/db/migrate.h"

#include <cctype>
#include <map>
#include <set>

namespace storage::db {

namespace {

// Returns the first column of the result as a set for lookups by name. The callers' queries filter
// on DATABASE(), so the connection must have the target schema selected; without one it is NULL
// and nothing matches.
Expected<std::set<std::string>> Names(Executor& ex, const char* sql, const std::string& table) {
  auto rows = ex.Query(sql, {Value(table)});
  if (!rows) return rows.Err();
  std::set<std::string> out;
  for (const auto& r : rows->rows)
    if (!r.empty()) out.insert(r[0].Text());
  return out;
}

bool IsTextKind(Kind k) {
  return k == Kind::kVarchar || k == Kind::kChar || k == Kind::kText || k == Kind::kMediumText || k == Kind::kLongText;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

Expected<bool> HasTable(Executor& ex, const std::string& table) {
  auto names = Names(ex,
                     "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                     "table_name = ? AND table_type = 'BASE TABLE'",
                     table);
  if (!names) return names.Err();
  return !names->empty();
}

Status MigrateTable(Executor& ex, const TableDef& t) {
  auto has = HasTable(ex, t.name);
  if (!has) return has.Err();
  if (!*has) return ex.Exec(t.CreateSQL(), {}).Err();

  auto rows = ex.Query(
      "SELECT column_name, column_type FROM information_schema.columns WHERE table_schema = DATABASE() AND "
      "table_name = ?",
      {Value(t.name)});
  if (!rows) return rows.Err();
  std::map<std::string, std::string> columns;  // name to type
  for (const auto& r : rows->rows)
    if (r.size() == 2) columns[r[0].Text()] = r[1].Text();
  for (const auto& c : t.columns) {
    auto have = columns.find(c.name);
    if (have == columns.end()) {
      if (auto r = ex.Exec("ALTER TABLE " + Quote(t.name) + " ADD " + t.ColumnSQL(c), {}); !r) return r.Err();
      continue;
    }
    // A text column takes its declared type, so a column made too small
    // grows; one that would cut a stored value fails the migration (strict
    // mode) instead of losing it.
    if (IsTextKind(c.type.kind) && Lower(have->second) != c.type.DDL()) {
      // A stored varchar(64) declared as varchar(100) gets here, for example. Columns of other
      // kinds keep their present type even when the declaration differs.
      if (auto r = ex.Exec("ALTER TABLE " + Quote(t.name) + " MODIFY " + t.ColumnSQL(c), {}); !r) return r.Err();
    }
  }
  // Indexes come after the columns because a missing index may cover a column added just above.
  // They are matched by name alone, so new columns under an old index name change nothing on an
  // existing table.
  auto indexes = Names(ex,
                       "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = "
                       "DATABASE() AND table_name = ?",
                       t.name);
  if (!indexes) return indexes.Err();
  for (const auto& i : t.AllIndexes()) {
    // A primary key is only ever made with its table.
    if (i.name == "PRIMARY" || indexes->count(i.name)) continue;
    if (auto r = ex.Exec("ALTER TABLE " + Quote(t.name) + " ADD " + t.IndexSQL(i), {}); !r) return r.Err();
  }
  return Status::OK();
}

Status Migrate(Executor& ex, const std::vector<const TableDef*>& tables) {
  for (const TableDef* t : tables)
    if (Status st = MigrateTable(ex, *t); !st.Ok()) return st;
  return Status::OK();
}

}  // namespace storage::db
