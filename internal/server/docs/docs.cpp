/*
 * Builds the Swagger 2.0 document of the API as JSON text from a list of Operation records.
 * Template gathers the type definitions, turns each operation into an entry under its path and
 * leaves placeholders for the general values; ReadDoc then replaces these with what SwaggerInfo
 * holds. Operations receive the definitions while they are described and may add to them, so
 * sorting has to wait until the last one is done. Nothing is cached: each call builds the document
 * anew.
 */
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

// Read again on each ReadDoc, so a value set earlier shows in the next document. The delimiters
// are used both to write the placeholders and to find them, so they must not change while a
// document is being built.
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

template <class T>
void Def(Json& defs) {
  // Called for what it records in defs; the returned value is not needed here.
  schema::Of<T>(defs);
}

// The shared enumerations: their values come from the constants, with the
// constants' names beside them.
#define PELARIX_ENUM_CONST(c) \
  { #c, Json(hc::c) }
// Writes one definition per enumeration. The lists are kept by hand: a new constant reaches the
// document only once it is added to its list here.
void Enums(Json& defs) {
  auto def = [&](const char* name, const char* type, std::vector<std::pair<const char*, Json>> consts) {
    // The two arrays run in step: the name at position n belongs to the value at position n, so
    // both are filled in the same pass.
    Json values = Json::array(), names = Json::array();
    for (auto& [n, v] : consts) {
      values.push_back(std::move(v));
      names.push_back(n);
    }
    // Assignment replaces a definition already stored under this name, so the version with the
    // constants' names is the one that stays.
    defs[std::string("http_common.") + name] = {
        {"type", type}, {"enum", std::move(values)}, {"x-enum-varnames", std::move(names)}};
  };
  def("Role", "string",
      {PELARIX_ENUM_CONST(Admin), PELARIX_ENUM_CONST(Auditor), PELARIX_ENUM_CONST(Securitor),
       PELARIX_ENUM_CONST(User)});
  // The only integer enumeration here. The type is stated by hand and has to agree with the type
  // of the constants.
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

// Each name serves twice, as the key Definitions stores under and as the target of RefTo, so that
// the references resolve.
constexpr const char* kErrorReply = "response.Error";
constexpr const char* kEnvelope = "response.Response";

// Gives, for instance, {"$ref": "#/definitions/response.Error"}. It does not check that the
// definition exists.
Json RefTo(const char* name) { return {{"$ref", std::string("#/definitions/") + name}}; }

}  // namespace

// Returns the parameter names in path order. The pattern must begin with a slash, because the
// character at i is skipped as one. With "/templates/:id/export", i goes 0, 10, 14, 21; the
// segments are "templates", ":id" and "export", and the result is just "id".
std::vector<std::string> PathParameters(std::string_view pattern) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t j = pattern.find('/', i + 1);
    // The last segment has no slash behind it; taking the end of the pattern instead also ends the
    // loop.
    if (j == std::string_view::npos) j = pattern.size();
    std::string_view seg = pattern.substr(i + 1, j - i - 1);
    if (!seg.empty() && (seg[0] == ':' || seg[0] == '*')) out.emplace_back(seg.substr(1));
    i = j;
  }
  return out;
}

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

Json ParamObject(const Param& p, const char* in) {
  Json o = {
      {"type", p.type}, {"description", p.description.empty() ? p.name : p.description}, {"name", p.name}, {"in", in}};
  // Swagger 2.0 demands required: true on path parameters, whatever the record says. Elsewhere an
  // absent key already means false, so it is written only when true.
  if (p.required || std::string_view(in) == "path") o["required"] = true;
  return o;
}

// Describes one operation. The name is taken apart by its words: the first is the handler, and
// what follows " of " is the owner. "List of User" thus gives the operationId "User.List", and a
// name without " of " gives the handler alone. The request parts are filled in first, then the
// success reply chosen by op.produces.
Json OperationObject(const Operation& op, Json& defs) {
  std::string handler = op.name.substr(0, op.name.find(' '));
  std::string owner = op.name.find(" of ") != std::string::npos ? op.name.substr(op.name.find(" of ") + 4) : "";
  // The tag is the group without its leading slash: "/users" becomes "users".
  std::string tag = op.group.empty() ? "index" : op.group.substr(1);
  Json o = {{"tags", Json::array({tag})},
            {"summary", op.summary.empty() ? handler : op.summary},
            {"operationId", owner.empty() ? handler : owner + "." + handler}};
  Json params = Json::array();
  // The path decides which parameters appear. Each starts as a required string and is replaced by
  // the record of the same name in path_params, if there is one; a record whose name is not in the
  // path is ignored.
  for (const auto& name : PathParameters(op.path)) {
    Param p{name, "string", true, ""};
    for (const auto& d : op.path_params)
      if (d.name == name) p = d;
    params.push_back(ParamObject(p, "path"));
  }
  for (const auto& q : op.query) params.push_back(ParamObject(q, "query"));
  for (const auto& h : op.headers) params.push_back(ParamObject(h, "header"));
  // Swagger 2.0 does not allow a body and form fields in one operation, so a body takes precedence
  // and the form is used only without one. The schema function gets defs so that it can record the
  // types it refers to.
  if (op.body) {
    o["consumes"] = Json::array({"application/json"});
    params.push_back(
        {{"description", "请求体"}, {"name", "body"}, {"in", "body"}, {"required", true}, {"schema", op.body(defs)}});
  } else if (!op.form.empty()) {
    o["consumes"] = Json::array({"multipart/form-data"});
    for (const auto& f : op.form) params.push_back(ParamObject(f, "formData"));
  }
  if (!params.empty()) o["parameters"] = std::move(params);

  Json ok = {{"description", op.reply_text.empty() ? "成功" : op.reply_text}};
  const char* produces = "application/json";
  std::string status = "200";
  switch (op.produces) {
    case Produces::kJSON:
      // An operation that names no reply type is described by the plain envelope of code and msg.
      ok["schema"] = op.reply ? op.reply(defs) : RefTo(kEnvelope);
      break;
    case Produces::kText:
      produces = "text/plain";
      ok["schema"] = {{"type", "string"}};
      break;
    case Produces::kEventStream:
      produces = "text/event-stream";
      ok["schema"] = {{"type", "string"}};
      break;
    case Produces::kAttachment:
      produces = "application/octet-stream";
      ok["schema"] = {{"type", "file"}};
      ok["headers"] = {{"Content-Disposition", {{"type", "string"}, {"description", "attachment 及保存用的文件名"}}}};
      break;
    case Produces::kWebSocket:
      // A successful WebSocket handshake ends in 101 Switching Protocols, not 200, and has no body
      // to give a schema for.
      status = "101";
      break;
  }
  // A media type set on the operation wins over the one chosen in the switch.
  o["produces"] = Json::array({op.media_type.empty() ? std::string(produces) : op.media_type});
  // The success entry sits under the status chosen above; "default" covers every other status with
  // the error shape.
  o["responses"] = {{status, std::move(ok)},
                    {"default", {{"description", "失败：错误码及说明"}, {"schema", RefTo(kErrorReply)}}}};
  // Yields [{"ApiKeyAuth": []}]. The name must match the one under securityDefinitions in
  // Template; the list is empty because an API key has no scopes.
  if (op.secured) o["security"] = Json::array({{{"ApiKeyAuth", Json::array()}}});
  return o;
}

// With the delimiters set above, "Host" becomes "{{.Host}}". Template and ReadDoc both call this,
// so what is written and what is searched for cannot drift apart.
std::string Placeholder(std::string_view field) {
  return SwaggerInfo.LeftDelim + "." + std::string(field) + SwaggerInfo.RightDelim;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains from is not
  // replaced again. from must not be empty, or the loop would never end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// Rewrites route parameters in braces: "/:name/nodes/:node_id" becomes "/{name}/nodes/{node_id}".
// It splits the pattern as PathParameters does, and the two must stay alike, since each name in
// braces needs a parameter of the same name. A trailing slash is kept, and an empty pattern gives
// "/".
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

// Collects the definitions that are present whether or not an operation refers to them. A type
// left out of this list appears only if an operation records it. The order of the lines does not
// matter to Template, which sorts by name.
Json Definitions() {
  Json defs = Json::object();
  Def<hc::AlertCount>(defs);
  Def<hc::AlertListRequest>(defs);
  Def<hc::AlertMessageResponse>(defs);
  Def<hc::AlertsMessageResponse>(defs);
  Def<hc::AllPlatformNetworksResponse>(defs);
  Def<hc::ApproveImageItem>(defs);
  Def<hc::AuditLog>(defs);
  Def<hc::AuditLogItem>(defs);
  Def<hc::ContainerAlertMessage>(defs);
  Def<hc::ContainerBackupConf>(defs);
  Def<hc::ContainerItem>(defs);
  Def<hc::ContainerKeyFile>(defs);
  Def<hc::ContainerKeyFileList>(defs);
  Def<hc::ContainerNetwork>(defs);
  Def<hc::ContainerNetworkProcessWhitelist>(defs);
  Def<hc::ContainerNetworkProcessWhitelistListResponse>(defs);
  Def<hc::ContainerNetworkWhiteList>(defs);
  Def<hc::ContainerNetworkWhiteListItem>(defs);
  Def<hc::ContainerNetworkWhiteListItems>(defs);
  Def<hc::ContainerOrUpdateNetworkProcessWhiteListRequest>(defs);
  Def<hc::ContainerProc>(defs);
  Def<hc::ContainerProcList>(defs);
  Def<hc::ContainerQuota>(defs);
  Def<hc::ContainerSecurityMode>(defs);
  Def<hc::CreateAuditLogRequest>(defs);
  Def<hc::CreateContainerNetworkResponse>(defs);
  Def<hc::CreateIpcRequest>(defs);
  Def<hc::CreateNodeRequest>(defs);
  Def<hc::CreateNodeResponse>(defs);
  Def<hc::CreateOrUpdateContainerNetworkProcessWhitelistRequest>(defs);
  Def<hc::CreateOrUpdateEnvRequest>(defs);
  Def<hc::CreateOrUpdateKeyFileRequest>(defs);
  Def<hc::CreateOrUpdateNetworkRequest>(defs);
  Def<hc::CreateOrUpdateProcessRequest>(defs);
  Def<hc::CreateOrUpdateShareDirectoryRequest>(defs);
  Def<hc::CreateOrUpdateVolumeRequest>(defs);
  Def<hc::CreateResponse>(defs);
  Def<hc::CreateTemplateRequest>(defs);
  Def<hc::CreateUserRequest>(defs);
  Def<hc::DeleteContainerNetworkProcessWhitelistRequest>(defs);
  Def<hc::DeleteUserRequest>(defs);
  Def<hc::EditAccessControlRequest>(defs);
  Def<hc::Env>(defs);
  Def<hc::ExternalNetwork>(defs);
  Def<hc::FullTemplate>(defs);
  Def<hc::GetCaptchaResponse>(defs);
  Def<hc::GetEnvListResponse>(defs);
  Def<hc::GetKeyFileListResponse>(defs);
  Def<hc::GetNetworkListResponse>(defs);
  Def<hc::GetNetworkWhiteListResponse>(defs);
  Def<hc::GetNetworkWhitelistEnabledResponse>(defs);
  Def<hc::GetProcessListResponse>(defs);
  Def<hc::GetShareDirectoryListResponse>(defs);
  Def<hc::HaConfig>(defs);
  Def<hc::HomeAlertMessage>(defs);
  Def<hc::IDText>(defs);
  Def<hc::IPC>(defs);
  Def<hc::ImageItem>(defs);
  Def<hc::ImportTemplateRequest>(defs);
  Def<hc::IpcItem>(defs);
  Def<hc::KeyFileItem>(defs);
  Def<hc::ListAllIpcResponse>(defs);
  Def<hc::ListNetworkProcessWhiteListResponse>(defs);
  Def<hc::ListTemplateResponse>(defs);
  Def<hc::ListVolumeResponse>(defs);
  Def<hc::LoginRequest>(defs);
  Def<hc::LoginResponse>(defs);
  Def<hc::LogoutRequest>(defs);
  Def<hc::MessageQuery>(defs);
  Def<hc::NetworkItem>(defs);
  Def<hc::NetworkList>(defs);
  Def<hc::NetworkProcessWhitelist>(defs);
  Def<hc::NetworkProcessWhitelistListResponse>(defs);
  Def<hc::NetworkWhiteListItem>(defs);
  Def<hc::NodeAlertMessage>(defs);
  Def<hc::NodeAlertReaded>(defs);
  Def<hc::NodeAlertThreshold>(defs);
  Def<hc::NodeIPCItem>(defs);
  Def<hc::NodeItem>(defs);
  Def<hc::NodeKeyFile>(defs);
  Def<hc::NodeKeyFileList>(defs);
  Def<hc::NodeList>(defs);
  Def<hc::NodeNetworkWhiteList>(defs);
  Def<hc::NodeNetworkWhiteListItems>(defs);
  Def<hc::NodeNetworks>(defs);
  Def<hc::NodePlatformNetworks>(defs);
  Def<hc::PlatformNetwork>(defs);
  Def<hc::ProcessItem>(defs);
  Def<hc::Queries>(defs);
  Def<hc::RefreshTokenRequest>(defs);
  Def<hc::RefreshTokenResponse>(defs);
  Def<hc::SecurityIDResponse>(defs);
  Def<hc::SetManualApproveRequest>(defs);
  Def<hc::ShareDirectoryItem>(defs);
  Def<hc::TemplateItem>(defs);
  Def<hc::TemplateMeta>(defs);
  Def<hc::TemplateOther>(defs);
  Def<hc::TemplateSwitchRequest>(defs);
  Def<hc::TemplateVolumeItem>(defs);
  Def<hc::UpdateApproveImageAuditRequest>(defs);
  Def<hc::UpdateAuditCleanPolicyRequest>(defs);
  Def<hc::UpdateContainerDescriptionRequest>(defs);
  Def<hc::UpdateContainerGraphicalLaunchRequest>(defs);
  Def<hc::UpdateContainerIPCRequest>(defs);
  Def<hc::UpdateContainerLevelRequest>(defs);
  Def<hc::UpdateContainerSoftstopRequest>(defs);
  Def<hc::UpdateImageRequest>(defs);
  Def<hc::UpdateNetworkWhitelistRequest>(defs);
  Def<hc::UpdateNodeMaxCrisRequest>(defs);
  Def<hc::UpdateNodeRequest>(defs);
  Def<hc::UpdatePasswdByAdminRequest>(defs);
  Def<hc::UpdatePasswdRequest>(defs);
  Def<hc::UpdateTemplateDescRequest>(defs);
  Def<hc::UpdateTemplateIPCRequest>(defs);
  Def<hc::UpdateTemplateLevelRequest>(defs);
  Def<hc::UpdateTemplateSoftStopRequest>(defs);
  Def<hc::UpdateUserDescRequest>(defs);
  Def<hc::UpdateUserStatusRequest>(defs);
  Def<hc::UserItem>(defs);
  Def<hc::Version>(defs);
  Def<hc::VolumeInfo>(defs);
  // Runs after the types, so that its assignments have the last word on the enumerations.
  Enums(defs);
  // Written out by hand, like the envelope below. details is left out of required because it is
  // sent only when there is something to add.
  defs[kErrorReply] = {
      {"type", "object"},
      {"properties",
       {{"code", {{"type", "integer"}, {"description", "错误码"}}},
        {"details", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "补充说明，只在有时给出"}}},
        {"msg", {{"type", "string"}, {"description", "错误说明"}}}}},
      {"required", {"code", "msg"}}};
  defs[kEnvelope] = {{"type", "object"},
                     {"properties",
                      {{"code", {{"type", "integer"}, {"description", "结果码，成功为 200"}}},
                       {"msg", {{"type", "string"}, {"description", "结果说明"}}}}},
                     {"required", {"code", "msg"}}};
  return defs;
}

// Gives the document with its placeholders still in place; ReadDoc makes it final.
std::string Template(const std::vector<Operation>& ops) {
  Json defs = Definitions();
  Json paths = Json::object();
  for (const auto& op : ops) {
    // Operations on one path share an entry, with the method in lower case as its key, as Swagger
    // wants. A second operation with the same path and method would replace the first.
    paths[OpenAPIPath(op.path)][Lower(op.method)] = OperationObject(op, defs);
  }
  // Definitions by name, whatever order the operations met them in.
  std::map<std::string, Json> sorted;
  // The definitions are moved out, which leaves defs with emptied values; it is therefore started
  // afresh before being refilled in the map's order.
  for (auto& [name, d] : defs.items()) sorted.emplace(name, std::move(d));
  defs = Json::object();
  for (auto& [name, d] : sorted) defs[name] = std::move(d);
  // Even schemes, a list in the finished document, is a string at this stage, so that it can be
  // found and replaced like the others.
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

// Works on the finished text rather than the JSON tree, so each replacement has to be valid JSON
// by itself.
std::string ReadDoc(const std::vector<Operation>& ops) {
  std::string doc = Template(ops);
  // Dumping adds the quotes and escapes. The quotes are thus part of both the searched and the
  // inserted text, and a title that contains a quote mark cannot break the document.
  auto text = [](const std::string& v) { return Json(v).dump(); };
  // The quoted placeholder is replaced as a whole by an array without quotes around it; an empty
  // list of schemes becomes [].
  ReplaceAll(doc, text(Placeholder("Schemes")), Json(SwaggerInfo.Schemes).dump());
  ReplaceAll(doc, text(Placeholder("Description")), text(SwaggerInfo.Description));
  ReplaceAll(doc, text(Placeholder("Title")), text(SwaggerInfo.Title));
  ReplaceAll(doc, text(Placeholder("Version")), text(SwaggerInfo.Version));
  ReplaceAll(doc, text(Placeholder("Host")), text(SwaggerInfo.Host));
  ReplaceAll(doc, text(Placeholder("BasePath")), text(SwaggerInfo.BasePath));
  return doc;
}

}  // namespace server::docs
