#include "internal/server/router/router.h"

#include <tuple>

#include "internal/server/api/middleware/middleware.h"
#include "internal/server/api/settings/settings.h"
#include "internal/server/api/user/user.h"
#include "internal/server/api/version/version.h"
#include "pkg/http-common/user.h"
#include "pkg/logger/logger.h"

namespace server::router {

// Each handler group keeps what it uses of the dependencies.
struct Handlers {
  explicit Handlers(const api::Deps& d) : groups(api::user::User(d), api::settings::Setting(d), api::version::Version(d)) {}

  template <class T>
  const T& Get() const {
    return std::get<T>(groups);
  }

  std::tuple<api::user::User, api::settings::Setting, api::version::Version> groups;
};

namespace {

using api::AuditSpec;
using api::Recorder;

// A handler operation of a handler group.
template <class T>
Target Op(std::string_view name, void (T::*fn)(web::Context&) const) {
  return {name, [fn](const HandlersPtr& h) -> web::Handler {
            return [h, group = &h->Get<T>(), fn](web::Context& c) { (group->*fn)(c); };
          }};
}

// A handler that needs nothing of the dependencies.
Target Fn(std::string_view name, void (*fn)(web::Context&)) {
  return {name, [fn](const HandlersPtr&) -> web::Handler { return fn; }};
}

// A route whose area is not built yet: it is not served.
Target Todo(std::string_view name) { return {name, nullptr}; }

// GET /api/v1/index.
void GetIndex(web::Context& c) {
  logger::Infof("namespace: %s", c.GetString("namespace"));
  c.String(200, "Welcome");
}

std::vector<RouteGroup> BuildTable() {
  // clang-format off
  return {
    {"", {
        {"GET", "/index", Fn("GetIndex", GetIndex), ""},
    }},
    {"/nodes", {
        {"POST", "", Todo("CreateNode of Node"), "TagCreateNode"},
        {"GET", "", Todo("GetNodeList of Node"), "TagListNode"},
        {"GET", "/:id", Todo("GetNodeDetail of Node"), "TagGetNode"},
        {"PUT", "/:id", Todo("UpdateNode of Node"), "TagUpdateNode"},
        {"DELETE", "/:id", Todo("DeleteNode of Node"), "TagDeleteNode"},
        {"GET", "/thrift/:name", Todo("GetNodeIDByName of Node"), ""},
        {"POST", "/:id/keyfiles", Todo("CreateNodeKeyFile of Node"), "TagCreateNodeKeyFile"},
        {"GET", "/:id/keyfiles", Todo("GetNodeKeyFileList of Node"), "TagListNodeKeyFile"},
        {"PUT", "/:id/keyfiles/:file_id", Todo("UpdateNodeKeyFile of Node"), "TagUpdateNodeKeyFile"},
        {"DELETE", "/:id/keyfiles/:file_id", Todo("DeleteNodeKeyFile of Node"), "TagDeleteNodeKeyFile"},
        {"GET", "/:id/backups", Todo("ContainerBackupList of CRI"), "TagListContainerBackup"},
        {"POST", "/:id/backups/:backup_name/restore", Todo("RestoreContainer of CRI"), {"TagRestoreContainer", Recorder::kBackup}},
        {"GET", "/:id/ipcs", Todo("ListIpcs of Node"), "TagListIpc"},
        {"POST", "/:id/ipcs", Todo("CreateIpc of Node"), "TagCreateIpc"},
        {"DELETE", "/:id/ipcs/:ipc_id", Todo("DeleteIpc of Node"), "TagDeleteIpc"},
        {"GET", "/:id/networks", Todo("GetNodeNetworks of Node"), "TagGetNodeNetwork"},
        {"GET", "/platform_networks", Todo("GetAllPlatformNetworks of Node"), ""},
        {"POST", "/:id/networks/whitelist", Todo("CreateNodeNetworkWhiteList of Node"), "TagCreateNodeNetworkWhiteList"},
        {"GET", "/:id/networks/whitelist", Todo("ListNodeNetworkWhiteList of Node"), "TagGetNodeNetworkWhiteList"},
        {"PUT", "/:id/networks/whitelist/:whitelistid", Todo("UpdateNodeNetworkWhiteList of Node"), "TagUpdateNodeNetworkWhiteList"},
        {"DELETE", "/:id/networks/whitelist/:whitelistid", Todo("DeleteNodeNetworkWhiteList of Node"), "TagDeleteNodeNetworkWhiteList"},
        {"PUT", "/:id/process_whitelist", Todo("EnableNodeNetworkWhitelist of Node"), "TagUpdateNodeProcWhiteListStatus"},
        {"GET", "/:id/process_whitelist_enable", Todo("GetWhitelistEnable of Node"), "TagGetNodeProcWhiteListStatus"},
        {"GET", "/:id/process_whitelist", Todo("GetNodeProcessWhitelistList of Node"), "TagGetNodeProcWhiteList"},
        {"POST", "/:id/process_whitelist", Todo("CreateNodeProcessWhitelist of Node"), "TagCreateNodeProcWhiteList"},
        {"PUT", "/:id/process_whitelist/:process_whitelist_id", Todo("UpdateNodeProcessWhitelist of Node"), "TagUpdateNodeProcWhiteList"},
        {"DELETE", "/:id/process_whitelist/:process_whitelist_id", Todo("DeleteNodeProcessWhitelist of Node"), "TagDeleteNodeProcWhiteList"},
        {"PUT", "/:id/threshold", Todo("UpdateNodeAlertThreshold of Node"), ""},
        {"GET", "/:id/threshold", Todo("GetNodeAlertThreshold of Node"), ""},
        {"GET", "/:id/messages", Todo("ListNodeAlertsMessage of Node"), ""},
        {"POST", "/:id/messages/cond", Todo("ListAlertsMessage of Node"), ""},
        {"POST", "/messages/listen", Todo("CreateAlertsMessage of Node"), ""},
        {"POST", "/messages/safe", Todo("SafeAlertMessage of Node"), ""},
        {"GET", "/messages/count", Todo("GetAlertMessageCount of Node"), ""},
        {"PUT", "/:id/message/:alert_id", Todo("UpdateNodeAlertMessage of Node"), ""},
        {"PUT", "/:id/message/readed", Todo("UpdateNodeAlertsMessage of Node"), ""},
        {"PUT", "/:id/maxcontainers", Todo("UpdateNodeMaxContainers of Node"), "TagUpdateNodeMaxContainers"},
        {"GET", "/:id/maxcontainers", Todo("GetNodeMaxContainers of Node"), "TagGetNodeMaxContainers"},
    }},
    {"/containers", {
        {"POST", "/nodes/:node_id", Todo("InstallContainer of CRI"), "TagInstallContainer"},
        {"DELETE", "/:name/nodes/:node_id", Todo("UninstallContainer of CRI"), "TagUninstallContainer"},
        {"PUT", "/:name/nodes/:node_id", Todo("UpdateContainer of CRI"), "TagUpgradeContainer"},
        {"GET", "/nodes/:node_id", Todo("ListContainers of CRI"), "TagListContainer"},
        {"POST", "/:name/nodes/:node_id/stop", Todo("StopContainer of CRI"), "TagStopContainer"},
        {"POST", "/:name/nodes/:node_id/run", Todo("RunContainer of CRI"), "TagStartContainer"},
        {"POST", "/:name/nodes/:node_id/restart", Todo("RestartContainer of CRI"), "TagRestartContainer"},
        {"GET", "/:name/nodes/:node_id/terminal", Todo("RemoteTerminal of CRI"), "TagGetContainerTerminal"},
        {"PUT", "/:name/nodes/:node_id/ipc", Todo("UpdateContainerIPC of CRI"), "TagUpdateContainerIPC"},
        {"PUT", "/:name/nodes/:node_id/softstop", Todo("UpdateContainerSoftStop of CRI"), "TagUpdateContainerSoftStop"},
        {"PUT", "/:name/nodes/:node_id/graphical", Todo("UpdateContainerGraphicalLaunch of CRI"), "TagUpdateContainerGraphicalLaunch"},
        {"PUT", "/:name/nodes/:node_id/level", Todo("UpdateContainerLevel of CRI"), "TagUpdateContainerLevel"},
        {"PUT", "/:name/nodes/:node_id/description", Todo("UpdateContainerDescription of CRI"), "TagUpdateContainerDescription"},
        {"PUT", "/:name/nodes/:node_id/quota", Todo("EditQuota of CRI"), "TagUpdateContainerQuota"},
        {"GET", "/:name/nodes/:node_id/quota", Todo("GetQuota of CRI"), "TagGetContainerQuota"},
        {"PUT", "/:name/nodes/:node_id/access_control", Todo("EditAccessControl of CRI"), "TagUpdateContainerAccessControl"},
        {"POST", "/:name/nodes/:node_id/envs", Todo("CreateEnv of CRI"), "TagCreateContainerEnv"},
        {"PUT", "/:name/nodes/:node_id/envs/:env_id", Todo("EditEnv of CRI"), "TagUpdateContainerEnv"},
        {"DELETE", "/:name/nodes/:node_id/envs/:env_id", Todo("DeleteEnv of CRI"), "TagDeleteContainerEnv"},
        {"GET", "/:name/nodes/:node_id/envs", Todo("GetEnvList of CRI"), "TagListContainerEnv"},
        {"POST", "/:name/nodes/:node_id/shared_directory", Todo("CreateShareDirectory of CRI"), "TagCreateContainerSharedDirectory"},
        {"DELETE", "/:name/nodes/:node_id/shared_directory/:shared_directory_id", Todo("DeleteShareDirectory of CRI"), "TagDeleteContainerSharedDirectory"},
        {"GET", "/:name/nodes/:node_id/shared_directory", Todo("GetShareDirectoryList of CRI"), "TagListContainerSharedDirectory"},
        {"PUT", "/:name/nodes/:node_id/shared_directory/:shared_directory_id", Todo("EditShareDirectory of CRI"), "TagUpdateContainerSharedDirectory"},
        {"POST", "/:name/nodes/:node_id/backup", Todo("BackupContainer of CRI"), "TagBackupContainer"},
        {"POST", "/:name/clirun", Todo("CliRun of CRI"), "TagCliRunContainer"},
        {"POST", "/:name/clistop", Todo("CliStop of CRI"), "TagCliStopContainer"},
        {"POST", "/:name/clirestart", Todo("CliRestart of CRI"), "TagCliRestartContainer"},
        {"POST", "/:name/nodes/:node_id/keyfiles", Todo("CreateContainerKeyFile of CRI"), "TagCreateCriKeyFile"},
        {"PUT", "/:name/nodes/:node_id/keyfiles/:file_id", Todo("UpdateContainerKeyFile of CRI"), "TagUpdateCriKeyFile"},
        {"DELETE", "/:name/nodes/:node_id/keyfiles/:file_id", Todo("DeleteContainerKeyFile of CRI"), "TagDeleteCriKeyFile"},
        {"GET", "/:name/nodes/:node_id/keyfiles", Todo("GetContainerKeyFileList of CRI"), "TagListCriKeyFile"},
        {"POST", "/:name/nodes/:node_id/procs", Todo("CreateContainerProc of CRI"), "TagCreateCriWhiteProc"},
        {"PUT", "/:name/nodes/:node_id/procs/:proc_id", Todo("UpdateContainerProc of CRI"), "TagUpdateCriWhiteProc"},
        {"DELETE", "/:name/nodes/:node_id/procs/:proc_id", Todo("DeleteContainerProc of CRI"), "TagDeleteCriWhiteProc"},
        {"GET", "/:name/nodes/:node_id/procs", Todo("GetContainerProcList of CRI"), "TagListCriWhiteProc"},
        {"GET", "/:name/nodes/:node_id/securitymode", Todo("GetContainerSecurityMode of CRI"), "TagGetCriSecurityMode"},
        {"POST", "/:name/nodes/:node_id/securitymode/:mode_id", Todo("UpdateContainerSecurityMode of CRI"), "TagUpdateCriSecurityMode"},
        {"POST", "/:name/nodes/:node_id/network", Todo("CreateContainerNetwork of CRI"), "TagCreateContainerNetwork"},
        {"GET", "/:name/nodes/:node_id/network", Todo("ListContainerNetworks of CRI"), "TagListContainerNetworks"},
        {"PUT", "/:name/nodes/:node_id/network/:network_id", Todo("UpdateContainerNetwork of CRI"), "TagUpdateContainerNetwork"},
        {"DELETE", "/:name/nodes/:node_id/network/:network_id", Todo("DeleteContainerNetwork of CRI"), "TagDeleteContainerNetwork"},
        {"POST", "/:name/nodes/:node_id/networks/whitelist", Todo("CreateContainerNetworkWhiteList of CRI"), "TagCreateContainerNetworkWhiteList"},
        {"PUT", "/:name/nodes/:node_id/networks/whitelist/:whitelistid", Todo("UpdateContainerNetworkWhiteList of CRI"), "TagUpdateContainerNetworkWhiteList"},
        {"DELETE", "/:name/nodes/:node_id/networks/whitelist/:whitelistid", Todo("DeleteContainerNetworkWhiteList of CRI"), "TagDeleteContainerNetworkWhiteList"},
        {"GET", "/:name/nodes/:node_id/networks/whitelist", Todo("ListContainerNetworkWhiteList of CRI"), "TagListContainerNetworkWhiteList"},
        {"PUT", "/:name/nodes/:node_id/networks/network_process_whitelist", Todo("EnableNetworkProcessWhitelist of CRI"), "TagEnableNetworkProcessWhitelist"},
        {"GET", "/:name/nodes/:node_id/networks/network_process_whitelist/enable", Todo("GetNetworkProcessWhitelistEnable of CRI"), "TagGetNetworkProcessWhitelistEnable"},
        {"GET", "/:name/nodes/:node_id/networks/network_process_whitelist", Todo("GetContainerNetworkProcessWhitelistList of CRI"), "TagGetContainerNetworkProcessWhitelist"},
        {"POST", "/:name/nodes/:node_id/networks/network_process_whitelist", Todo("CreateContainerNetworkProcessWhitelist of CRI"), "TagCreateContainerNetworkProcessWhitelist"},
        {"PUT", "/:name/nodes/:node_id/networks/network_process_whitelist/:network_process_whitelist_id", Todo("UpdateContainerNetworkProcessWhitelist of CRI"), "TagUpdateContainerNetworkProcessWhitelist"},
        {"DELETE", "/:name/nodes/:node_id/networks/network_process_whitelist", Todo("DeleteContainerNetworkProcessWhitelist of CRI"), "TagDeleteContainerNetworkProcessWhitelist"},
        {"GET", "/:name/nodes/:node_id/container_id", Todo("GetContainerID of CRI"), ""},
        {"POST", "/:name/nodes/:node_id/apply_templates", Todo("ApplyTemplate of CRI"), "TagApplyTemplateToContainer"},
        {"POST", "/nodes/:node_id/templates", Todo("CreateContainerFromTemplate of CRI"), "TagCreateContainerWithTemplage"},
        {"POST", "/:name/nodes/:node_id/volumes", Todo("CreateContainerVolume of CRI"), "TagCreateContainerVolume"},
        {"GET", "/:name/nodes/:node_id/volumes", Todo("ListContainerVolume of CRI"), "TagListContainerVolume"},
        {"GET", "/:name/nodes/:node_id/volumes/:volume_id", Todo("GetContainerVolume of CRI"), "TagGetContainerVolume"},
        {"PUT", "/:name/nodes/:node_id/volumes/:volume_id", Todo("UpdateContainerVolume of CRI"), "TagUpdateContainerVolume"},
        {"DELETE", "/:name/nodes/:node_id/volumes/:volume_id", Todo("DeleteContainerVolume of CRI"), "TagDeleteContainerVolume"},
        {"GET", "/:name/nodes/:node_id/volumeLogs", Todo("GetContainerVolumeOperateLogs of CRI"), ""},
        {"GET", "/:name/nodes/:node_id/ha", Todo("GetHaConfig of CRI"), ""},
        {"PUT", "/:name/nodes/:node_id/ha", Todo("UpdateHaConfig of CRI"), ""},
        {"GET", "/:name/nodes/:node_id/images", Todo("GetContainerImageVersV3 of CRI"), ""},
        {"GET", "/thrift/:uuid", Todo("GetCriInfo of CRI"), ""},
    }},
    {"/users", {
        {"GET", "/:id", Op("Get of User", &api::user::User::Get), "TagGetUser"},
        {"GET", "", Op("List of User", &api::user::User::List), "TagListUser"},
        {"POST", "", Op("Create of User", &api::user::User::Create), "TagCreateUser"},
        {"DELETE", "", Op("Delete of User", &api::user::User::Delete), "TagDeleteUser"},
        {"POST", "/login", Op("Login of User", &api::user::User::Login), "TagLogin"},
        {"DELETE", "/logout", Op("Logout of User", &api::user::User::Logout), "TagLogout"},
        {"GET", "/captcha", Op("GetCaptcha of User", &api::user::User::GetCaptcha), ""},
        {"PUT", "/token", Op("RefreshToken of User", &api::user::User::RefreshToken), ""},
        {"PUT", "/status", Op("UpdateUserStatus of User", &api::user::User::UpdateUserStatus), "TagUpdateStatus"},
        {"PUT", "/desc", Op("UpdateUserDesc of User", &api::user::User::UpdateUserDesc), "TagUpdateUserDesc"},
        {"PUT", "/passwd", Op("UpdatePasswd of User", &api::user::User::UpdatePasswd), "TagUpdatePasswd"},
        {"PUT", "/passwdbyadmin", Op("UpdatePasswdByAdmin of User", &api::user::User::UpdatePasswdByAdmin), ""},
    }},
    {"/images", {
        {"POST", "", Todo("CreateImage of Image"), {"TagCreateImage", Recorder::kImage}},
        {"GET", "", Todo("GetImageList of Image"), "TagListImage"},
        {"GET", "/:id", Todo("GetImageDetail of Image"), "TagGetImage"},
        {"DELETE", "/:id", Todo("DeleteImage of Image"), "TagDeleteImage"},
        {"PUT", "/:id", Todo("UpdateImage of Image"), "TagUpdateImage"},
        {"GET", "/:id/download", Todo("DownloadImage of Image"), "TagDownloadImage"},
    }},
    {"/approves", {
        {"GET", "", Todo("GetApproveImageList of Image"), "TagListApprove"},
        {"GET", "/:id", Todo("GetApproveImageDetail of Image"), "TagGetApprove"},
        {"DELETE", "/:id", Todo("DeleteApproveImage of Image"), "TagDeleteApprove"},
        {"PUT", "/:id", Todo("UpdateApproveImage of Image"), "TagUpdateApprove"},
        {"GET", "/:id/download", Todo("DownloadApproveImage of Image"), "TagDownloadApprove"},
        {"PUT", "/:id/audit", Todo("AuditApproveImage of Image"), "TagAuditApprove"},
    }},
    {"/metrics", {
        {"GET", "/system/query_range", Todo("QueryRangeBySystem of Monitor"), {"TagGetSystemMetrics", Recorder::kMonitor}},
        {"GET", "/container/query_range", Todo("QueryRangeByContainer of Monitor"), {"TagGetContainerMetrics", Recorder::kMonitor}},
        {"GET", "/container/process", Todo("QueryContainerProcess of Monitor"), {"TagGetContainerProcess", Recorder::kMonitor}},
        {"GET", "/container/volumes", Todo("GetContainerVolumes of Monitor"), "TagGetContainerVolumes"},
    }},
    {"/version", {
        {"GET", "", Op("GetVersion of Version", &api::version::Version::GetVersion), ""},
    }},
    {"/audits", {
        {"GET", "", Todo("List of Audit"), "TagAuditLogList"},
        {"GET", "/ws/record", Todo("Create of Audit"), ""},
        {"PUT", "/cleanpolicy", Todo("UpdateCleanPolicy of Audit"), "TagUpdateAuditsCleanPolicy"},
        {"GET", "/cleanpolicy", Todo("GetCleanPolicy of Audit"), ""},
    }},
    {"/settings", {
        {"PUT", "/:name", Op("UpdateSettingManualApprove of Setting", &api::settings::Setting::UpdateSettingManualApprove), "TagUpdateSetting"},
        {"GET", "/:name", Op("GetSettingManualApprove of Setting", &api::settings::Setting::GetSettingManualApprove), ""},
    }},
    {"/templates", {
        {"GET", "", Todo("ListTemplates of Template"), "TagListTemplates"},
        {"POST", "", Todo("CreateTemplate of Template"), "TagCreateTemplate"},
        {"PUT", "/:id", Todo("UpdateTemplate of Template"), "TagUpdateTemplate"},
        {"DELETE", "/:id", Todo("DeleteTemplate of Template"), "TagDeleteTemplate"},
        {"PUT", "/:id/softstop", Todo("UpdateTemplateSoftStop of Template"), "TagUpdateTemplateSoftStop"},
        {"PUT", "/:id/graphical", Todo("UpdateTemplateGraphicalLaunch of Template"), "TagUpdateTemplateGraphicalLaunch"},
        {"PUT", "/:id/level", Todo("UpdateTemplateLevel of Template"), "TagUpdateTemplateLevel"},
        {"PUT", "/:id/quota", Todo("UpdateTemplateQuota of Template"), "TagUpdateTemplateQuota"},
        {"GET", "/:id/quota", Todo("GetTemplateQuota of Template"), "TagGetTemplateQuota"},
        {"PUT", "/:id/access_control", Todo("UpdateTemplateAccessControl of Template"), "TagUpdateTemplateAccessControl"},
        {"GET", "/:id/envs", Todo("ListEnv of Template"), "TagTemplateListEnv"},
        {"POST", "/:id/envs", Todo("CreateEnv of Template"), "TagTemplateCreateEnv"},
        {"PUT", "/:id/envs/:env_id", Todo("UpdateEnv of Template"), "TagTemplateUpdateEnv"},
        {"DELETE", "/:id/envs/:env_id", Todo("DeleteEnv of Template"), "TagTemplateDeleteEnv"},
        {"GET", "/:id/shared_directory", Todo("ListShareDirectory of Template"), "TagTemplateListShareDirectory"},
        {"POST", "/:id/shared_directory", Todo("CreateShareDirectory of Template"), "TagTemplateCreateShareDirectory"},
        {"PUT", "/:id/shared_directory/:shared_directory_id", Todo("UpdateShareDirectory of Template"), "TagTemplateUpdateShareDirectory"},
        {"DELETE", "/:id/shared_directory/:shared_directory_id", Todo("DeleteShareDirectory of Template"), "TagTemplateDeleteShareDirectory"},
        {"PUT", "/:id/ipc", Todo("UpdateIPC of Template"), "TagTemplateUpdateIPC"},
        {"GET", "/:id/export", Todo("ExportTemplate of Template"), "TagExportTemplate"},
        {"POST", "/import", Todo("ImportTemplate of Template"), "TagImportTemplate"},
        {"POST", "/:id/networks", Todo("CreateNetwork of Template"), "TagCreateTemplateNetwork"},
        {"GET", "/:id/networks", Todo("ListNetwork of Template"), "TagListTemplateNetwork"},
        {"PUT", "/:id/networks/:network_id", Todo("UpdateNetwork of Template"), "TagUpdateTemplateNetwork"},
        {"DELETE", "/:id/networks/:network_id", Todo("DeleteNetwork of Template"), "TagDeleteTemplateNetwork"},
        {"POST", "/:id/keyfiles", Todo("CreateKeyFile of Template"), "TagCreateTemplateKeyFile"},
        {"GET", "/:id/keyfiles", Todo("ListKeyFile of Template"), "TagListTemplateKeyFile"},
        {"PUT", "/:id/keyfiles/:key_file_id", Todo("UpdateKeyFile of Template"), "TagUpdateTemplateKeyFile"},
        {"DELETE", "/:id/keyfiles/:key_file_id", Todo("DeleteKeyFile of Template"), "TagDeleteTemplateKeyFile"},
        {"POST", "/:id/procs", Todo("CreateProcess of Template"), "TagCreateTemplateWhiteProc"},
        {"GET", "/:id/procs", Todo("ListProcess of Template"), "TagListTemplateWhiteProc"},
        {"PUT", "/:id/procs/:process_id", Todo("UpdateProcess of Template"), "TagUpdateTemplateWhiteProc"},
        {"DELETE", "/:id/procs/:process_id", Todo("DeleteProcess of Template"), "TagDeleteTemplateWhiteProc"},
        {"PUT", "/:id/debug", Todo("UpdateDebug of Template"), "TagUpdateTemplateDebugMode"},
        {"GET", "/:id/debug", Todo("GetDebug of Template"), "TagGetTemplateDebugMode"},
        {"PUT", "/:id/procs_mode", Todo("UpdateProcessMode of Template"), "TagUpdateTemplateWhiteProcMode"},
        {"GET", "/:id/procs_mode", Todo("GetProcessMode of Template"), "TagGetTemplateWhiteProcMode"},
        {"PUT", "/:id/keyfile_mode", Todo("UpdateKeyFileMode of Template"), "TagUpdateTemplateKeyFileMode"},
        {"GET", "/:id/keyfile_mode", Todo("GetKeyFileMode of Template"), "TagGetTemplateKeyFileMode"},
        {"POST", "/:id/network_whitelists", Todo("CreateNetworkWhiteList of Template"), "TagCreateTemplateNetworkWhiteList"},
        {"GET", "/:id/network_whitelists", Todo("ListNetworkWhiteList of Template"), "TagListTemplateNetworkWhiteList"},
        {"PUT", "/:id/network_whitelists/:whitelist_id", Todo("UpdateNetworkWhiteList of Template"), "TagUpdateTemplateNetworkWhiteList"},
        {"DELETE", "/:id/network_whitelists/:whitelist_id", Todo("DeleteNetworkWhiteList of Template"), "TagDeleteTemplateNetworkWhiteList"},
        {"PUT", "/:id/network_process_whitelist_mode", Todo("UpdateNetworkProcessWhiteListMode of Template"), "TagUpdateTemplateNetworkProcessWhiteListMode"},
        {"GET", "/:id/network_process_whitelist_mode", Todo("GetNetworkProcessWhiteListMode of Template"), "TagGetTemplateNetworkProcessWhiteListMode"},
        {"POST", "/:id/network_process_whitelists", Todo("CreateNetworkProcessWhiteList of Template"), "TagCreateTemplateNetworkProcessWhiteList"},
        {"GET", "/:id/network_process_whitelists", Todo("ListNetworkProcessWhiteList of Template"), "TagListTemplateNetworkProcessWhiteList"},
        {"PUT", "/:id/network_process_whitelists/:network_process_whitelist_id", Todo("UpdateNetworkProcessWhiteList of Template"), "TagUpdateTemplateNetworkProcessWhiteList"},
        {"DELETE", "/:id/network_process_whitelists/:network_process_whitelist_id", Todo("DeleteNetworkProcessWhiteList of Template"), "TagDeleteTemplateNetworkProcessWhiteList"},
        {"POST", "/nodes/:node_id/containers/:container_name", Todo("GenerateTemplateFromContainer of CRI"), "TagCreateTemplateFromContainer"},
        {"POST", "/:id/volumes", Todo("CreateVolume of Template"), "TagCreateTemplateVolume"},
        {"GET", "/:id/volumes", Todo("ListVolume of Template"), "TagListTemplateVolume"},
        {"PUT", "/:id/volumes/:volume_id", Todo("UpdateVolume of Template"), "TagUpdateTemplateVolume"},
        {"DELETE", "/:id/volumes/:volume_id", Todo("DeleteVolume of Template"), "TagDeleteTemplateVolume"},
        {"PUT", "/:id/ha", Todo("UpdateHa of Template"), "TagUpdateTemplateHa"},
        {"GET", "/:id/ha", Todo("GetHa of Template"), "TagGetTemplateHa"},
        {"GET", "/ipcs", Todo("ListAllIpc of Template"), "TagListAllIpc"},
    }},
  };
  // clang-format on
}

}  // namespace

const std::vector<RouteGroup>& Table() {
  static const std::vector<RouteGroup> table = BuildTable();
  return table;
}

errcode::Expected<web::EnginePtr> BuildEngine(const api::Deps& deps, const Binder& bind) {
  auto auth = api::middleware::Auth(deps);
  if (!auth) return auth.Err().Wrap("router");
  auto engine = web::Default();
  engine->Use(api::middleware::Cors());
  // Auth joins the API group before any sub-group is made, so that every
  // route under "/api/v1" passes it.
  auto v1 = engine->NewGroup("/api/v1");
  v1.Use(std::move(*auth));
  for (const auto& group : Table()) {
    auto g = v1.NewGroup(group.path);
    for (const auto& route : group.routes) {
      web::HandlersChain steps = bind(group, route);
      if (!steps.empty()) g.Handle(route.method, route.path, std::move(steps));
    }
  }
  if (auto st = engine->Err(); !st.Ok()) return st.Wrap("router");
  return engine;
}

errcode::Expected<web::EnginePtr> NewRouter(const api::Deps& deps) {
  if (!deps.db || !deps.config) return errcode::Status::Fail("router: the database pool and the configuration are needed");
  http_common::RegisterCustomValidator();
  auto handlers = std::make_shared<const Handlers>(deps);
  return BuildEngine(deps, [&deps, &handlers](const RouteGroup&, const Route& route) -> web::HandlersChain {
    if (!route.handler.bind) return {};
    web::HandlersChain steps;
    // The audit step runs directly before the handler, behind every check.
    if (route.audit.Audited() && deps.audit) steps.push_back(deps.audit(route.audit));
    steps.push_back(route.handler.bind(handlers));
    return steps;
  });
}

}  // namespace server::router
