/*
 * Passes reads and writes of named settings straight to the Setting model on the borrowed
 * database, keeping no cache between calls.
 */
#include "internal/server/service/settings/settings.h"

namespace server::service::settings {

errcode::Expected<storage::db::models::SettingData> Settings::GetSetting(const std::string& name) {
  return storage::db::models::Setting{}.Get(db_, name);
}

errcode::Status Settings::UpdateSetting(const std::string& name, const nlohmann::json& value) {
  return storage::db::models::Setting{}.Set(db_, name, value);
}

}  // namespace server::service::settings
