// Named settings, each a typed value stored as {"type": T, "data": D}.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "pkg/storage/db/db.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

using errcode::Expected;
using errcode::Status;

// A setting's value: an integer, a boolean or a text.
using SettingData = std::variant<int64_t, bool, std::string>;

// The stored form of a setting's value. `Type` is "int", "bool" or
// "string"; the data is always written as a JSON string.
struct ValueWrapper {
  std::string Type;
  std::variant<std::monostate, int64_t, bool, std::string> Data;

  // {"type":"int","data":"6"} and the like; "unsupported type: %T" for data
  // of another kind.
  Expected<std::string> Marshal() const;
  static Expected<ValueWrapper> Unmarshal(const std::string& text);
};

// Column codec of ValueWrapper (found by the record declarations).
Status Encode(const ValueWrapper& w, db::Value& v);
Status Decode(const db::Value& v, ValueWrapper& w);
bool IsZero(const ValueWrapper& w);

// Table settings.
struct Setting {
  uint64_t ID = 0;
  std::string Name;
  ValueWrapper Value;

  static const db::Table<Setting>& Schema();

  // Inserts the setting, or replaces the value of the row of that name, in
  // one statement. `value` must be an integer, a boolean or a text
  // ("unsupported type: %T" otherwise, before any statement).
  Status Set(db::Executor& ex, const std::string& name, const nlohmann::json& value) const;
  Expected<SettingData> Get(db::Executor& ex, const std::string& name) const;
  Status GetByID(db::Executor& ex, uint64_t id);
  Status GetByName(db::Executor& ex, const std::string& name);
};

}  // namespace storage::db::models
