// The audit vocabulary: one row per audited operation (171), giving every
// record of the operation its event type, description, operation and object
// type, the request keys that name its object, and the resolver that finds
// the object's name and stored state. Built once, on first use, and
// read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/service/audit/resolver.h"
#include "pkg/http-common/audit.h"

namespace server::service::audit {

// The text that names one audited operation, such as "createNode".
using Tag = std::string_view;

// Request key (or row field) to its label in descriptions, in the order
// listed.
using KeyLabels = std::vector<std::pair<std::string, std::string>>;

struct TagDetail {
  std::string_view Variable;  // the tag's variable name, as route rows give it: "TagCreateNode"
  Tag tag;
  http_common::EventType EventType;
  std::string EventDesc;
  KeyLabels EventDescRequestExtraKey;  // request values a creation lists
  KeyLabels EventDescDBExtraKey;       // row fields an update lists with their new value
  // What an update's handler writes when it answers 200, where that is all
  // it changes in the object's row (found by its id): request key to row
  // field, the request's text stored as it is. The row after the change is
  // then the row read before it with these fields, not read again.
  KeyLabels Writes;
  // The update's handler leaves the object's row as it read it before its
  // change (KeepRowBefore): the recorder reads no row of its own before the
  // handler, and reads it after the reply only where the handler left none
  // (it changed nothing then).
  bool HandlerKeepsRow = false;
  http_common::OperationType OperationType;
  http_common::ObjectType ObjectType;
  std::string Object;  // a fixed object name: the request is one plain record
  std::string IDKey = "id";
  std::string NameKey = "name";
  std::string RealIDKey;
  std::string RealNameKey;
  std::string NodeIDKey = "node_id";
  std::string IDsKey = "ids";
  const DbOp* Resolver = nullptr;  // none: every look-up fails
  // The keys whose request values together select the object (and the
  // sub-object) when the request gives no id; shared by a block's rows.
  const std::vector<std::string>* FieldToQueryID = nullptr;
  const std::vector<std::string>* FieldToQueryRealID = nullptr;
};

// Every row by its tag.
const std::map<Tag, TagDetail>& AllTags();
// The row of a tag, or of a tag's variable name; nullptr when there is none.
const TagDetail* FindTag(Tag tag);
const TagDetail* FindTagByVariable(std::string_view variable);

// Users
inline constexpr Tag TagLogin = "login";
inline constexpr Tag TagCreateUser = "createUser";
inline constexpr Tag TagDeleteUser = "deleteUser";
inline constexpr Tag TagUpdateUserDesc = "updateUserDesc";
inline constexpr Tag TagGetUser = "getUser";
inline constexpr Tag TagLogout = "logout";
inline constexpr Tag TagUpdatePasswd = "updatePasswd";
inline constexpr Tag TagUpdateStatus = "updateStatus";
inline constexpr Tag TagListUser = "listUser";
// Settings
inline constexpr Tag TagUpdateAuditsCleanPolicy = "updateAuditCleanPolicy";
inline constexpr Tag TagUpdateSetting = "updateSetting";
// Nodes
inline constexpr Tag TagCreateNode = "createNode";
inline constexpr Tag TagListNode = "listNode";
inline constexpr Tag TagGetNode = "getNode";
inline constexpr Tag TagUpdateNode = "updateNode";
inline constexpr Tag TagDeleteNode = "deleteNode";
inline constexpr Tag TagListContainerBackup = "listContainerBackup";
inline constexpr Tag TagRestoreContainer = "restoreContainer";
inline constexpr Tag TagCreateNodeKeyFile = "createNodeKeyFile";
inline constexpr Tag TagDeleteNodeKeyFile = "deleteNodeKeyFile";
inline constexpr Tag TagUpdateNodeKeyFile = "updateNodeKeyFile";
inline constexpr Tag TagListNodeKeyFile = "listNodeKeyFile";
inline constexpr Tag TagGetNodeMaxContainers = "TagGetNodeMaxContainers";
inline constexpr Tag TagUpdateNodeMaxContainers = "TagUpdateNodeMaxContainers";
// Images
inline constexpr Tag TagCreateImage = "createImage";
inline constexpr Tag TagGetImage = "getImage";
inline constexpr Tag TagListImage = "listImage";
inline constexpr Tag TagUpdateImage = "updateImage";
inline constexpr Tag TagDeleteImage = "deleteImage";
inline constexpr Tag TagDownloadImage = "downloadImage";
// Approvals
inline constexpr Tag TagGetApprove = "getApprove";
inline constexpr Tag TagListApprove = "listApprove";
inline constexpr Tag TagUpdateApprove = "updateApprove";
inline constexpr Tag TagDeleteApprove = "deleteApprove";
inline constexpr Tag TagDownloadApprove = "downloadApprove";
inline constexpr Tag TagAuditApprove = "auditApprove";
// Containers
inline constexpr Tag TagInstallContainer = "installContainer";
inline constexpr Tag TagUninstallContainer = "uninstallContainer";
inline constexpr Tag TagStartContainer = "startContainer";
inline constexpr Tag TagStopContainer = "stopContainer";
inline constexpr Tag TagRestartContainer = "restartContainer";
inline constexpr Tag TagUpgradeContainer = "upgradeContainer";
inline constexpr Tag TagListContainer = "listContainer";
inline constexpr Tag TagBackupContainer = "backupContainer";
inline constexpr Tag TagGetContainerTerminal = "getContainerTerminal";
inline constexpr Tag TagUpdateContainerIPC = "updateContainerIpc";
inline constexpr Tag TagUpdateContainerSoftStop = "updateContainerSoftStop";
inline constexpr Tag TagUpdateContainerGraphicalLaunch = "updateContainerGraphicalLaunch";
inline constexpr Tag TagUpdateContainerLevel = "updateContainerLevel";
inline constexpr Tag TagUpdateContainerDescription = "updateContainerDescription";
inline constexpr Tag TagUpdateContainerQuota = "updateContainerQuota";
inline constexpr Tag TagGetContainerQuota = "getContainerQuota";
inline constexpr Tag TagUpdateContainerAccessControl = "updateContainerAccessControl";
inline constexpr Tag TagCreateContainerEnv = "createContainerEnv";
inline constexpr Tag TagDeleteContainerEnv = "deleteContainerEnv";
inline constexpr Tag TagListContainerEnv = "listContainerEnv";
inline constexpr Tag TagUpdateContainerEnv = "updateContainerEnv";
inline constexpr Tag TagCreateContainerSharedDirectory = "createContainerSharedDirectory";
inline constexpr Tag TagDeleteContainerSharedDirectory = "deleteContainerSharedDirectory";
inline constexpr Tag TagListContainerSharedDirectory = "listContainerSharedDirectory";
inline constexpr Tag TagUpdateContainerSharedDirectory = "updateContainerSharedDirectory";
inline constexpr Tag TagApplyTemplateToContainer = "applyTemplateToContainer";
inline constexpr Tag TagCreateContainerWithTemplage = "createContainerWithTemplage";
// Container volumes
inline constexpr Tag TagCreateContainerVolume = "createContainerVolume";
inline constexpr Tag TagUpdateContainerVolume = "updateContainerVolume";
inline constexpr Tag TagDeleteContainerVolume = "deleteContainerVolume";
inline constexpr Tag TagListContainerVolume = "listContainerVolume";
inline constexpr Tag TagGetContainerVolume = "getContainerVolume";
// Monitoring views
inline constexpr Tag TagGetSystemMetrics = "getSystemMetrics";
inline constexpr Tag TagGetContainerMetrics = "getContainerMetrics";
inline constexpr Tag TagGetContainerProcess = "getContainerProcess";
inline constexpr Tag TagGetContainerVolumes = "getContainerVolumes";
// Node IPC baselines
inline constexpr Tag TagCreateIpc = "createIpc";
inline constexpr Tag TagDeleteIpc = "deleteIpc";
inline constexpr Tag TagListIpc = "listIpc";
// Command-line container operations
inline constexpr Tag TagCliRunContainer = "cliRunContainer";
inline constexpr Tag TagCliStopContainer = "cliStopContainer";
inline constexpr Tag TagCliRestartContainer = "cliRestartContainer";
// Container key files
inline constexpr Tag TagCreateCriKeyFile = "createContainerKeyFile";
inline constexpr Tag TagDeleteCriKeyFile = "deleteContainerKeyFile";
inline constexpr Tag TagUpdateCriKeyFile = "updateContainerKeyFile";
inline constexpr Tag TagListCriKeyFile = "listContainerKeyFile";
// Container whitelisted processes
inline constexpr Tag TagCreateCriWhiteProc = "createContainerWhiteProc";
inline constexpr Tag TagDeleteCriWhiteProc = "deleteContainerWhiteProc";
inline constexpr Tag TagUpdateCriWhiteProc = "updateContainerWhiteProc";
inline constexpr Tag TagListCriWhiteProc = "listContainerWhiteProc";
// Container security modes
inline constexpr Tag TagGetCriSecurityMode = "getCriSecurityMode";
inline constexpr Tag TagUpdateCriSecurityMode = "updateCriSecurityMode";
// Node network
inline constexpr Tag TagGetNodeNetwork = "getNodeNetwork";
// Node network whitelists
inline constexpr Tag TagCreateNodeNetworkWhiteList = "createNodeNetworkWhiteList";
inline constexpr Tag TagGetNodeNetworkWhiteList = "getNodeNetworkWhiteList";
inline constexpr Tag TagUpdateNodeNetworkWhiteList = "updateNodeNetworkWhiteList";
inline constexpr Tag TagDeleteNodeNetworkWhiteList = "deleteNodeNetworkWhiteList";
// Node network-process whitelists
inline constexpr Tag TagGetNodeProcWhiteList = "getNodeProcWhiteList";
inline constexpr Tag TagUpdateNodeProcWhiteListStatus = "updateNodeProcWhiteListStatus";
inline constexpr Tag TagCreateNodeProcWhiteList = "createNodeProcWhiteList";
inline constexpr Tag TagDeleteNodeProcWhiteList = "deleteNodeProcWhiteList";
inline constexpr Tag TagUpdateNodeProcWhiteList = "updateNodeProcWhiteList";
inline constexpr Tag TagGetNodeProcWhiteListStatus = "getNodeProcWhiteListStatus";
// Container network whitelists
inline constexpr Tag TagCreateContainerNetworkWhiteList = "createContainerNetworkWhiteList";
inline constexpr Tag TagUpdateContainerNetworkWhiteList = "updateContainerNetworkWhiteList";
inline constexpr Tag TagDeleteContainerNetworkWhiteList = "deleteContainerNetworkWhiteList";
inline constexpr Tag TagListContainerNetworkWhiteList = "listContainerNetworkWhiteList";
// Container networks
inline constexpr Tag TagCreateContainerNetwork = "createContainerNetwork";
inline constexpr Tag TagUpdateContainerNetwork = "updateContainerNetwork";
inline constexpr Tag TagDeleteContainerNetwork = "deleteContainerNetwork";
inline constexpr Tag TagListContainerNetworks = "listContainerNetworks";
// Container network-process whitelists
inline constexpr Tag TagGetContainerNetworkProcessWhitelist = "getContainerNetworkProcessWhitelistList";
inline constexpr Tag TagEnableNetworkProcessWhitelist = "enableNetworkProcessWhitelist";
inline constexpr Tag TagCreateContainerNetworkProcessWhitelist = "createContainerNetworkProcessWhitelist";
inline constexpr Tag TagDeleteContainerNetworkProcessWhitelist = "deleteContainerNetworkProcessWhitelist";
inline constexpr Tag TagUpdateContainerNetworkProcessWhitelist = "updateContainerNetworkProcessWhitelist";
inline constexpr Tag TagGetNetworkProcessWhitelistEnable = "getNetworkProcessWhitelistEnable";
// Templates
inline constexpr Tag TagListTemplates = "ListTemplates";
inline constexpr Tag TagCreateTemplate = "CreateTemplate";
inline constexpr Tag TagCreateTemplateFromContainer = "CreateTemplateFromContainer";
inline constexpr Tag TagUpdateTemplate = "UpdateTemplate";
inline constexpr Tag TagDeleteTemplate = "DeleteTemplate";
inline constexpr Tag TagUpdateTemplateSoftStop = "UpdateTemplateSoftStop";
inline constexpr Tag TagUpdateTemplateGraphicalLaunch = "UpdateTemplateGraphicalLaunch";
inline constexpr Tag TagUpdateTemplateLevel = "UpdateTemplateLevel";
inline constexpr Tag TagUpdateTemplateQuota = "UpdateTemplateQuota";
inline constexpr Tag TagGetTemplateQuota = "GetTemplateQuota";
inline constexpr Tag TagUpdateTemplateAccessControl = "UpdateTemplateAccessControl";
inline constexpr Tag TagTemplateListEnv = "TemplateListEnv";
inline constexpr Tag TagTemplateCreateEnv = "TemplateCreateEnv";
inline constexpr Tag TagTemplateUpdateEnv = "TemplateUpdateEnv";
inline constexpr Tag TagTemplateDeleteEnv = "TemplateDeleteEnv";
inline constexpr Tag TagTemplateListShareDirectory = "TemplateListShareDirectory";
inline constexpr Tag TagTemplateCreateShareDirectory = "TemplateCreateShareDirectory";
inline constexpr Tag TagTemplateUpdateShareDirectory = "TemplateUpdateShareDirectory";
inline constexpr Tag TagTemplateDeleteShareDirectory = "TemplateDeleteShareDirectory";
inline constexpr Tag TagTemplateUpdateIPC = "TemplateUpdateIPC";
inline constexpr Tag TagExportTemplate = "TemplateExportTemplate";
inline constexpr Tag TagImportTemplate = "TemplateImportTemplate";
inline constexpr Tag TagCreateTemplateNetwork = "CreateTemplateNetwork";
inline constexpr Tag TagListTemplateNetwork = "ListTemplateNetwork";
inline constexpr Tag TagDeleteTemplateNetwork = "DeleteTemplateNetwork";
inline constexpr Tag TagUpdateTemplateNetwork = "UpdateTemplateNetwork";
inline constexpr Tag TagCreateTemplateKeyFile = "CreateTemplateKeyFile";
inline constexpr Tag TagListTemplateKeyFile = "ListTemplateKeyFile";
inline constexpr Tag TagDeleteTemplateKeyFile = "DeleteTemplateKeyFile";
inline constexpr Tag TagUpdateTemplateKeyFile = "UpdateTemplateKeyFile";
inline constexpr Tag TagCreateTemplateWhiteProc = "CreateTemplateWhiteProc";
inline constexpr Tag TagListTemplateWhiteProc = "ListTemplateWhiteProc";
inline constexpr Tag TagDeleteTemplateWhiteProc = "DeleteTemplateWhiteProc";
inline constexpr Tag TagUpdateTemplateWhiteProc = "UpdateTemplateWhiteProc";
inline constexpr Tag TagUpdateTemplateDebugMode = "UpdateTemplateDebugMode";
inline constexpr Tag TagGetTemplateDebugMode = "GetTemplateDebugMode";
inline constexpr Tag TagUpdateTemplateWhiteProcMode = "UpdateTemplateWhiteProcMode";
inline constexpr Tag TagGetTemplateWhiteProcMode = "GetTemplateWhiteProcMode";
inline constexpr Tag TagUpdateTemplateKeyFileMode = "UpdateTemplateKeyFileMode";
inline constexpr Tag TagGetTemplateKeyFileMode = "GetTemplateKeyFileMode";
inline constexpr Tag TagUpdateTemplateNetworkProcessWhiteListMode = "UpdateTemplateNetworkProcessWhiteListMode";
inline constexpr Tag TagGetTemplateNetworkProcessWhiteListMode = "GetTemplateNetworkProcessWhiteListMode";
inline constexpr Tag TagCreateTemplateNetworkWhiteList = "CreateTemplateNetworkWhiteList";
inline constexpr Tag TagListTemplateNetworkWhiteList = "ListTemplateNetworkWhiteList";
inline constexpr Tag TagDeleteTemplateNetworkWhiteList = "DeleteTemplateNetworkWhiteList";
inline constexpr Tag TagUpdateTemplateNetworkWhiteList = "UpdateTemplateNetworkWhiteList";
inline constexpr Tag TagCreateTemplateNetworkProcessWhiteList = "CreateTemplateNetworkProcessWhiteList";
inline constexpr Tag TagListTemplateNetworkProcessWhiteList = "ListTemplateNetworkProcessWhiteList";
inline constexpr Tag TagDeleteTemplateNetworkProcessWhiteList = "DeleteTemplateNetworkProcessWhiteList";
inline constexpr Tag TagUpdateTemplateNetworkProcessWhiteList = "UpdateTemplateNetworkProcessWhiteList";
inline constexpr Tag TagCreateTemplateVolume = "CreateTemplateVolume";
inline constexpr Tag TagListTemplateVolume = "ListTemplateVolume";
inline constexpr Tag TagDeleteTemplateVolume = "DeleteTemplateVolume";
inline constexpr Tag TagUpdateTemplateVolume = "UpdateTemplateVolume";
inline constexpr Tag TagUpdateTemplateHa = "UpdateTemplateHa";
inline constexpr Tag TagGetTemplateHa = "GetTemplateHa";
inline constexpr Tag TagListAllIpc = "ListAllIpc";
// Audit log
inline constexpr Tag TagAuditLogList = "ListAuditLog";

}  // namespace server::service::audit
