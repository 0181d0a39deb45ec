/*
 * Turns table descriptions into MySQL DDL text and answers lookups on their columns. CreateSQL
 * joins the output of ColumnSQL with that of IndexSQL for the list AllIndexes works out, and Quote
 * and Literal write names and values into the text, as DDL has no placeholders. Nothing here runs
 * SQL or changes a description.
 */
#include "pkg/storage/db/schema.h"

#include <fmt/format.h>

namespace storage::db {

std::string SqlType::DDL() const {
  switch (kind) {
    case Kind::kBigInt:
      return "bigint";
    case Kind::kUBigInt:
      return "bigint unsigned";
    case Kind::kUInt:
      return "int unsigned";
    case Kind::kUTinyInt:
      return "tinyint unsigned";
    case Kind::kBool:
      return "boolean";
    case Kind::kDouble:
      return "double";
    case Kind::kVarchar:
      return fmt::format("varchar({})", size);
    case Kind::kChar:
      return fmt::format("char({})", size);
    case Kind::kText:
      return "text";
    case Kind::kMediumText:
      return "mediumtext";
    case Kind::kLongText:
      return "longtext";
    case Kind::kDateTime:
      return "datetime(3)";
  }
  // Reached only by a value outside the enum, since each kind returns above.
  return "longtext";
}

// A name such as a`b becomes `a``b`, so a back quote inside it cannot end the identifier early.
std::string Quote(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string Literal(const Value& v) {
  if (v.IsNull()) return "NULL";
  const auto& rep = v.rep();
  if (std::holds_alternative<std::string>(rep) || std::holds_alternative<Time>(rep)) {
    std::string out = "'";
    for (char c : v.Text()) {
      // Doubles quotes and backslashes, the latter because MySQL reads a backslash as an escape by
      // default: it's becomes 'it''s'.
      if (c == '\'' || c == '\\') out += c;
      out += c;
    }
    out += '\'';
    return out;
  }
  return v.Text();
}

// The pointer leads into `columns`, so it is valid only while this table exists and its columns
// are not changed.
const ColumnDef* TableDef::Find(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

const ColumnDef* TableDef::WithRole(ColumnRole r) const {
  for (const auto& c : columns)
    if (c.role == r) return &c;
  return nullptr;
}

bool TableDef::Filterable(std::string_view column) const {
  const ColumnDef* c = Find(column);
  // An unknown column and a secret one both give false, so a caller cannot tell them apart.
  return c && !c->opts.secret;
}

std::string TableDef::ColumnSQL(const ColumnDef& c) const {
  std::string s = Quote(c.name) + " " + c.type.DDL();
  if (c.opts.not_null || c.role == ColumnRole::kAutoPrimary) s += " NOT NULL";
  if (c.role == ColumnRole::kAutoPrimary) s += " AUTO_INCREMENT";
  // A declared default wins over null_when_empty; DEFAULT NULL is written only when there is none.
  if (c.opts.def)
    s += " DEFAULT " + Literal(*c.opts.def);
  else if (c.opts.null_when_empty)
    s += " DEFAULT NULL";
  if (!c.opts.comment.empty()) s += " COMMENT " + Literal(Value(c.opts.comment));
  return s;
}

// For users this gives PRIMARY, idx_name_passwd, idx_users_deleted_at, then the unique key name. A
// declared PRIMARY suppresses the one derived from the auto-increment id, as a table can have just
// one. With neither, as for tokens, the list holds no primary key.
std::vector<IndexDef> TableDef::AllIndexes() const {
  std::vector<IndexDef> out;
  bool has_primary = false;
  for (const auto& i : indexes) has_primary = has_primary || i.name == "PRIMARY";
  if (!has_primary)
    if (const ColumnDef* id = AutoId()) out.push_back(IndexDef{"PRIMARY", {id->name}, true});
  out.insert(out.end(), indexes.begin(), indexes.end());
  for (const auto& c : columns) {
    if (c.opts.unique) out.push_back(IndexDef{c.name, {c.name}, true});
    if (c.opts.index) out.push_back(IndexDef{fmt::format("idx_{}_{}", name, c.name), {c.name}, false});
  }
  return out;
}

std::string TableDef::IndexSQL(const IndexDef& i) const {
  std::string cols;
  // "name(n)" indexes the first n characters of a text column.
  for (const auto& c : i.columns) {
    // Splits a prefix length off before quoting, so title(20) becomes `title`(20) and not one
    // quoted name.
    size_t open = c.find('(');
    std::string part =
        open != std::string::npos && c.back() == ')' ? Quote(c.substr(0, open)) + c.substr(open) : Quote(c);
    cols += (cols.empty() ? "" : ",") + part;
  }
  if (i.name == "PRIMARY") return fmt::format("PRIMARY KEY ({})", cols);
  return fmt::format("{} {} ({})", i.unique ? "UNIQUE INDEX" : "INDEX", Quote(i.name), cols);
}

std::string TableDef::CreateSQL() const {
  std::string s = "CREATE TABLE " + Quote(name) + " (";
  bool first = true;
  for (const auto& c : columns) {
    s += (first ? "" : ",") + ColumnSQL(c);
    first = false;
  }
  // The leading comma relies on at least one column having been written before the indexes.
  for (const auto& i : AllIndexes()) s += "," + IndexSQL(i);
  s += ")";
  return s;
}

}  // namespace storage::db
