#include "internal/server/api/settings/settings.h"

#include <algorithm>
#include <array>
#include <string>
#include <variant>

#include "internal/server/api/handler.h"
#include "internal/server/service/settings/settings.h"
#include "pkg/http-common/user.h"
#include "pkg/response/response.h"

namespace server::api::settings {

namespace {

constexpr std::array<std::string_view, 5> kTrueWords = {"1", "on", "yes", "true", "enable"};
constexpr std::array<std::string_view, 6> kFalseWords = {"0", "no", "off", "false", "disable", ""};

constexpr const char* kValueRule =
    "value must be true, false, or one of the words 1, on, yes, true, enable, 0, no, off, false, disable";

// Another setting's name in the path is refused rather than quietly taken
// for "manualApprove": a switch of one setting must never change another.
bool ServedName(web::Context& c) {
  std::string name = c.Param("name");
  if (name == kManualApprove) return true;
  response::HttpErrorResponse(c, errcode::NotFound.WithDetails("no such setting: " + name));
  return false;
}

// The switch a request's "value" names: a JSON boolean as it is (GET answers
// with one), a text by its word; nullopt for anything else, so that a typo
// can never switch the approval of uploaded images off.
std::optional<bool> SwitchOf(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return ParseSwitch(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

std::optional<bool> ParseSwitch(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (std::ranges::find(kTrueWords, lower) != kTrueWords.end()) return true;
  if (std::ranges::find(kFalseWords, lower) != kFalseWords.end()) return false;
  return std::nullopt;
}

void Setting::GetSettingManualApprove(web::Context& c) const {
  if (!ServedName(c)) return;
  Call call(c, "get setting manualApprove failed, error: %s", Call::kDetailed);
  auto value = service::settings::Settings(db_).GetSetting(std::string(kManualApprove));
  if (!value) return call.Fail(value.Err());
  nlohmann::ordered_json reply;
  std::visit([&reply](const auto& v) { reply["value"] = v; }, *value);
  call.Data(reply);
}

void Setting::UpdateSettingManualApprove(web::Context& c) const {
  if (!ServedName(c)) return;
  Call call(c, "update setting manualApprove failed, error: %s", Call::kDetailed);
  http_common::SetManualApproveRequest req;
  if (!web::BindJSON(c, req).Ok())
    return call.Fail(errcode::InvalidParams.WithDetails("the body must be a JSON object with the field value"));
  auto on = SwitchOf(req.Value);
  if (!on) return call.Fail(errcode::InvalidParams.WithDetails(kValueRule));
  call.Reply(service::settings::Settings(db_).UpdateSetting(std::string(kManualApprove), *on));
}

}  // namespace server::api::settings
