// Named settings: read and write a typed value (integer, boolean or text)
// under its name in table settings.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "pkg/errcode/status.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/setting.h"

namespace server::service::settings {

class Settings {
 public:
  explicit Settings(storage::db::DB& db) : db_(db) {}

  // The decoded value of the setting; the database's "record not found"
  // when there is no row of that name.
  errcode::Expected<storage::db::models::SettingData> GetSetting(const std::string& name);
  // Inserts the setting or replaces its value in one statement. The value
  // must be an integer, a boolean or a text ("unsupported type: ..." else).
  errcode::Status UpdateSetting(const std::string& name, const nlohmann::json& value);

 private:
  storage::db::DB& db_;
};

}  // namespace server::service::settings
