/*
 * Holds the server's table of REST routes and turns it into a web engine that can answer them.
 * Table feeds two readers: BuildEngine registers each row under "/api/v1" behind the Cors and Auth
 * steps, and Operations joins each row with its OperationDocs entry for the API description that
 * SwaggerPage serves. A row carries no live handler, only a bind function. NewRouter checks its
 * dependencies, makes one shared Handlers object and has BuildEngine bind the rows to it, so the
 * container hooks must be in the dependencies before NewRouter is called.
 */
#include "internal/server/router/router.h"

#include <tuple>

#include "internal/server/api/audit/audit.h"
#include "internal/server/api/backup/backup.h"
#include "internal/server/api/container-template/container_template.h"
#include "internal/server/api/container/cri.h"
#include "internal/server/api/container/settings.h"
#include "internal/server/api/container_network/container_network.h"
#include "internal/server/api/ha/ha.h"
#include "internal/server/api/handler.h"
#include "internal/server/api/image/image.h"
#include "internal/server/api/middleware/middleware.h"
#include "internal/server/api/monitor/monitor.h"
#include "internal/server/api/node/node.h"
#include "internal/server/api/settings/settings.h"
#include "internal/server/api/template/template.h"
#include "internal/server/api/user/user.h"
#include "internal/server/api/version/version.h"
#include "internal/server/api/volume/volume.h"
#include "internal/server/router/operation_docs.h"
#include "internal/server/service/auth/access.h"
#include "internal/server/service/network/container_hooks.h"
#include "internal/server/service/volume/container_hooks.h"
#include "pkg/http-common/user.h"
#include "pkg/logger/logger.h"

namespace server::router {

// Each handler group keeps what it uses of the dependencies.
struct Handlers {
  // Builds each group from the same dependencies and hands them to the tuple in the order of its
  // type list, so a new group goes at the same position in both places. C++ leaves the order in
  // which these arguments are evaluated open, so no group's constructor may count on another group
  // having been built before it.
  explicit Handlers(const api::Deps& d)
      : groups(api::user::User(d), api::settings::Setting(d), api::version::Version(d), api::template_::Template(d),
               api::audit::Audit(d), api::node::Node(d), api::image::Image(d), api::container::CRI(d),
               api::container::CRISettings(d), api::container_network::ContainerNetwork(d), api::monitor::Monitor(d),
               api::volume::Volume(d), api::ha::Ha(d), api::backup::Backup(d),
               api::container_template::ContainerTemplate(d)) {}

  // Finds a group by its type, which lets Op work from the class in the method pointer alone. The
  // reference points into this object and is valid only as long as the Handlers object lives.
  template <class T>
  const T& Get() const {
    // The lookup by type compiles only when T stands in the tuple exactly once. A route whose
    // class is not in the tuple is therefore a compile error here and not a failure on the first
    // request.
    return std::get<T>(groups);
  }

  // One instance of each group, shared by all routes bound to this object. Adding a handler class
  // takes three edits: its type here, its construction above and its rows in BuildTable. The rows
  // reach a group through a const reference, so only const methods can be used as handlers.
  std::tuple<api::user::User, api::settings::Setting, api::version::Version, api::template_::Template,
             api::audit::Audit, api::node::Node, api::image::Image, api::container::CRI, api::container::CRISettings,
             api::container_network::ContainerNetwork, api::monitor::Monitor, api::volume::Volume, api::ha::Ha,
             api::backup::Backup, api::container_template::ContainerTemplate>
      groups;
};

namespace {

using api::AuditSpec;
using api::Recorder;

// A handler operation of a handler group.
template <class T>
Target Op(std::string_view name, void (T::*fn)(web::Context&) const, const api::QuerySpec& (*query)() = nullptr) {
  // Two lambdas with different lifetimes. The outer one is the bind step, which NewRouter's binder
  // calls once for a row while the engine is built. The inner one runs on each request. T is
  // deduced from fn, so the name plays no part in choosing the class: "ContainerBackupList of CRI"
  // runs a method of Backup. The name is the key into OperationDocs and has to match the entry
  // there letter for letter. It arrives as a view, so a row should pass a literal.
  return {name,
          [fn](const HandlersPtr& h) -> web::Handler {
            // The closure holds its own copy of h beside the raw pointer. The group lives inside
            // the Handlers object, and that copy keeps the object alive for as long as the engine
            // holds this handler. Capturing the pointer alone would leave it dangling once the
            // last other owner is gone. Looking the group up here also spares each request the
            // lookup.
            return [h, group = &h->Get<T>(), fn](web::Context& c) { (group->*fn)(c); };
          },
          query};
}

// Before every handler, behind its audit step, which records the refusal:
// a path parameter no row can hold is refused before any work.
void CheckPathTexts(web::Context& c) {
  // Abort keeps the steps behind this one from running. BuildEngine puts this step right before
  // the last one, so the handler is what gets skipped, while an audit step ahead of it has already
  // been entered. No reply is written in this function itself.
  if (!api::PathTextsStorable(c)) c.Abort();
}

// A handler that needs nothing of the dependencies.
Target Fn(std::string_view name, void (*fn)(web::Context&)) {
  // The bind function ignores the Handlers object and returns the plain function, so such a row
  // has the same shape as one made by Op and goes through the same binder. No query function is
  // given, so Operations lists no query parameters for it.
  return {name, [fn](const HandlersPtr&) -> web::Handler { return fn; }};
}

// GET /api/v1/index.
void GetIndex(web::Context& c) {
  // The value is read from the request's context, not from its query or body, so it is whatever an
  // earlier step of the chain put there under this key. It goes to the log only and has no effect
  // on the reply.
  logger::Infof("namespace: %s", c.GetString("namespace"));
  // The reply is a fixed text that needs neither the database nor a node, which fits the kNever
  // mark on this route's row.
  c.String(200, "Welcome");
}

// A row gives the method, the path below its group, the handler, the audit spec and, where needed,
// a blocking mark. PUT "/:id" in "/nodes" becomes PUT /api/v1/nodes/:id. An audit spec is a bare
// tag or a tag with a Recorder in braces; rows with an empty tag name no audit operation. The
// group sets only the path prefix, not the class: "/nodes" also has rows served by Backup.
// Parameter names such as ":node_id" are part of the contract, since handlers and
// PathParamDescription look them up by name.
std::vector<RouteGroup> BuildTable() {
  // clang-format off
  return {
    {"", {
        {"GET", "/index", Fn("GetIndex", GetIndex), "", web::Blocking::kNever},
    }},
    {"/nodes", {
        {"POST", "", Op("CreateNode of Node", &api::node::Node::CreateNode), "TagCreateNode"},
        {"GET", "", Op("GetNodeList of Node", &api::node::Node::GetNodeList, &api::node::Node::GetNodeListQuery), "TagListNode"},
        {"GET", "/:id", Op("GetNodeDetail of Node", &api::node::Node::GetNodeDetail), "TagGetNode"},
        {"PUT", "/:id", Op("UpdateNode of Node", &api::node::Node::UpdateNode), "TagUpdateNode"},
        {"DELETE", "/:id", Op("DeleteNode of Node", &api::node::Node::DeleteNode), "TagDeleteNode"},
        {"GET", "/thrift/:name", Op("GetNodeIDByName of Node", &api::node::Node::GetNodeIDByName), ""},
        {"POST", "/:id/keyfiles", Op("CreateNodeKeyFile of Node", &api::node::Node::CreateNodeKeyFile), "TagCreateNodeKeyFile"},
        {"GET", "/:id/keyfiles", Op("GetNodeKeyFileList of Node", &api::node::Node::GetNodeKeyFileList), "TagListNodeKeyFile"},
        {"PUT", "/:id/keyfiles/:file_id", Op("UpdateNodeKeyFile of Node", &api::node::Node::UpdateNodeKeyFile), "TagUpdateNodeKeyFile"},
        {"DELETE", "/:id/keyfiles/:file_id", Op("DeleteNodeKeyFile of Node", &api::node::Node::DeleteNodeKeyFile), "TagDeleteNodeKeyFile"},
        {"GET", "/:id/backups", Op("ContainerBackupList of CRI", &api::backup::Backup::ContainerBackupList, &api::backup::Backup::ContainerBackupListQuery), "TagListContainerBackup"},
        {"POST", "/:id/backups/:backup_name/restore", Op("RestoreContainer of CRI", &api::backup::Backup::RestoreContainer), {"TagRestoreContainer", Recorder::kBackup}},
        {"GET", "/:id/ipcs", Op("ListIpcs of Node", &api::node::Node::ListIpcs), "TagListIpc"},
        {"POST", "/:id/ipcs", Op("CreateIpc of Node", &api::node::Node::CreateIpc), "TagCreateIpc"},
        {"DELETE", "/:id/ipcs/:ipc_id", Op("DeleteIpc of Node", &api::node::Node::DeleteIpc), "TagDeleteIpc"},
        {"GET", "/:id/networks", Op("GetNodeNetworks of Node", &api::node::Node::GetNodeNetworks), "TagGetNodeNetwork"},
        {"GET", "/platform_networks", Op("GetAllPlatformNetworks of Node", &api::node::Node::GetAllPlatformNetworks), ""},
        {"POST", "/:id/networks/whitelist", Op("CreateNodeNetworkWhiteList of Node", &api::node::Node::CreateNodeNetworkWhiteList), "TagCreateNodeNetworkWhiteList"},
        {"GET", "/:id/networks/whitelist", Op("ListNodeNetworkWhiteList of Node", &api::node::Node::ListNodeNetworkWhiteList), "TagGetNodeNetworkWhiteList"},
        {"PUT", "/:id/networks/whitelist/:whitelistid", Op("UpdateNodeNetworkWhiteList of Node", &api::node::Node::UpdateNodeNetworkWhiteList), "TagUpdateNodeNetworkWhiteList"},
        {"DELETE", "/:id/networks/whitelist/:whitelistid", Op("DeleteNodeNetworkWhiteList of Node", &api::node::Node::DeleteNodeNetworkWhiteList), "TagDeleteNodeNetworkWhiteList"},
        {"PUT", "/:id/process_whitelist", Op("EnableNodeNetworkWhitelist of Node", &api::node::Node::EnableNodeNetworkWhitelist), "TagUpdateNodeProcWhiteListStatus"},
        {"GET", "/:id/process_whitelist_enable", Op("GetWhitelistEnable of Node", &api::node::Node::GetWhitelistEnable), "TagGetNodeProcWhiteListStatus"},
        {"GET", "/:id/process_whitelist", Op("GetNodeProcessWhitelistList of Node", &api::node::Node::GetNodeProcessWhitelistList, &api::node::Node::GetNodeProcessWhitelistListQuery), "TagGetNodeProcWhiteList"},
        {"POST", "/:id/process_whitelist", Op("CreateNodeProcessWhitelist of Node", &api::node::Node::CreateNodeProcessWhitelist), "TagCreateNodeProcWhiteList"},
        {"PUT", "/:id/process_whitelist/:process_whitelist_id", Op("UpdateNodeProcessWhitelist of Node", &api::node::Node::UpdateNodeProcessWhitelist), "TagUpdateNodeProcWhiteList"},
        {"DELETE", "/:id/process_whitelist/:process_whitelist_id", Op("DeleteNodeProcessWhitelist of Node", &api::node::Node::DeleteNodeProcessWhitelist), "TagDeleteNodeProcWhiteList"},
        {"PUT", "/:id/threshold", Op("UpdateNodeAlertThreshold of Node", &api::node::Node::UpdateNodeAlertThreshold), ""},
        {"GET", "/:id/threshold", Op("GetNodeAlertThreshold of Node", &api::node::Node::GetNodeAlertThreshold), ""},
        {"GET", "/:id/messages", Op("ListNodeAlertsMessage of Node", &api::node::Node::ListNodeAlertsMessage, &api::node::Node::ListNodeAlertsMessageQuery), ""},
        {"POST", "/:id/messages/cond", Op("ListAlertsMessage of Node", &api::node::Node::ListAlertsMessage), ""},
        {"POST", "/messages/listen", Op("CreateAlertsMessage of Node", &api::node::Node::CreateAlertsMessage), ""},
        {"POST", "/messages/safe", Op("SafeAlertMessage of Node", &api::node::Node::SafeAlertMessage), ""},
        {"GET", "/messages/count", Op("GetAlertMessageCount of Node", &api::node::Node::GetAlertMessageCount), ""},
        {"PUT", "/:id/message/:alert_id", Op("UpdateNodeAlertMessage of Node", &api::node::Node::UpdateNodeAlertMessage), ""},
        {"PUT", "/:id/message/readed", Op("UpdateNodeAlertsMessage of Node", &api::node::Node::UpdateNodeAlertsMessage), ""},
        {"PUT", "/:id/maxcontainers", Op("UpdateNodeMaxContainers of Node", &api::node::Node::UpdateNodeMaxContainers), "TagUpdateNodeMaxContainers"},
        {"GET", "/:id/maxcontainers", Op("GetNodeMaxContainers of Node", &api::node::Node::GetNodeMaxContainers), "TagGetNodeMaxContainers"},
    }},
    {"/containers", {
        {"POST", "/nodes/:node_id", Op("InstallContainer of CRI", &api::container::CRI::InstallContainer), "TagInstallContainer"},
        {"DELETE", "/:name/nodes/:node_id", Op("UninstallContainer of CRI", &api::container::CRI::UninstallContainer), "TagUninstallContainer"},
        {"PUT", "/:name/nodes/:node_id", Op("UpdateContainer of CRI", &api::container::CRI::UpdateContainer), "TagUpgradeContainer"},
        {"GET", "/nodes/:node_id", Op("ListContainers of CRI", &api::container::CRI::ListContainers, &api::container::CRI::ListContainersQuery), "TagListContainer"},
        {"POST", "/:name/nodes/:node_id/stop", Op("StopContainer of CRI", &api::container::CRI::StopContainer), "TagStopContainer"},
        {"POST", "/:name/nodes/:node_id/run", Op("RunContainer of CRI", &api::container::CRI::RunContainer), "TagStartContainer"},
        {"POST", "/:name/nodes/:node_id/restart", Op("RestartContainer of CRI", &api::container::CRI::RestartContainer), "TagRestartContainer"},
        {"GET", "/:name/nodes/:node_id/terminal", Op("RemoteTerminal of CRI", &api::container::CRI::RemoteTerminal), "TagGetContainerTerminal"},
        {"PUT", "/:name/nodes/:node_id/ipc", Op("UpdateContainerIPC of CRI", &api::container::CRISettings::UpdateContainerIPC), "TagUpdateContainerIPC"},
        {"PUT", "/:name/nodes/:node_id/softstop", Op("UpdateContainerSoftStop of CRI", &api::container::CRISettings::UpdateContainerSoftStop), "TagUpdateContainerSoftStop"},
        {"PUT", "/:name/nodes/:node_id/graphical", Op("UpdateContainerGraphicalLaunch of CRI", &api::container::CRISettings::UpdateContainerGraphicalLaunch), "TagUpdateContainerGraphicalLaunch"},
        {"PUT", "/:name/nodes/:node_id/level", Op("UpdateContainerLevel of CRI", &api::container::CRISettings::UpdateContainerLevel), "TagUpdateContainerLevel"},
        {"PUT", "/:name/nodes/:node_id/description", Op("UpdateContainerDescription of CRI", &api::container::CRISettings::UpdateContainerDescription), "TagUpdateContainerDescription"},
        {"PUT", "/:name/nodes/:node_id/quota", Op("EditQuota of CRI", &api::container::CRISettings::EditQuota), "TagUpdateContainerQuota"},
        {"GET", "/:name/nodes/:node_id/quota", Op("GetQuota of CRI", &api::container::CRISettings::GetQuota), "TagGetContainerQuota"},
        {"PUT", "/:name/nodes/:node_id/access_control", Op("EditAccessControl of CRI", &api::container::CRISettings::EditAccessControl), "TagUpdateContainerAccessControl"},
        {"POST", "/:name/nodes/:node_id/envs", Op("CreateEnv of CRI", &api::container::CRISettings::CreateEnv), "TagCreateContainerEnv"},
        {"PUT", "/:name/nodes/:node_id/envs/:env_id", Op("EditEnv of CRI", &api::container::CRISettings::EditEnv), "TagUpdateContainerEnv"},
        {"DELETE", "/:name/nodes/:node_id/envs/:env_id", Op("DeleteEnv of CRI", &api::container::CRISettings::DeleteEnv), "TagDeleteContainerEnv"},
        {"GET", "/:name/nodes/:node_id/envs", Op("GetEnvList of CRI", &api::container::CRISettings::GetEnvList), "TagListContainerEnv"},
        {"POST", "/:name/nodes/:node_id/shared_directory", Op("CreateShareDirectory of CRI", &api::container::CRISettings::CreateShareDirectory), "TagCreateContainerSharedDirectory"},
        {"DELETE", "/:name/nodes/:node_id/shared_directory/:shared_directory_id", Op("DeleteShareDirectory of CRI", &api::container::CRISettings::DeleteShareDirectory), "TagDeleteContainerSharedDirectory"},
        {"GET", "/:name/nodes/:node_id/shared_directory", Op("GetShareDirectoryList of CRI", &api::container::CRISettings::GetShareDirectoryList), "TagListContainerSharedDirectory"},
        {"PUT", "/:name/nodes/:node_id/shared_directory/:shared_directory_id", Op("EditShareDirectory of CRI", &api::container::CRISettings::EditShareDirectory), "TagUpdateContainerSharedDirectory"},
        {"POST", "/:name/nodes/:node_id/backup", Op("BackupContainer of CRI", &api::backup::Backup::BackupContainer), "TagBackupContainer"},
        {"POST", "/:name/clirun", Op("CliRun of CRI", &api::container::CRI::CliRun), "TagCliRunContainer"},
        {"POST", "/:name/clistop", Op("CliStop of CRI", &api::container::CRI::CliStop), "TagCliStopContainer"},
        {"POST", "/:name/clirestart", Op("CliRestart of CRI", &api::container::CRI::CliRestart), "TagCliRestartContainer"},
        {"POST", "/:name/nodes/:node_id/keyfiles", Op("CreateContainerKeyFile of CRI", &api::container::CRISettings::CreateContainerKeyFile), "TagCreateCriKeyFile"},
        {"PUT", "/:name/nodes/:node_id/keyfiles/:file_id", Op("UpdateContainerKeyFile of CRI", &api::container::CRISettings::UpdateContainerKeyFile), "TagUpdateCriKeyFile"},
        {"DELETE", "/:name/nodes/:node_id/keyfiles/:file_id", Op("DeleteContainerKeyFile of CRI", &api::container::CRISettings::DeleteContainerKeyFile), "TagDeleteCriKeyFile"},
        {"GET", "/:name/nodes/:node_id/keyfiles", Op("GetContainerKeyFileList of CRI", &api::container::CRISettings::GetContainerKeyFileList), "TagListCriKeyFile"},
        {"POST", "/:name/nodes/:node_id/procs", Op("CreateContainerProc of CRI", &api::container::CRISettings::CreateContainerProc), "TagCreateCriWhiteProc"},
        {"PUT", "/:name/nodes/:node_id/procs/:proc_id", Op("UpdateContainerProc of CRI", &api::container::CRISettings::UpdateContainerProc), "TagUpdateCriWhiteProc"},
        {"DELETE", "/:name/nodes/:node_id/procs/:proc_id", Op("DeleteContainerProc of CRI", &api::container::CRISettings::DeleteContainerProc), "TagDeleteCriWhiteProc"},
        {"GET", "/:name/nodes/:node_id/procs", Op("GetContainerProcList of CRI", &api::container::CRISettings::GetContainerProcList), "TagListCriWhiteProc"},
        {"GET", "/:name/nodes/:node_id/securitymode", Op("GetContainerSecurityMode of CRI", &api::container::CRISettings::GetContainerSecurityMode), "TagGetCriSecurityMode"},
        {"POST", "/:name/nodes/:node_id/securitymode/:mode_id", Op("UpdateContainerSecurityMode of CRI", &api::container::CRISettings::UpdateContainerSecurityMode), "TagUpdateCriSecurityMode"},
        {"POST", "/:name/nodes/:node_id/network", Op("CreateContainerNetwork of CRI", &api::container_network::ContainerNetwork::CreateContainerNetwork), "TagCreateContainerNetwork"},
        {"GET", "/:name/nodes/:node_id/network", Op("ListContainerNetworks of CRI", &api::container_network::ContainerNetwork::ListContainerNetworks), "TagListContainerNetworks"},
        {"PUT", "/:name/nodes/:node_id/network/:network_id", Op("UpdateContainerNetwork of CRI", &api::container_network::ContainerNetwork::UpdateContainerNetwork), "TagUpdateContainerNetwork"},
        {"DELETE", "/:name/nodes/:node_id/network/:network_id", Op("DeleteContainerNetwork of CRI", &api::container_network::ContainerNetwork::DeleteContainerNetwork), "TagDeleteContainerNetwork"},
        {"POST", "/:name/nodes/:node_id/networks/whitelist", Op("CreateContainerNetworkWhiteList of CRI", &api::container_network::ContainerNetwork::CreateContainerNetworkWhiteList), "TagCreateContainerNetworkWhiteList"},
        {"PUT", "/:name/nodes/:node_id/networks/whitelist/:whitelistid", Op("UpdateContainerNetworkWhiteList of CRI", &api::container_network::ContainerNetwork::UpdateContainerNetworkWhiteList), "TagUpdateContainerNetworkWhiteList"},
        {"DELETE", "/:name/nodes/:node_id/networks/whitelist/:whitelistid", Op("DeleteContainerNetworkWhiteList of CRI", &api::container_network::ContainerNetwork::DeleteContainerNetworkWhiteList), "TagDeleteContainerNetworkWhiteList"},
        {"GET", "/:name/nodes/:node_id/networks/whitelist", Op("ListContainerNetworkWhiteList of CRI", &api::container_network::ContainerNetwork::ListContainerNetworkWhiteList), "TagListContainerNetworkWhiteList"},
        {"PUT", "/:name/nodes/:node_id/networks/network_process_whitelist", Op("EnableNetworkProcessWhitelist of CRI", &api::container_network::ContainerNetwork::EnableNetworkProcessWhitelist), "TagEnableNetworkProcessWhitelist"},
        {"GET", "/:name/nodes/:node_id/networks/network_process_whitelist/enable", Op("GetNetworkProcessWhitelistEnable of CRI", &api::container_network::ContainerNetwork::GetNetworkProcessWhitelistEnable), "TagGetNetworkProcessWhitelistEnable"},
        {"GET", "/:name/nodes/:node_id/networks/network_process_whitelist", Op("GetContainerNetworkProcessWhitelistList of CRI", &api::container_network::ContainerNetwork::GetContainerNetworkProcessWhitelistList, &api::container_network::ContainerNetwork::GetContainerNetworkProcessWhitelistListQuery), "TagGetContainerNetworkProcessWhitelist"},
        {"POST", "/:name/nodes/:node_id/networks/network_process_whitelist", Op("CreateContainerNetworkProcessWhitelist of CRI", &api::container_network::ContainerNetwork::CreateContainerNetworkProcessWhitelist), "TagCreateContainerNetworkProcessWhitelist"},
        {"PUT", "/:name/nodes/:node_id/networks/network_process_whitelist/:network_process_whitelist_id", Op("UpdateContainerNetworkProcessWhitelist of CRI", &api::container_network::ContainerNetwork::UpdateContainerNetworkProcessWhitelist), "TagUpdateContainerNetworkProcessWhitelist"},
        {"DELETE", "/:name/nodes/:node_id/networks/network_process_whitelist", Op("DeleteContainerNetworkProcessWhitelist of CRI", &api::container_network::ContainerNetwork::DeleteContainerNetworkProcessWhitelist), "TagDeleteContainerNetworkProcessWhitelist"},
        {"GET", "/:name/nodes/:node_id/container_id", Op("GetContainerID of CRI", &api::container::CRI::GetContainerID), ""},
        {"POST", "/:name/nodes/:node_id/apply_templates", Op("ApplyTemplate of CRI", &api::container_template::ContainerTemplate::ApplyTemplate), "TagApplyTemplateToContainer"},
        {"POST", "/nodes/:node_id/templates", Op("CreateContainerFromTemplate of CRI", &api::container_template::ContainerTemplate::CreateContainerFromTemplate), "TagCreateContainerWithTemplage"},
        {"POST", "/:name/nodes/:node_id/volumes", Op("CreateContainerVolume of CRI", &api::volume::Volume::CreateContainerVolume), "TagCreateContainerVolume"},
        {"GET", "/:name/nodes/:node_id/volumes", Op("ListContainerVolume of CRI", &api::volume::Volume::ListContainerVolume), "TagListContainerVolume"},
        {"GET", "/:name/nodes/:node_id/volumes/:volume_id", Op("GetContainerVolume of CRI", &api::volume::Volume::GetContainerVolume), "TagGetContainerVolume"},
        {"PUT", "/:name/nodes/:node_id/volumes/:volume_id", Op("UpdateContainerVolume of CRI", &api::volume::Volume::UpdateContainerVolume), "TagUpdateContainerVolume"},
        {"DELETE", "/:name/nodes/:node_id/volumes/:volume_id", Op("DeleteContainerVolume of CRI", &api::volume::Volume::DeleteContainerVolume), "TagDeleteContainerVolume"},
        {"GET", "/:name/nodes/:node_id/volumeLogs", Op("GetContainerVolumeOperateLogs of CRI", &api::volume::Volume::GetContainerVolumeOperateLogs), ""},
        {"GET", "/:name/nodes/:node_id/ha", Op("GetHaConfig of CRI", &api::ha::Ha::GetHaConfig), ""},
        {"PUT", "/:name/nodes/:node_id/ha", Op("UpdateHaConfig of CRI", &api::ha::Ha::UpdateHaConfig), ""},
        {"GET", "/:name/nodes/:node_id/images", Op("GetContainerImageVersV3 of CRI", &api::container::CRI::GetContainerImageVersV3, &api::container::CRI::GetContainerImageVersV3Query), ""},
        {"GET", "/thrift/:uuid", Op("GetCriInfo of CRI", &api::container::CRI::GetCriInfo), ""},
    }},
    {"/users", {
        {"GET", "/:id", Op("Get of User", &api::user::User::Get), "TagGetUser"},
        {"GET", "", Op("List of User", &api::user::User::List, &api::user::User::ListQuery), "TagListUser"},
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
        {"POST", "", Op("CreateImage of Image", &api::image::Image::CreateImage), {"TagCreateImage", Recorder::kImage}},
        {"GET", "", Op("GetImageList of Image", &api::image::Image::GetImageList, &api::image::Image::GetImageListQuery), "TagListImage"},
        {"GET", "/:id", Op("GetImageDetail of Image", &api::image::Image::GetImageDetail), "TagGetImage"},
        {"DELETE", "/:id", Op("DeleteImage of Image", &api::image::Image::DeleteImage), "TagDeleteImage"},
        {"PUT", "/:id", Op("UpdateImage of Image", &api::image::Image::UpdateImage), "TagUpdateImage"},
        {"GET", "/:id/download", Op("DownloadImage of Image", &api::image::Image::DownloadImage), "TagDownloadImage"},
    }},
    {"/approves", {
        {"GET", "", Op("GetApproveImageList of Image", &api::image::Image::GetApproveImageList, &api::image::Image::GetApproveImageListQuery), "TagListApprove"},
        {"GET", "/:id", Op("GetApproveImageDetail of Image", &api::image::Image::GetApproveImageDetail), "TagGetApprove"},
        {"DELETE", "/:id", Op("DeleteApproveImage of Image", &api::image::Image::DeleteApproveImage), "TagDeleteApprove"},
        {"PUT", "/:id", Op("UpdateApproveImage of Image", &api::image::Image::UpdateApproveImage), "TagUpdateApprove"},
        {"GET", "/:id/download", Op("DownloadApproveImage of Image", &api::image::Image::DownloadApproveImage), "TagDownloadApprove"},
        {"PUT", "/:id/audit", Op("AuditApproveImage of Image", &api::image::Image::AuditApproveImage), "TagAuditApprove"},
    }},
    {"/metrics", {
        {"GET", "/system/query_range", Op("QueryRangeBySystem of Monitor", &api::monitor::Monitor::QueryRangeBySystem, &api::monitor::Monitor::QueryRangeBySystemQuery), {"TagGetSystemMetrics", Recorder::kMonitor}},
        {"GET", "/container/query_range", Op("QueryRangeByContainer of Monitor", &api::monitor::Monitor::QueryRangeByContainer, &api::monitor::Monitor::QueryRangeByContainerQuery), {"TagGetContainerMetrics", Recorder::kMonitor}},
        {"GET", "/container/process", Op("QueryContainerProcess of Monitor", &api::monitor::Monitor::QueryContainerProcess, &api::monitor::Monitor::QueryContainerProcessQuery), {"TagGetContainerProcess", Recorder::kMonitor}},
        {"GET", "/container/volumes", Op("GetContainerVolumes of Monitor", &api::monitor::Monitor::GetContainerVolumes, &api::monitor::Monitor::GetContainerVolumesQuery), "TagGetContainerVolumes"},
    }},
    {"/version", {
        {"GET", "", Op("GetVersion of Version", &api::version::Version::GetVersion), "", web::Blocking::kNever},
    }},
    {"/audits", {
        {"GET", "", Op("List of Audit", &api::audit::Audit::List, &api::audit::Audit::ListQuery), "TagAuditLogList"},
        {"GET", "/ws/record", Op("Create of Audit", &api::audit::Audit::Create), ""},
        {"PUT", "/cleanpolicy", Op("UpdateCleanPolicy of Audit", &api::audit::Audit::UpdateCleanPolicy), "TagUpdateAuditsCleanPolicy"},
        {"GET", "/cleanpolicy", Op("GetCleanPolicy of Audit", &api::audit::Audit::GetCleanPolicy), ""},
    }},
    {"/settings", {
        {"PUT", "/:name", Op("UpdateSettingManualApprove of Setting", &api::settings::Setting::UpdateSettingManualApprove), "TagUpdateSetting"},
        {"GET", "/:name", Op("GetSettingManualApprove of Setting", &api::settings::Setting::GetSettingManualApprove), ""},
    }},
    {"/templates", {
        {"GET", "", Op("ListTemplates of Template", &api::template_::Template::ListTemplates, &api::template_::Template::ListTemplatesQuery), "TagListTemplates"},
        {"POST", "", Op("CreateTemplate of Template", &api::template_::Template::CreateTemplate), "TagCreateTemplate"},
        {"PUT", "/:id", Op("UpdateTemplate of Template", &api::template_::Template::UpdateTemplate), "TagUpdateTemplate"},
        {"DELETE", "/:id", Op("DeleteTemplate of Template", &api::template_::Template::DeleteTemplate), "TagDeleteTemplate"},
        {"PUT", "/:id/softstop", Op("UpdateTemplateSoftStop of Template", &api::template_::Template::UpdateTemplateSoftStop), "TagUpdateTemplateSoftStop"},
        {"PUT", "/:id/graphical", Op("UpdateTemplateGraphicalLaunch of Template", &api::template_::Template::UpdateTemplateGraphicalLaunch), "TagUpdateTemplateGraphicalLaunch"},
        {"PUT", "/:id/level", Op("UpdateTemplateLevel of Template", &api::template_::Template::UpdateTemplateLevel), "TagUpdateTemplateLevel"},
        {"PUT", "/:id/quota", Op("UpdateTemplateQuota of Template", &api::template_::Template::UpdateTemplateQuota), "TagUpdateTemplateQuota"},
        {"GET", "/:id/quota", Op("GetTemplateQuota of Template", &api::template_::Template::GetTemplateQuota), "TagGetTemplateQuota"},
        {"PUT", "/:id/access_control", Op("UpdateTemplateAccessControl of Template", &api::template_::Template::UpdateTemplateAccessControl), "TagUpdateTemplateAccessControl"},
        {"GET", "/:id/envs", Op("ListEnv of Template", &api::template_::Template::ListEnv), "TagTemplateListEnv"},
        {"POST", "/:id/envs", Op("CreateEnv of Template", &api::template_::Template::CreateEnv), "TagTemplateCreateEnv"},
        {"PUT", "/:id/envs/:env_id", Op("UpdateEnv of Template", &api::template_::Template::UpdateEnv), "TagTemplateUpdateEnv"},
        {"DELETE", "/:id/envs/:env_id", Op("DeleteEnv of Template", &api::template_::Template::DeleteEnv), "TagTemplateDeleteEnv"},
        {"GET", "/:id/shared_directory", Op("ListShareDirectory of Template", &api::template_::Template::ListShareDirectory), "TagTemplateListShareDirectory"},
        {"POST", "/:id/shared_directory", Op("CreateShareDirectory of Template", &api::template_::Template::CreateShareDirectory), "TagTemplateCreateShareDirectory"},
        {"PUT", "/:id/shared_directory/:shared_directory_id", Op("UpdateShareDirectory of Template", &api::template_::Template::UpdateShareDirectory), "TagTemplateUpdateShareDirectory"},
        {"DELETE", "/:id/shared_directory/:shared_directory_id", Op("DeleteShareDirectory of Template", &api::template_::Template::DeleteShareDirectory), "TagTemplateDeleteShareDirectory"},
        {"PUT", "/:id/ipc", Op("UpdateIPC of Template", &api::template_::Template::UpdateIPC), "TagTemplateUpdateIPC"},
        {"GET", "/:id/export", Op("ExportTemplate of Template", &api::template_::Template::ExportTemplate), "TagExportTemplate"},
        {"POST", "/import", Op("ImportTemplate of Template", &api::template_::Template::ImportTemplate), "TagImportTemplate"},
        {"POST", "/:id/networks", Op("CreateNetwork of Template", &api::template_::Template::CreateNetwork), "TagCreateTemplateNetwork"},
        {"GET", "/:id/networks", Op("ListNetwork of Template", &api::template_::Template::ListNetwork), "TagListTemplateNetwork"},
        {"PUT", "/:id/networks/:network_id", Op("UpdateNetwork of Template", &api::template_::Template::UpdateNetwork), "TagUpdateTemplateNetwork"},
        {"DELETE", "/:id/networks/:network_id", Op("DeleteNetwork of Template", &api::template_::Template::DeleteNetwork), "TagDeleteTemplateNetwork"},
        {"POST", "/:id/keyfiles", Op("CreateKeyFile of Template", &api::template_::Template::CreateKeyFile), "TagCreateTemplateKeyFile"},
        {"GET", "/:id/keyfiles", Op("ListKeyFile of Template", &api::template_::Template::ListKeyFile), "TagListTemplateKeyFile"},
        {"PUT", "/:id/keyfiles/:key_file_id", Op("UpdateKeyFile of Template", &api::template_::Template::UpdateKeyFile), "TagUpdateTemplateKeyFile"},
        {"DELETE", "/:id/keyfiles/:key_file_id", Op("DeleteKeyFile of Template", &api::template_::Template::DeleteKeyFile), "TagDeleteTemplateKeyFile"},
        {"POST", "/:id/procs", Op("CreateProcess of Template", &api::template_::Template::CreateProcess), "TagCreateTemplateWhiteProc"},
        {"GET", "/:id/procs", Op("ListProcess of Template", &api::template_::Template::ListProcess), "TagListTemplateWhiteProc"},
        {"PUT", "/:id/procs/:process_id", Op("UpdateProcess of Template", &api::template_::Template::UpdateProcess), "TagUpdateTemplateWhiteProc"},
        {"DELETE", "/:id/procs/:process_id", Op("DeleteProcess of Template", &api::template_::Template::DeleteProcess), "TagDeleteTemplateWhiteProc"},
        {"PUT", "/:id/debug", Op("UpdateDebug of Template", &api::template_::Template::UpdateDebug), "TagUpdateTemplateDebugMode"},
        {"GET", "/:id/debug", Op("GetDebug of Template", &api::template_::Template::GetDebug), "TagGetTemplateDebugMode"},
        {"PUT", "/:id/procs_mode", Op("UpdateProcessMode of Template", &api::template_::Template::UpdateProcessMode), "TagUpdateTemplateWhiteProcMode"},
        {"GET", "/:id/procs_mode", Op("GetProcessMode of Template", &api::template_::Template::GetProcessMode), "TagGetTemplateWhiteProcMode"},
        {"PUT", "/:id/keyfile_mode", Op("UpdateKeyFileMode of Template", &api::template_::Template::UpdateKeyFileMode), "TagUpdateTemplateKeyFileMode"},
        {"GET", "/:id/keyfile_mode", Op("GetKeyFileMode of Template", &api::template_::Template::GetKeyFileMode), "TagGetTemplateKeyFileMode"},
        {"POST", "/:id/network_whitelists", Op("CreateNetworkWhiteList of Template", &api::template_::Template::CreateNetworkWhiteList), "TagCreateTemplateNetworkWhiteList"},
        {"GET", "/:id/network_whitelists", Op("ListNetworkWhiteList of Template", &api::template_::Template::ListNetworkWhiteList), "TagListTemplateNetworkWhiteList"},
        {"PUT", "/:id/network_whitelists/:whitelist_id", Op("UpdateNetworkWhiteList of Template", &api::template_::Template::UpdateNetworkWhiteList), "TagUpdateTemplateNetworkWhiteList"},
        {"DELETE", "/:id/network_whitelists/:whitelist_id", Op("DeleteNetworkWhiteList of Template", &api::template_::Template::DeleteNetworkWhiteList), "TagDeleteTemplateNetworkWhiteList"},
        {"PUT", "/:id/network_process_whitelist_mode", Op("UpdateNetworkProcessWhiteListMode of Template", &api::template_::Template::UpdateNetworkProcessWhiteListMode), "TagUpdateTemplateNetworkProcessWhiteListMode"},
        {"GET", "/:id/network_process_whitelist_mode", Op("GetNetworkProcessWhiteListMode of Template", &api::template_::Template::GetNetworkProcessWhiteListMode), "TagGetTemplateNetworkProcessWhiteListMode"},
        {"POST", "/:id/network_process_whitelists", Op("CreateNetworkProcessWhiteList of Template", &api::template_::Template::CreateNetworkProcessWhiteList), "TagCreateTemplateNetworkProcessWhiteList"},
        {"GET", "/:id/network_process_whitelists", Op("ListNetworkProcessWhiteList of Template", &api::template_::Template::ListNetworkProcessWhiteList), "TagListTemplateNetworkProcessWhiteList"},
        {"PUT", "/:id/network_process_whitelists/:network_process_whitelist_id", Op("UpdateNetworkProcessWhiteList of Template", &api::template_::Template::UpdateNetworkProcessWhiteList), "TagUpdateTemplateNetworkProcessWhiteList"},
        {"DELETE", "/:id/network_process_whitelists/:network_process_whitelist_id", Op("DeleteNetworkProcessWhiteList of Template", &api::template_::Template::DeleteNetworkProcessWhiteList), "TagDeleteTemplateNetworkProcessWhiteList"},
        {"POST", "/nodes/:node_id/containers/:container_name", Op("GenerateTemplateFromContainer of CRI", &api::container_template::ContainerTemplate::GenerateTemplateFromContainer), "TagCreateTemplateFromContainer"},
        {"POST", "/:id/volumes", Op("CreateVolume of Template", &api::template_::Template::CreateVolume), "TagCreateTemplateVolume"},
        {"GET", "/:id/volumes", Op("ListVolume of Template", &api::template_::Template::ListVolume), "TagListTemplateVolume"},
        {"PUT", "/:id/volumes/:volume_id", Op("UpdateVolume of Template", &api::template_::Template::UpdateVolume), "TagUpdateTemplateVolume"},
        {"DELETE", "/:id/volumes/:volume_id", Op("DeleteVolume of Template", &api::template_::Template::DeleteVolume), "TagDeleteTemplateVolume"},
        {"PUT", "/:id/ha", Op("UpdateHa of Template", &api::template_::Template::UpdateHa), "TagUpdateTemplateHa"},
        {"GET", "/:id/ha", Op("GetHa of Template", &api::template_::Template::GetHa), "TagGetTemplateHa"},
        {"GET", "/ipcs", Op("ListAllIpc of Template", &api::template_::Template::ListAllIpc), "TagListAllIpc"},
    }},
  };
  // clang-format on
}

}  // namespace

// The only way to the table for the rest of the code. NewRouter's check, BuildEngine and
// Operations all read this one object, so the routes served and the routes described cannot drift
// apart.
const std::vector<RouteGroup>& Table() {
  // Built on the first call and kept until the program ends. The language makes this
  // initialisation happen once even when several threads arrive together, and the table is const
  // afterwards, so readers need no lock and may keep references to its rows.
  static const std::vector<RouteGroup> table = BuildTable();
  return table;
}

// Walks the table in order and makes one description per row, so the result has the table's order.
// Nothing is cached: each call builds the whole list again. It needs no engine and no
// dependencies, since it reads only static data and never calls a row's bind function.
std::vector<docs::Operation> Operations() {
  const auto& described = OperationDocs();
  std::vector<docs::Operation> ops;
  for (const auto& group : Table()) {
    for (const auto& route : group.routes) {
      // Both parts are turned into strings because two string views cannot be joined with +.
      // "/nodes" and "/:id/keyfiles" give "/nodes/:id/keyfiles", and the group with the empty path
      // gives just "/index". The "/api/v1" prefix is left out on purpose of the layout:
      // BuildEngine sets it as the document's base path, and the whitelist test below adds it back
      // for itself.
      std::string path = std::string(group.path) + std::string(route.path);
      docs::Operation op;
      op.method = route.method;
      op.path = path;
      op.name = route.handler.name;
      op.group = group.path;
      // The same decision the login-token step takes on a request.
      op.secured = !service::auth::IsInWhiteList("/api/v1" + path, route.method);
      // "/nodes/:id/keyfiles/:file_id" yields two entries, one for id and one for file_id. Each is
      // a required string, whatever the handler later parses it into. The group goes along to
      // PathParamDescription because the same name means different things: ":id" is a node under
      // "/nodes" and an image under "/images".
      for (const auto& name : docs::PathParameters(path))
        op.path_params.push_back({name, "string", true, PathParamDescription(group.path, name)});
      // Rows without a query function leave the list empty. Where there is one, it comes from the
      // handler's own class, so the parameters described are those the class declares and are not
      // kept a second time in OperationDocs.
      if (route.handler.query) {
        for (const auto& q : route.handler.query().params) {
          // Integer and boolean are the two types named here, and everything else is described as
          // a string. A new ParamType would fall into that last case without a compile error, so
          // this chain has to be extended along with the enum.
          const char* type = q.type == api::ParamType::kInteger   ? "integer"
                             : q.type == api::ParamType::kBoolean ? "boolean"
                                                                  : "string";
          op.query.push_back({q.name, type, q.required, q.description});
        }
      }
      // A row without an entry is still listed, with its method, path, parameters and login
      // requirement, but its summary is empty and its record fields keep their defaults. The two
      // sample members of the entry are not copied, as the description has no place for them. A
      // field added to OperationDoc reaches the document only when it is copied here as well.
      if (auto it = described.find(route.handler.name); it != described.end()) {
        op.summary = it->second.summary;
        op.reply = it->second.reply;
        op.produces = it->second.produces;
        op.body = it->second.body;
        op.reply_text = it->second.reply_text;
        op.headers = it->second.headers;
        op.form = it->second.form;
        op.media_type = it->second.media_type;
      }
      // The operation can be moved because a fresh one is declared on each turn of the loop, so no
      // field of one row can leak into the next.
      ops.push_back(std::move(op));
    }
  }
  return ops;
}

namespace {

// Shows our document instead of the UI's sample one.
constexpr const char* kInitializer = R"(window.onload = function() {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
)";

// Chooses by the end of the name alone, without looking at the content. The comparison is
// case-sensitive, so "a.PNG" gets the general binary type, as does a name with no known ending.
std::string ContentType(std::string_view name) {
  // The whole ending is compared, so the order of the tests below does not matter: "doc.json" does
  // not end in ".js", and "swagger-ui.js.map" ends in ".map" and not in ".js". The text types
  // carry a charset so that the browser does not have to guess it.
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "application/javascript";
  if (ends(".json")) return "application/json; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".map")) return "application/json";
  return "application/octet-stream";
}

// A file name of the UI's directory: no separators, no leading dot.
bool PlainFileName(std::string_view name) {
  // The emptiness test has to come first, as name[0] may not be read on an empty view. Refusing a
  // leading dot rules out "." and ".." as well as hidden files.
  if (name.empty() || name[0] == '.') return false;
  for (char ch : name) {
    // The cast is needed because a byte above 127 can be negative as a char, and passing a
    // negative value to isalnum is undefined. The list says what is allowed, so slash, backslash,
    // percent sign and space all fail without being named. Dots inside a name are fine:
    // "swagger-ui.css.map" passes.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_') return false;
  }
  return true;
}

}  // namespace

web::Handler SwaggerPage(std::string ui_dir) {
  // The directory name is moved into the closure because the handler runs long after this function
  // has returned.
  return [ui_dir = std::move(ui_dir)](web::Context& c) {
    // Kept in a local string because name below is only a view into it. Making the view straight
    // from the returned value would leave it pointing at freed memory.
    std::string any = c.Param("any");
    // Drops one leading slash if there is one, so "/index.html" becomes "index.html", and both "/"
    // and an empty value become the empty name. Only one is dropped: "//index.html" leaves
    // "/index.html", which PlainFileName refuses.
    std::string_view name = std::string_view(any).substr(any.starts_with("/") ? 1 : 0);
    if (name.empty()) {
      // The target is relative, so the browser resolves it against the address it asked for:
      // "/swagger/" leads to "/swagger/index.html". The page's own relative links then resolve
      // below "/swagger/" too. This also holds when the server is reached under a longer prefix.
      c.SetHeader("Location", "index.html");
      c.String(301, "");
      return;
    }
    if (name == "doc.json") {
      // The document is generated anew on each request from the route table and is not read from
      // the UI directory. This is the address that kInitializer names as "doc.json", so the two
      // names must be changed together.
      c.WriteBody(200, "application/json; charset=utf-8", docs::ReadDoc(Operations()));
      return;
    }
    if (name == "swagger-initializer.js") {
      c.WriteBody(200, "application/javascript", kInitializer);
      return;
    }
    // Has to run before the name is joined to the directory below. A refused name gets the 404
    // here and the file system is not asked about it.
    if (!PlainFileName(name)) {
      c.String(404, "404 page not found");
      return;
    }
    // Set before File sends the content, since a header cannot be added once the reply has
    // started.
    c.SetHeader("Content-Type", ContentType(name));
    // The name has passed PlainFileName and holds no separator, so the joined path names an entry
    // directly inside ui_dir. Files in subdirectories of it cannot be reached through this route.
    c.File(ui_dir + "/" + std::string(name));
  };
}

// Registers the rows of the table on a new engine. The caller decides through bind what runs for
// each row: bind is called once per row, in table order, and returns the row's steps with the
// handler last, or an empty chain to leave the row out. Any failure comes back as a status with
// the "router" prefix and no engine.
errcode::Expected<web::EnginePtr> BuildEngine(const api::Deps& deps, const Binder& bind) {
  // Made before the engine, so that a failure here returns before anything has been registered.
  auto auth = api::middleware::Auth(deps);
  if (!auth) return auth.Err().Wrap("router");
  auto engine = web::Default();
  // Joined to the engine itself and before the API group is made, so it stands ahead of Auth in
  // the chain of an API route and also covers the Swagger page, which is outside that group.
  engine->Use(api::middleware::Cors());
  // Auth joins the API group before any sub-group is made, so that every
  // route under "/api/v1" passes it.
  auto v1 = engine->NewGroup("/api/v1");
  // The step is moved out of the result, which must not be read again after this line.
  v1.Use(std::move(*auth));
  // Each group of the table becomes a sub-group of v1, so a row's path is given without the
  // group's prefix. The empty group path adds nothing, which puts "/index" directly under
  // "/api/v1".
  for (const auto& group : Table()) {
    auto g = v1.NewGroup(group.path);
    for (const auto& route : group.routes) {
      web::HandlersChain steps = bind(group, route);
      // Leaves a row out when the binder has no steps for it. The test also guards the next line,
      // where end() - 1 would be undefined on an empty chain.
      if (steps.empty()) continue;
      // Puts the check directly before the last step. An audited row goes from audit, handler to
      // audit, check, handler, and a row without audit from handler to check, handler. This relies
      // on the binder placing the handler last: with a step behind it, the check would land after
      // the handler and come too late.
      steps.insert(steps.end() - 1, CheckPathTexts);
      g.Handle(route.method, route.path, std::move(steps), route.blocking);
    }
  }
  // The configuration may be null here, since this function can be called without going through
  // NewRouter, which insists on one. Without a configuration the Swagger pages are left out, just
  // as when DevMode is off.
  if (deps.config && deps.config->DevMode) {
    // SwaggerInfo is shared by the whole process and not part of this engine. The paths from
    // Operations start at the group, as in "/nodes/:id", so the prefix given to NewGroup above has
    // to be repeated here. If one changes, the other must follow.
    docs::SwaggerInfo.BasePath = "/api/v1";
    // Registered on the engine and not on v1, so the Auth step does not run for it. The wildcard
    // takes everything below "/swagger/" and passes it to SwaggerPage as "any".
    engine->Handle("GET", "/swagger/*any", {SwaggerPage(PELARIX_SWAGGER_UI_DIR)});
  }
  // The registration calls above return nothing that is checked, so the engine is asked once at
  // the end, after the last route. Routes added after this line would escape the test.
  if (auto st = engine->Err(); !st.Ok()) return st.Wrap("router");
  return engine;
}

// The struct is defined in this file alone, so code elsewhere can hold the pointer but needs this
// function to get an object. Callers share one object: each handler made by Op keeps a copy of the
// pointer, and the object goes away with the last of them.
HandlersPtr NewHandlers(const api::Deps& deps) { return std::make_shared<const Handlers>(deps); }

// Puts together the network and volume steps of the container life cycle. The result belongs in
// the container_hooks member of the dependencies before NewRouter is called, as NewRouter fails
// when it is null or not complete. Building it here keeps the container service free of a direct
// tie to the network and volume services. Only the network hooks are given the background pool.
std::shared_ptr<const service::container::Hooks> ContainerHooks(storage::db::DB& db,
                                                                service::service_common::Clients& clients,
                                                                utils::TaskPool* background) {
  // Created as non-const so that its two members can be filled in. Returning it turns it into a
  // pointer to const, after which holders can share it but not swap a member.
  auto hooks = std::make_shared<service::container::Hooks>();
  hooks->net = std::make_shared<const service::network::ContainerRunHooks>(db, clients, background);
  hooks->volumes = std::make_shared<const service::volume::ContainerVolumeHooks>(db, clients);
  return hooks;
}

// Turns the dependencies into a finished engine or a failed status. Everything that can be checked
// without building is checked first, so a wrong setup is reported at start and not by a request
// that meets a null pointer.
errcode::Expected<web::EnginePtr> NewRouter(const api::Deps& deps) {
  // BuildEngine tolerates a missing configuration, but the full router does not. The test comes
  // before the handler groups are constructed, since they all receive these dependencies.
  if (!deps.db || !deps.config || !deps.clients)
    return errcode::Status::Fail(
        "router: the database pool, the configuration and the agent connection cache are needed");
  // The null test must stay on the left, as it keeps Complete from being called through a null
  // pointer. ContainerHooks is the function that builds a value for this member.
  if (!deps.container_hooks || !deps.container_hooks->Complete())
    return errcode::Status::Fail("router: the container life cycle needs its network and volume steps");
  // Goes through the whole table before any route is registered. Rows made with Op or Fn have a
  // bind function, so this catches a row written with an empty target. The message names the
  // route, for example "router: GET /nodes/:id has no handler", where calling the empty function
  // later would give no hint of the row.
  for (const auto& group : Table())
    for (const auto& route : group.routes)
      if (!route.handler.bind)
        return errcode::Status::Failf("router: {} {}{} has no handler", route.method, group.path, route.path);
  // Takes no argument, so it acts on state shared by the process and not on this engine. It is
  // called before any handler is bound, and so before a request can reach one.
  http_common::RegisterCustomValidator();
  // One object for all rows. This local pointer ends with the function, but the handlers bound
  // below hold their own copies, so the groups live as long as the engine's routes do.
  auto handlers = NewHandlers(deps);
  // Captures deps and the local handlers by reference. That works because BuildEngine calls the
  // binder only while it loops over the table and does not keep it. A binder stored for later use
  // would have to capture by value.
  return BuildEngine(deps, [&deps, &handlers](const RouteGroup&, const Route& route) -> web::HandlersChain {
    web::HandlersChain steps;
    // The audit step runs directly before the handler, behind every check.
    if (route.audit.Audited() && deps.audit) steps.push_back(deps.audit(route.audit));
    // Stays the last step added, because BuildEngine finds the place for CheckPathTexts by
    // counting back from the end. As this line always adds a step, the chain is never empty and no
    // row is left out of this router.
    steps.push_back(route.handler.bind(handlers));
    return steps;
  });
}

}  // namespace server::router
