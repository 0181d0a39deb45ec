#include "internal/server/api/settings/settings.h"

#include <algorithm>
#include <array>
#include <string>
#include <variant>

#include "internal/server/service/service-common/service_common.h"
#include "internal/server/service/settings/settings.h"
#include "pkg/http-common/user.h"
#include "pkg/logger/logger.h"
#include "pkg/response/response.h"
#include "pkg/web/bind.h"

namespace server::api::settings {

namespace {

constexpr std::array<std::string_view, 5> kTrueWords = {"1", "on", "yes", "true", "enable"};
constexpr std::array<std::string_view, 6> kFalseWords = {"0", "no", "off", "false", "disable", ""};

// Another setting's name in the path is refused rather than quietly taken
// for "manualApprove": a switch of one setting must never change another.
bool ServedName(web::Context& c) {
  std::string name = c.Param("name");
  if (name == kManualApprove) return true;
  response::HttpErrorResponse(c, errcode::NotFound.WithDetails("no such setting: " + name));
  return false;
}

storage::db::DB* SharedDBOrFail(web::Context& c) {
  storage::db::DB* db = service::service_common::SharedDB();
  if (!db) response::HttpErrorResponse(c, errcode::ServerError.WithDetails("the database is not open"));
  return db;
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
  storage::db::DB* db = SharedDBOrFail(c);
  if (!db) return;
  auto value = service::settings::Settings(*db).GetSetting(std::string(kManualApprove));
  if (!value) {
    logger::Infof("get setting %s failed, error: %s", std::string(kManualApprove), value.Message());
    return response::HttpErrorResponse(c, errcode::ServerError.WithDetails(value.Message()));
  }
  nlohmann::ordered_json reply;
  std::visit([&reply](const auto& v) { reply["value"] = v; }, *value);
  response::HttpResponseWithData(c, reply);
}

void Setting::UpdateSettingManualApprove(web::Context& c) const {
  if (!ServedName(c)) return;
  // Every malformed request, an empty body or a value that is no text
  // included, is answered alike and leaves no trace.
  http_common::SetManualApproveRequest req;
  if (!web::BindJSON(c, req).Ok() || !req.Value.is_string())
    return response::HttpErrorResponse(c, errcode::ServerError);
  // A word outside both lists is refused: taking it for "off" would let a
  // typo switch the approval of uploaded images off.
  auto on = ParseSwitch(req.Value.get_ref<const std::string&>());
  if (!on)
    return response::HttpErrorResponse(
        c, errcode::InvalidParams.WithDetails("value must be one of 1, on, yes, true, enable, 0, no, off, false, "
                                              "disable"));
  storage::db::DB* db = SharedDBOrFail(c);
  if (!db) return;
  if (auto st = service::settings::Settings(*db).UpdateSetting(std::string(kManualApprove), *on); !st.Ok()) {
    logger::Infof("update setting %s failed, error: %s", std::string(kManualApprove), st.Message());
    return response::HttpErrorResponse(c, errcode::ServerError.WithDetails(st.Message()));
  }
  response::HttpResponse(c, errcode::Success);
}

}  // namespace server::api::settings
