// Records are declared, not hand-written: a Table<R> lists a record's
// columns (type, default, NULL-when-empty, comment, indexes) once, and the
// DDL, the migration and every generic statement come from it.
//
//   const db::Table<Node>& Node::Schema() {
//     static const auto t = db::Table<Node>("nodes")
//         .Base()
//         .Col(&Node::Name, "name", db::Varchar(100), {.not_null = true, .unique = true})
//         .Col(&Node::MaxContainer, "max_container", db::BigInt(), {.def = 0});
//     return t;
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/storage/db/value.h"

namespace storage::db {

// ---- Field codecs ---------------------------------------------------------
// Encode/Decode/IsZero for the field types records use. A record type with
// its own stored form (a JSON column, say) declares the same three functions
// in its own namespace.

inline Status Encode(const std::string& f, Value& v) {
  v = Value(f);
  return Status::OK();
}
inline Status Decode(const Value& v, std::string& f) {
  f = v.Text();
  return Status::OK();
}
inline bool IsZero(const std::string& f) { return f.empty(); }

inline Status Encode(bool f, Value& v) {
  v = Value(f);
  return Status::OK();
}
inline Status Decode(const Value& v, bool& f) {
  auto b = v.Bool();
  if (!b) return b.Err();
  f = *b;
  return Status::OK();
}
inline bool IsZero(bool f) { return !f; }

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status Encode(T f, Value& v) {
  if constexpr (std::is_signed_v<T>)
    v = Value(static_cast<int64_t>(f));
  else
    v = Value(static_cast<uint64_t>(f));
  return Status::OK();
}
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status Decode(const Value& v, T& f) {
  if constexpr (std::is_signed_v<T>) {
    auto i = v.Int();
    if (!i) return i.Err();
    f = static_cast<T>(*i);
  } else {
    auto u = v.Uint();
    if (!u) return u.Err();
    f = static_cast<T>(*u);
  }
  return Status::OK();
}
template <class T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) bool IsZero(T f) { return f == T{}; }

inline Status Encode(double f, Value& v) {
  v = Value(f);
  return Status::OK();
}
inline Status Decode(const Value& v, double& f) {
  auto d = v.Double();
  if (!d) return d.Err();
  f = *d;
  return Status::OK();
}

inline Status Encode(Time f, Value& v) {
  v = Value(f);
  return Status::OK();
}
inline Status Decode(const Value& v, Time& f) {
  auto t = v.AsTime();
  if (!t) return t.Err();
  f = *t;
  return Status::OK();
}
inline bool IsZero(Time f) { return f == Time{}; }

inline Status Encode(const NullTime& f, Value& v) {
  v = Value(f);
  return Status::OK();
}
inline Status Decode(const Value& v, NullTime& f) {
  if (v.IsNull()) {
    f.reset();
    return Status::OK();
  }
  auto t = v.AsTime();
  if (!t) return t.Err();
  f = *t;
  return Status::OK();
}
inline bool IsZero(const NullTime& f) { return !f.has_value(); }

// ---- Column types ---------------------------------------------------------

enum class Kind {
  kBigInt,
  kUBigInt,
  kUInt,
  kUTinyInt,
  kBool,
  kDouble,
  kVarchar,
  kChar,
  kText,
  kMediumText,
  kLongText,
  kDateTime
};

struct SqlType {
  Kind kind;
  int size = 0;
  std::string DDL() const;
};
inline SqlType BigInt() { return {Kind::kBigInt}; }      // signed 64-bit
inline SqlType UBigInt() { return {Kind::kUBigInt}; }    // unsigned 64-bit
inline SqlType UInt() { return {Kind::kUInt}; }          // unsigned 32-bit
inline SqlType UTinyInt() { return {Kind::kUTinyInt}; }  // unsigned 8-bit
inline SqlType Bool() { return {Kind::kBool}; }
inline SqlType Double() { return {Kind::kDouble}; }
inline SqlType Varchar(int n) { return {Kind::kVarchar, n}; }
inline SqlType Char(int n) { return {Kind::kChar, n}; }
inline SqlType Text() { return {Kind::kText}; }              // MySQL TEXT
inline SqlType MediumText() { return {Kind::kMediumText}; }  // up to 16 MiB
inline SqlType LongText() { return {Kind::kLongText}; }
inline SqlType DateTime() { return {Kind::kDateTime}; }  // millisecond precision

// What a column is besides its type. Designated initialisers keep the
// declarations short: {.not_null = true, .def = 4}.
struct Opts {
  bool not_null = false;
  bool unique = false;           // MySQL's own unique key, named after the column
  bool index = false;            // a plain index named idx_<table>_<column>
  bool null_when_empty = false;  // NULL default: an empty value is written as NULL
  bool secret = false;           // never a list filter
  std::optional<Value> def;      // written in place of a zero value on insert
  std::string comment;
};

enum class ColumnRole { kPlain, kAutoPrimary, kCreatedAt, kUpdatedAt, kDeletedAt };

struct ColumnDef {
  std::string name;
  SqlType type;
  Opts opts;
  ColumnRole role = ColumnRole::kPlain;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

// The record-independent description: what DDL, migration and the generic
// statements need.
struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;  // composite ones as declared, then single-column ones

  const ColumnDef* Find(std::string_view column) const;
  const ColumnDef* WithRole(ColumnRole r) const;
  const ColumnDef* AutoId() const { return WithRole(ColumnRole::kAutoPrimary); }
  const ColumnDef* SoftDelete() const { return WithRole(ColumnRole::kDeletedAt); }
  // A column a list filter may name: one of the table's own, not secret.
  bool Filterable(std::string_view column) const;
  std::string CreateSQL() const;
  std::string ColumnSQL(const ColumnDef& c) const;
  std::string IndexSQL(const IndexDef& i) const;  // the key clause, without ADD
  // Every index, single-column ones included, with their final names.
  std::vector<IndexDef> AllIndexes() const;
};

// `name` in back quotes, with back quotes inside doubled.
std::string Quote(std::string_view name);
// A literal for DDL, where nothing can be bound.
std::string Literal(const Value& v);

// ---- Field bindings -------------------------------------------------------

template <class T>
struct FieldBinding {
  std::string column;
  std::function<Status(const T&, Value&)> get;
  std::function<Status(T&, const Value&)> set;
  std::function<bool(const T&)> is_zero;
};

// How rows of a result fill a record of type T by column name. Tables have
// one; list items and other read shapes declare their own.
template <class T>
class Fields {
 public:
  template <class F, class C>
  requires std::is_base_of_v<C, T> Fields& Field(F C::*m, std::string column) {
    bindings_.push_back(FieldBinding<T>{std::move(column),
                                        [m](const T& r, Value& v) { return Encode(static_cast<const C&>(r).*m, v); },
                                        [m](T& r, const Value& v) { return Decode(v, static_cast<C&>(r).*m); },
                                        [m](const T& r) { return IsZero(static_cast<const C&>(r).*m); }});
    return *this;
  }
  const FieldBinding<T>* Find(std::string_view column) const {
    for (const auto& b : bindings_)
      if (b.column == column) return &b;
    return nullptr;
  }
  const std::vector<FieldBinding<T>>& bindings() const { return bindings_; }

 private:
  std::vector<FieldBinding<T>> bindings_;
};

// The base record most tables embed: id, creation, update and deletion
// times, rows soft-deleted by the deletion time.
struct Model {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  NullTime DeletedAt;
};

template <class R>
class Table {
 public:
  explicit Table(std::string name) { def_.name = std::move(name); }

  template <class F, class C>
  requires std::is_base_of_v<C, R> Table& Col(F C::*m, std::string column, SqlType type, Opts opts = {},
                                              ColumnRole role = ColumnRole::kPlain) {
    fields_.Field(m, column);
    def_.columns.push_back(ColumnDef{std::move(column), type, std::move(opts), role});
    return *this;
  }
  // An unsigned auto-increment primary key.
  template <class C>
  requires std::is_base_of_v<C, R> Table& Id(uint64_t C::*m, std::string column = "id") {
    return Col(m, std::move(column), UBigInt(), {}, ColumnRole::kAutoPrimary);
  }
  // Times set on insert (when zero) and on every update.
  template <class C>
  requires std::is_base_of_v<C, R> Table& CreatedAt(Time C::*m, Opts opts = {}) {
    return Col(m, "created_at", DateTime(), std::move(opts), ColumnRole::kCreatedAt);
  }
  template <class C>
  requires std::is_base_of_v<C, R> Table& UpdatedAt(Time C::*m, Opts opts = {}) {
    return Col(m, "updated_at", DateTime(), std::move(opts), ColumnRole::kUpdatedAt);
  }
  // The soft-deletion mark; queries leave marked rows out by themselves.
  template <class C>
  requires std::is_base_of_v<C, R> Table& DeletedAt(NullTime C::*m) {
    return Col(m, "deleted_at", DateTime(), {.index = true}, ColumnRole::kDeletedAt);
  }
  // id, created_at, updated_at, deleted_at of Model.
  Table& Base() {
    static_assert(std::is_base_of_v<Model, R>);
    return Id(&Model::ID).CreatedAt(&Model::CreatedAt).UpdatedAt(&Model::UpdatedAt).DeletedAt(&Model::DeletedAt);
  }
  // Makes the listed columns the primary key (the auto-increment id among
  // them keeps its increment).
  Table& PrimaryKey(std::vector<std::string> columns) {
    def_.indexes.insert(def_.indexes.begin(), IndexDef{"PRIMARY", std::move(columns), true});
    return *this;
  }
  Table& Index(std::string name, std::vector<std::string> columns) {
    def_.indexes.push_back(IndexDef{std::move(name), std::move(columns), false});
    return *this;
  }
  Table& Unique(std::string name, std::vector<std::string> columns) {
    def_.indexes.push_back(IndexDef{std::move(name), std::move(columns), true});
    return *this;
  }

  const TableDef& def() const { return def_; }
  const Fields<R>& fields() const { return fields_; }
  const std::string& name() const { return def_.name; }

 private:
  TableDef def_;
  Fields<R> fields_;
};

}  // namespace storage::db
