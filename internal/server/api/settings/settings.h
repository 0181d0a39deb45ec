// The handlers of the group "/settings": the securitor reads and switches
// "manualApprove", which decides whether uploaded images wait for approval.
#pragma once

#include <optional>
#include <string_view>

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::api::settings {

// The one setting these routes serve.
inline constexpr std::string_view kManualApprove = "manualApprove";

// The switch a text names, after lower-casing: true for "1", "on", "yes",
// "true", "enable"; false for "0", "no", "off", "false", "disable" and the
// empty text; nullopt for anything else (surrounding blanks included).
std::optional<bool> ParseSwitch(std::string_view text);

class Setting {
 public:
  explicit Setting(const Deps& deps) : db_(*deps.db) {}

  // GET /settings/:name: {"value": <the setting's value>}.
  void GetSettingManualApprove(web::Context& c) const;
  // PUT /settings/:name with {"value": "<word>"} or {"value": true|false}.
  void UpdateSettingManualApprove(web::Context& c) const;

 private:
  storage::db::DB& db_;
};

}  // namespace server::api::settings
