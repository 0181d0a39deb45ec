#include "internal/server/docs/docs.h"

#include <chrono>
#include <map>
#include <set>
#include <type_traits>

#include "pkg/http-common/audit.h"
#include "pkg/http-common/container.h"
#include "pkg/http-common/container_settings.h"
#include "pkg/http-common/image.h"
#include "pkg/http-common/network.h"
#include "pkg/http-common/node.h"
#include "pkg/http-common/template.h"
#include "pkg/http-common/user.h"
#include "pkg/http-common/version.h"
#include "pkg/utils/utils.h"

namespace server::docs {

SwaggerInfoT SwaggerInfo = {
    .Version = "1.0",
    .Host = "127.0.0.1:18099",
    .BasePath = "/api/v1",
    .Schemes = {},
    .Title = "Pelarix Server API",
    .Description = "Pelarix Server API",
    .InfoInstanceName = "swagger",
    .LeftDelim = "{{",
    .RightDelim = "}}",
};

namespace {

namespace hc = http_common;
using Json = nlohmann::ordered_json;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
Json SchemaOf();

// Walks a record's Visit and writes its members as schema properties, in
// wire order; a member whose binding rules say "required" is listed as such.
class SchemaWriter {
 public:
  template <class T, class... Extra>
  void operator()(std::string_view key, T&, const Extra&... extra) {
    props[std::string(key)] = SchemaOf<T>();
    bool req = false;
    (
        [&] {
          if constexpr (std::is_convertible_v<Extra, std::string_view>) {
            std::string_view rules = extra;
            if (rules.find("required") != std::string_view::npos) req = true;
          }
        }(),
        ...);
    if (req) required.push_back(std::string(key));
  }
  Json props = Json::object();
  std::vector<std::string> required;
};

template <class T>
Json SchemaOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, utils::TimePoint>) {
    return {{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (IsVector<T>::value) {
    return {{"type", "array"}, {"items", SchemaOf<typename T::value_type>()}};
  } else if constexpr (requires(T & t, SchemaWriter & w) { t.Visit(w); }) {
    T record{};
    SchemaWriter w;
    record.Visit(w);
    Json s = {{"type", "object"}, {"properties", std::move(w.props)}};
    if (!w.required.empty()) s["required"] = w.required;
    return s;
  } else {
    return {{"type", "object"}};  // free-form JSON
  }
}

template <class T>
void Def(Json& defs, const char* name) {
  defs[std::string("http_common.") + name] = SchemaOf<T>();
}

// The shared enumerations: their values come from the constants, with the
// constants' names beside them.
#define PELARIX_ENUM_CONST(c) \
  { #c, Json(hc::c) }
void Enums(Json& defs) {
  auto def = [&](const char* name, const char* type, std::vector<std::pair<const char*, Json>> consts) {
    Json values = Json::array(), names = Json::array();
    for (auto& [n, v] : consts) {
      values.push_back(std::move(v));
      names.push_back(n);
    }
    defs[std::string("http_common.") + name] = {
        {"type", type}, {"enum", std::move(values)}, {"x-enum-varnames", std::move(names)}};
  };
  def("Role", "string",
      {PELARIX_ENUM_CONST(Admin), PELARIX_ENUM_CONST(Auditor), PELARIX_ENUM_CONST(Securitor),
       PELARIX_ENUM_CONST(User)});
  def("UserStatus", "integer", {PELARIX_ENUM_CONST(Unlocked), PELARIX_ENUM_CONST(Locked)});
  def("CRIStatus", "string",
      {PELARIX_ENUM_CONST(CRIStatusRunning), PELARIX_ENUM_CONST(CRIStatusStopped),
       PELARIX_ENUM_CONST(CRIStatusInstalling), PELARIX_ENUM_CONST(CRIStatusInstallFailed),
       PELARIX_ENUM_CONST(CRIStatusHighAvilability), PELARIX_ENUM_CONST(CRIStatusBackuping),
       PELARIX_ENUM_CONST(CRIStatusBackupFailed), PELARIX_ENUM_CONST(CRIStatusRestoring),
       PELARIX_ENUM_CONST(CRIStatusRestoreFailed), PELARIX_ENUM_CONST(CRIStatusUnknown),
       PELARIX_ENUM_CONST(ContainerNetworkCreateFailed), PELARIX_ENUM_CONST(ContainerNetworkDeleteFailed)});
  def("ImageStatus", "string",
      {PELARIX_ENUM_CONST(UploadPending), PELARIX_ENUM_CONST(UploadTransmit), PELARIX_ENUM_CONST(UploadAutoCheck),
       PELARIX_ENUM_CONST(Uploading), PELARIX_ENUM_CONST(UploadCompleted), PELARIX_ENUM_CONST(UploadCanceled),
       PELARIX_ENUM_CONST(UploadFailed)});
  def("ApproveStatus", "string",
      {PELARIX_ENUM_CONST(ApprovePassed), PELARIX_ENUM_CONST(ApprovePassing), PELARIX_ENUM_CONST(ApproveFailed)});
  def("EventType", "string",
      {PELARIX_ENUM_CONST(EventTypeUser), PELARIX_ENUM_CONST(EventTypeNode), PELARIX_ENUM_CONST(EventTypeContainer),
       PELARIX_ENUM_CONST(EventTypeTemplate), PELARIX_ENUM_CONST(EventTypeRepo), PELARIX_ENUM_CONST(EventTypeApproval),
       PELARIX_ENUM_CONST(EventTypeLog), PELARIX_ENUM_CONST(EventTypeAlert), PELARIX_ENUM_CONST(EventTypeSettingUpdate),
       PELARIX_ENUM_CONST(EventTypeContainerCmd), PELARIX_ENUM_CONST(EventTypeVolume)});
  def("OperationType", "string",
      {PELARIX_ENUM_CONST(OperationTypeAdd), PELARIX_ENUM_CONST(OperationTypeDelete),
       PELARIX_ENUM_CONST(OperationTypeUpdate), PELARIX_ENUM_CONST(OperationTypeGet),
       PELARIX_ENUM_CONST(OperationTypeEnabled), PELARIX_ENUM_CONST(OperationTypeDisabled),
       PELARIX_ENUM_CONST(OperationTypeDebug), PELARIX_ENUM_CONST(OperationTypeStart),
       PELARIX_ENUM_CONST(OperationTypeStop), PELARIX_ENUM_CONST(OperationTypeRestart),
       PELARIX_ENUM_CONST(OperationTypeUpgrade), PELARIX_ENUM_CONST(OperationTypeBackup),
       PELARIX_ENUM_CONST(OperationTypeRestore), PELARIX_ENUM_CONST(OperationTypeOther),
       PELARIX_ENUM_CONST(OperationTypeUnDefine), PELARIX_ENUM_CONST(OperationTypeExport),
       PELARIX_ENUM_CONST(OperationTypeImport)});
  def("ObjectType", "string",
      {PELARIX_ENUM_CONST(ObjectTypeUser), PELARIX_ENUM_CONST(ObjectTypeNode), PELARIX_ENUM_CONST(ObjectTypeContainer),
       PELARIX_ENUM_CONST(ObjectTypeContainerBackup), PELARIX_ENUM_CONST(ObjectTypeTemplate),
       PELARIX_ENUM_CONST(ObjectTypeRepo), PELARIX_ENUM_CONST(ObjectTypeApproval), PELARIX_ENUM_CONST(ObjectTypeLog),
       PELARIX_ENUM_CONST(ObjectTypeAlert), PELARIX_ENUM_CONST(ObjectTypeSetting),
       PELARIX_ENUM_CONST(ObjectTypeContainerCmd), PELARIX_ENUM_CONST(ObjectTypeMonitor)});
  def("Result", "string", {PELARIX_ENUM_CONST(AuditResultSuccess), PELARIX_ENUM_CONST(AuditResultFailed)});
}
#undef PELARIX_ENUM_CONST

constexpr const char* kErrorReply = "response.Error";

// The path parameters of a pattern, in order.
std::vector<std::string> PathParams(std::string_view pattern) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t j = pattern.find('/', i + 1);
    if (j == std::string_view::npos) j = pattern.size();
    std::string_view seg = pattern.substr(i + 1, j - i - 1);
    if (!seg.empty() && (seg[0] == ':' || seg[0] == '*')) out.emplace_back(seg.substr(1));
    i = j;
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

Json OperationObject(const Operation& op, const Json& defs) {
  std::string handler = op.name.substr(0, op.name.find(' '));
  std::string owner = op.name.find(" of ") != std::string::npos ? op.name.substr(op.name.find(" of ") + 4) : "";
  std::string tag = op.group.empty() ? "index" : op.group.substr(1);
  Json o = {{"tags", Json::array({tag})},
            {"summary", handler},
            {"operationId", owner.empty() ? handler : owner + "." + handler},
            {"produces", Json::array({"application/json"})}};
  Json params = Json::array();
  for (const auto& p : PathParams(op.path)) {
    params.push_back({{"name", p}, {"in", "path"}, {"required", true}, {"type", "string"}, {"description", p}});
  }
  // A handler named X reads the record XRequest where there is one; the
  // others' bodies are described as free JSON objects.
  std::string request = std::string("http_common.") + handler + "Request";
  bool has_record = defs.contains(request);
  if (op.method == "POST" || op.method == "PUT" || (op.method == "DELETE" && has_record)) {
    o["consumes"] = Json::array({"application/json"});
    Json schema = has_record ? Json{{"$ref", "#/definitions/" + request}} : Json{{"type", "object"}};
    params.push_back({{"name", "body"}, {"in", "body"}, {"required", has_record}, {"schema", std::move(schema)}});
  }
  if (!params.empty()) o["parameters"] = std::move(params);
  o["responses"] = {
      {"200", {{"description", "OK"}}},
      {"default", {{"description", "error"}, {"schema", {{"$ref", std::string("#/definitions/") + kErrorReply}}}}}};
  if (op.secured) o["security"] = Json::array({{{"ApiKeyAuth", Json::array()}}});
  return o;
}

std::string Placeholder(std::string_view field) {
  return SwaggerInfo.LeftDelim + "." + std::string(field) + SwaggerInfo.RightDelim;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::string OpenAPIPath(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t j = pattern.find('/', i + 1);
    if (j == std::string_view::npos) j = pattern.size();
    std::string_view seg = pattern.substr(i + 1, j - i - 1);
    out += '/';
    if (!seg.empty() && (seg[0] == ':' || seg[0] == '*'))
      out += "{" + std::string(seg.substr(1)) + "}";
    else
      out += seg;
    i = j;
  }
  return out.empty() ? "/" : out;
}

Json Definitions() {
  Json defs = Json::object();
  Def<hc::AlertCount>(defs, "AlertCount");
  Def<hc::AlertListRequest>(defs, "AlertListRequest");
  Def<hc::AlertMessageResponse>(defs, "AlertMessageResponse");
  Def<hc::AlertsMessageResponse>(defs, "AlertsMessageResponse");
  Def<hc::AllPlatformNetworksResponse>(defs, "AllPlatformNetworksResponse");
  Def<hc::ApproveImageItem>(defs, "ApproveImageItem");
  Def<hc::AuditLog>(defs, "AuditLog");
  Def<hc::AuditLogItem>(defs, "AuditLogItem");
  Def<hc::ContainerAlertMessage>(defs, "ContainerAlertMessage");
  Def<hc::ContainerBackupConf>(defs, "ContainerBackupConf");
  Def<hc::ContainerItem>(defs, "ContainerItem");
  Def<hc::ContainerKeyFile>(defs, "ContainerKeyFile");
  Def<hc::ContainerKeyFileList>(defs, "ContainerKeyFileList");
  Def<hc::ContainerNetwork>(defs, "ContainerNetwork");
  Def<hc::ContainerNetworkProcessWhitelist>(defs, "ContainerNetworkProcessWhitelist");
  Def<hc::ContainerNetworkProcessWhitelistListResponse>(defs, "ContainerNetworkProcessWhitelistListResponse");
  Def<hc::ContainerNetworkWhiteList>(defs, "ContainerNetworkWhiteList");
  Def<hc::ContainerNetworkWhiteListItem>(defs, "ContainerNetworkWhiteListItem");
  Def<hc::ContainerNetworkWhiteListItems>(defs, "ContainerNetworkWhiteListItems");
  Def<hc::ContainerOrUpdateNetworkProcessWhiteListRequest>(defs, "ContainerOrUpdateNetworkProcessWhiteListRequest");
  Def<hc::ContainerProc>(defs, "ContainerProc");
  Def<hc::ContainerProcList>(defs, "ContainerProcList");
  Def<hc::ContainerQuota>(defs, "ContainerQuota");
  Def<hc::ContainerSecurityMode>(defs, "ContainerSecurityMode");
  Def<hc::CreateAuditLogRequest>(defs, "CreateAuditLogRequest");
  Def<hc::CreateContainerNetworkResponse>(defs, "CreateContainerNetworkResponse");
  Def<hc::CreateIpcRequest>(defs, "CreateIpcRequest");
  Def<hc::CreateNodeRequest>(defs, "CreateNodeRequest");
  Def<hc::CreateNodeResponse>(defs, "CreateNodeResponse");
  Def<hc::CreateOrUpdateContainerNetworkProcessWhitelistRequest>(
      defs, "CreateOrUpdateContainerNetworkProcessWhitelistRequest");
  Def<hc::CreateOrUpdateEnvRequest>(defs, "CreateOrUpdateEnvRequest");
  Def<hc::CreateOrUpdateKeyFileRequest>(defs, "CreateOrUpdateKeyFileRequest");
  Def<hc::CreateOrUpdateNetworkRequest>(defs, "CreateOrUpdateNetworkRequest");
  Def<hc::CreateOrUpdateProcessRequest>(defs, "CreateOrUpdateProcessRequest");
  Def<hc::CreateOrUpdateShareDirectoryRequest>(defs, "CreateOrUpdateShareDirectoryRequest");
  Def<hc::CreateOrUpdateVolumeRequest>(defs, "CreateOrUpdateVolumeRequest");
  Def<hc::CreateResponse>(defs, "CreateResponse");
  Def<hc::CreateTemplateRequest>(defs, "CreateTemplateRequest");
  Def<hc::CreateUserRequest>(defs, "CreateUserRequest");
  Def<hc::DeleteContainerNetworkProcessWhitelistRequest>(defs, "DeleteContainerNetworkProcessWhitelistRequest");
  Def<hc::DeleteUserRequest>(defs, "DeleteUserRequest");
  Def<hc::EditAccessControlRequest>(defs, "EditAccessControlRequest");
  Def<hc::Env>(defs, "Env");
  Def<hc::ExternalNetwork>(defs, "ExternalNetwork");
  Def<hc::FullTemplate>(defs, "FullTemplate");
  Def<hc::GetCaptchaResponse>(defs, "GetCaptchaResponse");
  Def<hc::GetEnvListResponse>(defs, "GetEnvListResponse");
  Def<hc::GetKeyFileListResponse>(defs, "GetKeyFileListResponse");
  Def<hc::GetNetworkListResponse>(defs, "GetNetworkListResponse");
  Def<hc::GetNetworkWhiteListResponse>(defs, "GetNetworkWhiteListResponse");
  Def<hc::GetNetworkWhitelistEnabledResponse>(defs, "GetNetworkWhitelistEnabledResponse");
  Def<hc::GetProcessListResponse>(defs, "GetProcessListResponse");
  Def<hc::GetShareDirectoryListResponse>(defs, "GetShareDirectoryListResponse");
  Def<hc::HaConfig>(defs, "HaConfig");
  Def<hc::HomeAlertMessage>(defs, "HomeAlertMessage");
  Def<hc::IDText>(defs, "IDText");
  Def<hc::IPC>(defs, "IPC");
  Def<hc::ImageItem>(defs, "ImageItem");
  Def<hc::ImportTemplateRequest>(defs, "ImportTemplateRequest");
  Def<hc::IpcItem>(defs, "IpcItem");
  Def<hc::KeyFileItem>(defs, "KeyFileItem");
  Def<hc::ListAllIpcResponse>(defs, "ListAllIpcResponse");
  Def<hc::ListNetworkProcessWhiteListResponse>(defs, "ListNetworkProcessWhiteListResponse");
  Def<hc::ListTemplateResponse>(defs, "ListTemplateResponse");
  Def<hc::ListVolumeResponse>(defs, "ListVolumeResponse");
  Def<hc::LoginRequest>(defs, "LoginRequest");
  Def<hc::LoginResponse>(defs, "LoginResponse");
  Def<hc::LogoutRequest>(defs, "LogoutRequest");
  Def<hc::MessageQuery>(defs, "MessageQuery");
  Def<hc::NetworkItem>(defs, "NetworkItem");
  Def<hc::NetworkList>(defs, "NetworkList");
  Def<hc::NetworkProcessWhitelist>(defs, "NetworkProcessWhitelist");
  Def<hc::NetworkProcessWhitelistListResponse>(defs, "NetworkProcessWhitelistListResponse");
  Def<hc::NetworkWhiteListItem>(defs, "NetworkWhiteListItem");
  Def<hc::NodeAlertMessage>(defs, "NodeAlertMessage");
  Def<hc::NodeAlertReaded>(defs, "NodeAlertReaded");
  Def<hc::NodeAlertThreshold>(defs, "NodeAlertThreshold");
  Def<hc::NodeIPCItem>(defs, "NodeIPCItem");
  Def<hc::NodeItem>(defs, "NodeItem");
  Def<hc::NodeKeyFile>(defs, "NodeKeyFile");
  Def<hc::NodeKeyFileList>(defs, "NodeKeyFileList");
  Def<hc::NodeList>(defs, "NodeList");
  Def<hc::NodeNetworkWhiteList>(defs, "NodeNetworkWhiteList");
  Def<hc::NodeNetworkWhiteListItems>(defs, "NodeNetworkWhiteListItems");
  Def<hc::NodeNetworks>(defs, "NodeNetworks");
  Def<hc::NodePlatformNetworks>(defs, "NodePlatformNetworks");
  Def<hc::PlatformNetwork>(defs, "PlatformNetwork");
  Def<hc::ProcessItem>(defs, "ProcessItem");
  Def<hc::RefreshTokenRequest>(defs, "RefreshTokenRequest");
  Def<hc::RefreshTokenResponse>(defs, "RefreshTokenResponse");
  Def<hc::SecurityIDResponse>(defs, "SecurityIDResponse");
  Def<hc::SetManualApproveRequest>(defs, "SetManualApproveRequest");
  Def<hc::ShareDirectoryItem>(defs, "ShareDirectoryItem");
  Def<hc::TemplateItem>(defs, "TemplateItem");
  Def<hc::TemplateMeta>(defs, "TemplateMeta");
  Def<hc::TemplateOther>(defs, "TemplateOther");
  Def<hc::TemplateSwitchRequest>(defs, "TemplateSwitchRequest");
  Def<hc::TemplateVolumeItem>(defs, "TemplateVolumeItem");
  Def<hc::UpdateApproveImageAuditRequest>(defs, "UpdateApproveImageAuditRequest");
  Def<hc::UpdateAuditCleanPolicyRequest>(defs, "UpdateAuditCleanPolicyRequest");
  Def<hc::UpdateContainerDescriptionRequest>(defs, "UpdateContainerDescriptionRequest");
  Def<hc::UpdateContainerGraphicalLaunchRequest>(defs, "UpdateContainerGraphicalLaunchRequest");
  Def<hc::UpdateContainerIPCRequest>(defs, "UpdateContainerIPCRequest");
  Def<hc::UpdateContainerLevelRequest>(defs, "UpdateContainerLevelRequest");
  Def<hc::UpdateContainerSoftstopRequest>(defs, "UpdateContainerSoftstopRequest");
  Def<hc::UpdateImageRequest>(defs, "UpdateImageRequest");
  Def<hc::UpdateNetworkWhitelistRequest>(defs, "UpdateNetworkWhitelistRequest");
  Def<hc::UpdateNodeMaxCrisRequest>(defs, "UpdateNodeMaxCrisRequest");
  Def<hc::UpdateNodeRequest>(defs, "UpdateNodeRequest");
  Def<hc::UpdatePasswdByAdminRequest>(defs, "UpdatePasswdByAdminRequest");
  Def<hc::UpdatePasswdRequest>(defs, "UpdatePasswdRequest");
  Def<hc::UpdateTemplateDescRequest>(defs, "UpdateTemplateDescRequest");
  Def<hc::UpdateTemplateIPCRequest>(defs, "UpdateTemplateIPCRequest");
  Def<hc::UpdateTemplateLevelRequest>(defs, "UpdateTemplateLevelRequest");
  Def<hc::UpdateTemplateSoftStopRequest>(defs, "UpdateTemplateSoftStopRequest");
  Def<hc::UpdateUserDescRequest>(defs, "UpdateUserDescRequest");
  Def<hc::UpdateUserStatusRequest>(defs, "UpdateUserStatusRequest");
  Def<hc::UserItem>(defs, "UserItem");
  Def<hc::Version>(defs, "Version");
  Def<hc::VolumeInfo>(defs, "VolumeInfo");
  Enums(defs);
  defs[kErrorReply] = {{"type", "object"},
                       {"properties", {{"code", {{"type", "integer"}}}, {"msg", {{"type", "string"}}}}}};
  return defs;
}

std::string Template(const std::vector<Operation>& ops) {
  Json defs = Definitions();
  Json paths = Json::object();
  for (const auto& op : ops) {
    paths[OpenAPIPath(op.path)][Lower(op.method)] = OperationObject(op, defs);
  }
  Json doc = {
      {"schemes", Placeholder("Schemes")},
      {"swagger", "2.0"},
      {"info",
       {{"description", Placeholder("Description")},
        {"title", Placeholder("Title")},
        {"contact", Json::object()},
        {"version", Placeholder("Version")}}},
      {"host", Placeholder("Host")},
      {"basePath", Placeholder("BasePath")},
      {"paths", std::move(paths)},
      {"definitions", std::move(defs)},
      {"securityDefinitions", {{"ApiKeyAuth", {{"type", "apiKey"}, {"name", "Authorization"}, {"in", "header"}}}}},
  };
  return doc.dump(2) + "\n";
}

std::string ReadDoc(const std::vector<Operation>& ops) {
  std::string doc = Template(ops);
  auto text = [](const std::string& v) { return Json(v).dump(); };
  ReplaceAll(doc, text(Placeholder("Schemes")), Json(SwaggerInfo.Schemes).dump());
  ReplaceAll(doc, text(Placeholder("Description")), text(SwaggerInfo.Description));
  ReplaceAll(doc, text(Placeholder("Title")), text(SwaggerInfo.Title));
  ReplaceAll(doc, text(Placeholder("Version")), text(SwaggerInfo.Version));
  ReplaceAll(doc, text(Placeholder("Host")), text(SwaggerInfo.Host));
  ReplaceAll(doc, text(Placeholder("BasePath")), text(SwaggerInfo.BasePath));
  return doc;
}

}  // namespace server::docs
