// Request and reply records of the web API shared across areas, the
// enumerations several subsystems store and show, and the container
// configuration document that a backup stores.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/http-common/json_record.h"

#include <nlohmann/json.hpp>

namespace http_common {

// Paging of a list request, also embedded in list replies.
struct Pager {
  // Starts at 0, which is not a page in a count from 1, so a pager that nobody filled differs from
  // a request for page 1.
  int Page = 0;          // "page", from 1
  int PageSize = 0;      // "page_size"
  int64_t TotalRows = 0; // "total_rows", filled by the list's caller
};

// Filter name to value.
using Query = std::map<std::string, std::string>;

// One list request.
struct Queries {
  // Made together with the record, so it starts non-null. Copying a Queries copies only the
  // pointer: the copies share one Pager, and a TotalRows set through one is seen through the
  // others, while query is copied in full.
  std::shared_ptr<Pager> pager = std::make_shared<Pager>();
  Query query;
};

// ---- Enumerations (stored and shown as they are) ----------------------------

// A user's role, as login tokens carry it.
using Role = std::string;
// Role is plain text, so the compiler accepts any string where a Role is asked for. Compare with
// these constants and keep their exact text, since login tokens carry it.
inline const Role Admin = "admin";
inline const Role Auditor = "auditor";
inline const Role Securitor = "securitor";
inline const Role User = "user";

using UserStatus = uint8_t;
// The values start at 1, so a zero-initialised UserStatus equals neither constant.
inline constexpr UserStatus Unlocked = 1;
inline constexpr UserStatus Locked = 2;

using CRIStatus = std::string;
// The type checks nothing: FromJSON takes any string into a CRIStatus, so code that branches on
// these words needs a path for a value outside the list.
inline const CRIStatus CRIStatusRunning = "running";
inline const CRIStatus CRIStatusStopped = "stopped";
inline const CRIStatus CRIStatusInstalling = "installing";
inline const CRIStatus CRIStatusInstallFailed = "install_failed";
inline const CRIStatus CRIStatusHighAvilability = "high_availability";
inline const CRIStatus CRIStatusBackuping = "backuping";
inline const CRIStatus CRIStatusBackupFailed = "backup_failed";
inline const CRIStatus CRIStatusRestoring = "restoring";
inline const CRIStatus CRIStatusRestoreFailed = "restore_failed";
inline const CRIStatus CRIStatusUnknown = "unknown";
// These two lack the CRIStatus prefix but have the same type as the words above, so code that goes
// through the states has to reckon with them too.
inline const CRIStatus ContainerNetworkCreateFailed = "container_network_create_failed";
inline const CRIStatus ContainerNetworkDeleteFailed = "container_network_delete_failed";

// "pending", "available", "inuse", "resizing", "deleting", "deleted", "error".
using VolumeStatus = std::string;

using ImageStatus = std::string;
// A changed word here no longer matches what is already stored. Comparison is case-sensitive,
// which matters for autoChecking, the one word in camel case.
inline const ImageStatus UploadPending = "pending";
inline const ImageStatus UploadTransmit = "transmitting";
inline const ImageStatus UploadAutoCheck = "autoChecking";
inline const ImageStatus Uploading = "uploading";
inline const ImageStatus UploadCompleted = "completed";
inline const ImageStatus UploadCanceled = "canceled";
// The same text as ApproveFailed: only the member that holds it, Status or ApproveStatus in
// ImageItem, tells a failed upload from a failed approval.
inline const ImageStatus UploadFailed = "failed";

using ApproveStatus = std::string;
// The stored word is "finished", not "passed", so compare with the constant instead of typing the
// text.
inline const ApproveStatus ApprovePassed = "finished";
inline const ApproveStatus ApprovePassing = "approving";
inline const ApproveStatus ApproveFailed = "failed";

// The audit log's vocabulary.
using EventType = std::string;
// One text is both stored and shown, so rewording an entry would split the log between old and new
// words. EventType, OperationType and ObjectType are all std::string, and the compiler does not
// notice when one is passed for another.
inline const EventType EventTypeUser = "用户";
inline const EventType EventTypeNode = "节点";
inline const EventType EventTypeContainer = "容器";
inline const EventType EventTypeTemplate = "模板";
inline const EventType EventTypeRepo = "仓库";
inline const EventType EventTypeApproval = "待审批";
inline const EventType EventTypeLog = "日志";
inline const EventType EventTypeAlert = "告警";
inline const EventType EventTypeSettingUpdate = "配置文件修改";
inline const EventType EventTypeContainerCmd = "容器命令行";
inline const EventType EventTypeVolume = "容器存储";

using OperationType = std::string;
inline const OperationType OperationTypeAdd = "新增";
inline const OperationType OperationTypeDelete = "删除";
inline const OperationType OperationTypeUpdate = "修改";
inline const OperationType OperationTypeGet = "查看";
inline const OperationType OperationTypeEnabled = "启用";
inline const OperationType OperationTypeDisabled = "关闭";
inline const OperationType OperationTypeDebug = "调试";
inline const OperationType OperationTypeStart = "运行";
inline const OperationType OperationTypeStop = "停止";
inline const OperationType OperationTypeRestart = "重启";
// A different word from OperationTypeUpdate's 修改, which keeps the two operations apart in the
// stored text.
inline const OperationType OperationTypeUpgrade = "更新";
inline const OperationType OperationTypeBackup = "备份";
inline const OperationType OperationTypeRestore = "恢复";
inline const OperationType OperationTypeOther = "其他";
inline const OperationType OperationTypeUnDefine = "未定义";
inline const OperationType OperationTypeExport = "导出";
inline const OperationType OperationTypeImport = "导入";

using ObjectType = std::string;
// Many of these words repeat an EventType: 用户 is both EventTypeUser and ObjectTypeUser. The lists
// still differ in places, with 配置文件 here and 配置文件修改 there, so one cannot be derived from the
// other.
inline const ObjectType ObjectTypeUser = "用户";
inline const ObjectType ObjectTypeNode = "节点";
inline const ObjectType ObjectTypeContainer = "容器";
inline const ObjectType ObjectTypeContainerBackup = "容器备份";
inline const ObjectType ObjectTypeTemplate = "模板";
inline const ObjectType ObjectTypeRepo = "仓库";
inline const ObjectType ObjectTypeApproval = "待审批";
inline const ObjectType ObjectTypeLog = "日志";
inline const ObjectType ObjectTypeAlert = "告警";
inline const ObjectType ObjectTypeSetting = "配置文件";
inline const ObjectType ObjectTypeContainerCmd = "容器命令行";
inline const ObjectType ObjectTypeMonitor = "监控信息";

using Result = std::string;
// A Result that was never set is empty text and matches neither word.
inline const Result AuditResultSuccess = "成功";
inline const Result AuditResultFailed = "失败";

// ---- The container configuration document ----------------------------------
// The server fills it, the agent stores it as a backup's configuration file
// and a restore reads it back; ToJSON/FromJSON give its exact text form.

struct NetworkItem {
  uint64_t ID = 0;
  std::string Name;             // interface name
  std::string IP;
  std::string Netmask;
  std::string Gateway;
  std::string Mac;
  std::string PlatformNetwork;  // the node's network the interface joins

  // One list serves both directions: Writer emits the members in this order and Reader looks up
  // each key, so a member without a line here is neither stored nor restored. Visit is not const
  // because Reader assigns through the same references.
  template <class V>
  void Visit(V& v) {
    // An id of 0 is left out, and reading leaves the member of a fresh record at 0 for the absent
    // key, so the record comes back unchanged.
    v("id", ID, kOmitEmpty);
    v("name", Name);
    v("ip", IP);
    v("netmask", Netmask);
    v("gateway", Gateway);
    v("mac", Mac);
    v("platform_network", PlatformNetwork);
  }
};

// FromJSON does not check that both texts are present: {"key":"K"} decodes without a failure and
// leaves Value empty. Writing keeps both keys even when the texts are empty.
struct Env {
  uint64_t ID = 0;
  std::string Key;    // required in requests
  std::string Value;  // required in requests

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("key", Key);
    v("value", Value);
  }
};

// Unlike Env and NetworkItem, this record writes its id even when it is 0.
struct ContainerProc {
  uint64_t ID = 0;
  uint64_t NodeID = 0;
  std::string Name;  // container name
  std::string ContainerID;
  std::string AbsolutePath;  // whitelisted executable

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("node_id", NodeID);
    v("name", Name);
    v("container_id", ContainerID);
    v("absolute_path", AbsolutePath);
  }
};

// All eleven numbers are written, zeros included. FromJSON decodes a quota in place, so
// {"quota":{"CPUS":2}} sets Cpus and leaves the ten others as they were. It checks the type and
// not the range: a negative number is accepted.
struct ContainerQuota {
  int64_t CPUPriority = 0;
  int64_t DiskPriority = 0;
  int64_t Cpus = 0;
  int64_t MemoryReservation = 0;
  int64_t MemoryLimit = 0;
  int64_t DownloadBandwidth = 0;
  int64_t UploadBandwidth = 0;
  int64_t DeviceReadBps = 0;
  int64_t DeviceWriteBps = 0;
  int64_t DeviceReadIOps = 0;
  int64_t DeviceWriteIOps = 0;

  template <class V>
  void Visit(V& v) {
    v("cpu_priority", CPUPriority);
    v("disk_priority", DiskPriority);
    v("cpus", Cpus);
    v("memory_reservation", MemoryReservation);
    v("memory_limit", MemoryLimit);
    v("download_bandwidth", DownloadBandwidth);
    v("upload_bandwidth", UploadBandwidth);
    v("device_read_bps", DeviceReadBps);
    v("device_write_bps", DeviceWriteBps);
    v("device_read_iops", DeviceReadIOps);
    v("device_write_iops", DeviceWriteIOps);
  }
};

// ID is text here, not a number as in Env: {"id":"1"} is read, while {"id":1} is refused as a type
// mismatch.
struct ContainerNetworkWhiteListItem {
  std::string ID;
  std::string CIDR;
  int64_t Port = 0;
  std::vector<std::string> Protocol;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("cidr", CIDR);
    v("port", Port);
    // Not marked kOmitEmpty, so an empty list is written as null. Reading null leaves the member
    // alone, which in a fresh record means empty again.
    v("protocol", Protocol);
  }
};

// When "readonly" is absent, a fresh record keeps Readonly false; writing always states the flag.
struct ShareDirectoryItem {
  uint64_t ID = 0;
  std::string Source;  // host path, required in requests
  std::string Target;  // path in the container, required in requests
  bool Readonly = false;

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("source", Source);
    v("target", Target);
    v("readonly", Readonly);
  }
};

// ID is text, so kOmitEmpty tests it for emptiness and not for 0: without an ID, an entry is
// written as {"process_path":"/bin/nc"}.
struct ContainerNetworkProcessWhitelist {
  std::string ID;
  std::string ProcessPath;

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("process_path", ProcessPath);
  }
};

struct HaConfig {
  std::vector<std::string> HaAlerts;
  bool HaStatus = false;
  std::string HaAlertType;
  int64_t HaRestartNumber = 0;
  int64_t HaRestartTimeInterval = 0;

  template <class V>
  void Visit(V& v) {
    // The one key without the ha_ prefix, and the one left out when empty; the four others are
    // written even at their defaults.
    v("alerts", HaAlerts, kOmitEmpty);
    v("ha_status", HaStatus);
    v("ha_alert_type", HaAlertType);
    v("ha_restart_number", HaRestartNumber);
    v("ha_restart_time_interval", HaRestartTimeInterval);
  }
};

// The two protections are independent flags, and both are written when false, so "off" is stated
// and not merely absent.
struct ContainerKeyFile {
  uint64_t ID = 0;
  uint64_t NodeID = 0;
  std::string ContainerID;
  std::string Name;
  std::string AbsolutePath;
  bool DeleteProtection = false;
  bool ModifyProtection = false;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("node_id", NodeID);
    v("container_id", ContainerID);
    v("name", Name);
    v("absolute_path", AbsolutePath);
    v("delete_protection", DeleteProtection);
    v("modify_protection", ModifyProtection);
  }
};

struct VolumeInfo {
  uint64_t ID = 0;
  std::string Name;
  std::string Desc;
  // A whole number: FromJSON refuses 0.5 and even 10.0 here, while the double Size of
  // TemplateVolumeItem takes both.
  int64_t Size = 0;
  std::string HostPath;
  std::string Endpoint;  // mount point in the container
  VolumeStatus Status;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("desc", Desc);
    v("size", Size);
    v("host_path", HostPath);
    v("endpoint", Endpoint);
    v("status", Status);
  }
};

// All seven members are written, so a mode with its switches off is stored as three false values
// and not left out.
struct ContainerSecurityMode {
  uint64_t ID = 0;
  uint64_t NodeID = 0;
  std::string ContainerID;
  std::string Name;
  bool DebugModeSwitch = false;
  bool ProcListSwitch = false;
  bool KeyFileSwitch = false;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("node_id", NodeID);
    v("container_id", ContainerID);
    v("name", Name);
    v("debug_mode_switch", DebugModeSwitch);
    v("proc_list_switch", ProcListSwitch);
    v("key_file_switch", KeyFileSwitch);
  }
};

// Read a document into a fresh record: empty members are left out of the text, and FromJSON keeps
// a member whose key is absent. A record that already holds Networks would keep its old list when
// the document has no "networks".
struct ContainerBackupConf {
  std::string Name;
  std::string ImageName;
  std::string ImageTag;
  std::string RegistryImage;  // full image reference in the registry
  uint64_t NodeID = 0;
  std::vector<NetworkItem> Networks;
  std::vector<Env> Environments;
  std::vector<ContainerProc> ProcessWhitelist;
  ContainerQuota Quota;
  bool GraphicalLaunch = false;
  bool NetworkControl = false;
  // The container's network whitelist, whatever its key says.
  std::vector<ContainerNetworkWhiteListItem> ContainerNetworkWhiteList;
  std::string IPC;
  std::vector<ShareDirectoryItem> ShareDirectories;
  std::vector<ContainerNetworkProcessWhitelist> NetworkProcessWhitelist;
  bool NetworkProcessWhitelistStatus = false;
  bool HighAvailability = false;
  // The type is qualified because the member takes its name. Unqualified, HaConfig would mean the
  // type at first and the member afterwards within one class, which C++ does not allow.
  http_common::HaConfig HaConfig;
  std::vector<ContainerKeyFile> KeyFiles;
  std::vector<VolumeInfo> Disk;
  // The default 0 lies outside the range, so an unset level can be recognised. It is written even
  // then, and FromJSON does not check the range.
  int64_t Level = 0;  // security level 1 to 5
  bool AccessControl = false;
  ContainerSecurityMode SecMode;

  template <class V>
  void Visit(V& v) {
    // The keys are the stored format and do not simply follow the member names: Name is
    // container_name, KeyFiles is key_file, and Disk is a list under a singular key. After a
    // rename, FromJSON would ignore the old key in existing backups as unknown.
    v("container_name", Name);
    v("image_name", ImageName);
    v("image_tag", ImageTag);
    v("registry_image", RegistryImage);
    v("node_id", NodeID);
    v("networks", Networks, kOmitEmpty);
    v("environments", Environments, kOmitEmpty);
    v("process_whitelist", ProcessWhitelist, kOmitEmpty);
    v("quota", Quota);
    v("graphical_launch", GraphicalLaunch, kOmitEmpty);
    v("network_control", NetworkControl, kOmitEmpty);
    // This key carries the CIDR and port items; the process paths are under
    // network_process_whitelist below. Without kOmitEmpty an empty list appears as null, which is
    // part of the exact text the test compares.
    v("container_network_process_whitelist", ContainerNetworkWhiteList);
    v("ipc", IPC, kOmitEmpty);
    v("share_directories", ShareDirectories, kOmitEmpty);
    v("network_process_whitelist", NetworkProcessWhitelist, kOmitEmpty);
    v("network_process_whitelist_status", NetworkProcessWhitelistStatus, kOmitEmpty);
    v("high_availability", HighAvailability, kOmitEmpty);
    v("ha_config", HaConfig);
    v("key_file", KeyFiles, kOmitEmpty);
    v("disk", Disk, kOmitEmpty);
    v("level", Level);
    v("access_control", AccessControl, kOmitEmpty);
    // A record never counts as empty, so quota, ha_config and sec_mode are written in full even
    // when nothing in them was set. Marking them kOmitEmpty would change nothing.
    v("sec_mode", SecMode);
  }
};

// ---- List items the table queries read into ---------------------------------

// One node of the node list. The database fills id, name, ip, description,
// status, max_container and the thresholds; the node service the rest.
struct NodeItem {
  uint64_t ID = 0;
  std::string Name;
  std::string IP;
  std::string Description;
  // A bool, whereas ContainerItem has a CRIStatus text under the same key.
  bool Status = false;
  // The usage figures, counts and alerts keep their 0 until the node service fills them, so a 0
  // can also mean a value not filled in yet.
  double CPUUsage = 0;
  double CPUCores = 0;
  double MemoryUsage = 0;
  double MemoryTotal = 0;
  int64_t MaxContainer = 0;
  int64_t RunningContainer = 0;
  int64_t AllContainer = 0;
  double FilesystemSize = 0;
  double FilesystemUsage = 0;
  double DiskReadIops = 0;
  double DiskWriteIops = 0;
  double NetworkSent = 0;
  double NetworkRecv = 0;
  int64_t NodeAlert = 0;
  int64_t ContainerAlert = 0;
  double CPUThreshold = 0;
  double MemoryThreshold = 0;
  double DiskThreshold = 0;

  // No member is marked kOmitEmpty, so a client finds the same keys in each node, whatever the
  // values.
  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("ip", IP);
    v("description", Description);
    v("status", Status);
    v("cpu_usage", CPUUsage);
    v("cpu_cores", CPUCores);
    v("memory_usage", MemoryUsage);
    v("memory_total", MemoryTotal);
    v("max_container", MaxContainer);
    v("running_container", RunningContainer);
    v("all_container", AllContainer);
    v("filesystem_size", FilesystemSize);
    v("filesystem_usage", FilesystemUsage);
    v("disk_read_iops", DiskReadIops);
    v("disk_write_iops", DiskWriteIops);
    v("network_sent", NetworkSent);
    v("network_recv", NetworkRecv);
    v("node_alert", NodeAlert);
    v("container_alert", ContainerAlert);
    v("cpu_threshold", CPUThreshold);
    v("memory_threshold", MemoryThreshold);
    v("disk_threshold", DiskThreshold);
  }
};

// One protected key file of a node.
struct NodeKeyFile {
  uint64_t ID = 0;
  std::string AbsolutePath;
  // Held and written on its own; nothing here derives it from the two protections.
  bool Locked = false;
  bool DeleteProtection = false;
  bool ModifyProtection = false;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("absolute_path", AbsolutePath);
    v("locked", Locked);
    v("delete_protection", DeleteProtection);
    v("modify_protection", ModifyProtection);
  }
};


// One container of the container list. The database fills id, name, uuid,
// description, image, image_tag, status, is_high_availability, level,
// graphical_launch, ipc, softstop, access_control and cpus; the container
// service the rest.
struct ContainerItem {
  uint64_t ID = 0;
  std::string Name;
  std::string UUID;
  std::string Description;
  std::string ImageName;
  std::string ImageTag;
  CRIStatus Status;
  int64_t Cpus = 0;
  double CPUUsage = 0;
  double MemoryUsage = 0;
  double MemoryTotal = 0;
  double DiskSize = 0;
  double DiskUsage = 0;
  double DiskReadIOPS = 0;
  double DiskWriteIOPS = 0;
  double NetworkBandwidthUpload = 0;
  double NetworkBandwidthDownload = 0;
  bool IsHighAvailability = false;
  int64_t UnreadAlerts = 0;
  int64_t Level = 0;
  bool GraphicalLaunch = false;
  std::vector<Env> Envs;
  std::string IPC;
  int64_t Softstop = 0;
  std::vector<ShareDirectoryItem> ShareDirectories;
  bool AccessControl = false;
  std::vector<NetworkItem> Networks;
  std::string ProcessStats;  // "running" or "stopped"

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("uuid", UUID);
    v("description", Description);
    // The image name goes out as image here, while the backup document calls it image_name.
    v("image", ImageName);
    v("image_tag", ImageTag);
    v("status", Status);
    v("cpus", Cpus);
    v("cpu_usage", CPUUsage);
    v("memory_usage", MemoryUsage);
    v("memory_total", MemoryTotal);
    v("disk_size", DiskSize);
    v("disk_usage", DiskUsage);
    v("disk_read_iops", DiskReadIOPS);
    v("disk_write_iops", DiskWriteIOPS);
    v("network_bandwidth_upload", NetworkBandwidthUpload);
    v("network_bandwidth_download", NetworkBandwidthDownload);
    v("is_high_availability", IsHighAvailability);
    v("unread_alerts", UnreadAlerts);
    v("level", Level);
    v("graphical_launch", GraphicalLaunch);
    // Without kOmitEmpty, so a container without variables shows "envs":null; share_directories
    // behaves alike. The networks key below is left out altogether when empty, so a client has to
    // handle both forms.
    v("envs", Envs);
    v("ipc", IPC);
    v("softstop", Softstop);
    v("share_directories", ShareDirectories);
    v("access_control", AccessControl);
    v("networks", Networks, kOmitEmpty);
    v("process_stats", ProcessStats);
  }
};

// One image of the catalogue lists; the id is the row id in decimal.
struct ImageItem {
  // Row 12 goes out as the text "12", and FromJSON would refuse a bare 12.
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Version;
  std::string RegistryUrl;
  std::string ArtifactDigest;
  ImageStatus Status;
  std::string Reason;
  // Qualified for the same reason as HaConfig in ContainerBackupConf: the member takes the name of
  // its type.
  http_common::ApproveStatus ApproveStatus;
  std::string ApproveReason;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("description", Description);
    v("version", Version);
    v("registry_url", RegistryUrl);
    v("artifact_digest", ArtifactDigest);
    v("status", Status);
    v("reason", Reason);
    v("approve_status", ApproveStatus);
    v("approve_reason", ApproveReason);
  }
};

// A protected key file of a template.
struct KeyFileItem {
  uint64_t ID = 0;
  uint64_t TemplateID = 0;
  std::string AbsolutePath;
  bool DeleteProtection = false;
  bool ModifyProtection = false;

  template <class V>
  void Visit(V& v) {
    // Both ids vanish at 0, leaving only the path and the two flags, which are always written.
    v("id", ID, kOmitEmpty);
    v("template_id", TemplateID, kOmitEmpty);
    v("absolute_path", AbsolutePath);
    v("delete_protection", DeleteProtection);
    v("modify_protection", ModifyProtection);
  }
};

// A whitelisted process of a template.
struct ProcessItem {
  // With both ids at 0, an entry is written as its absolute_path alone.
  uint64_t ID = 0;
  uint64_t TemplateID = 0;
  std::string AbsolutePath;

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("template_id", TemplateID, kOmitEmpty);
    v("absolute_path", AbsolutePath);
  }
};

// A volume of a template; the size in GB as a number.
struct TemplateVolumeItem {
  uint64_t ID = 0;
  std::string Name;
  std::string Desc;
  // A double, so a size of 0.5 survives; VolumeInfo has the same key but holds a whole number.
  double Size = 0;
  std::string Endpoint;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("desc", Desc);
    v("size", Size);
    v("endpoint", Endpoint);
  }
};

// The version answer.
struct Version {
  // Both texts are written even when empty, so the answer always has its two keys.
  std::string PlatformVersion;
  std::string ContainerRuntimeVersion;

  template <class V>
  void Visit(V& v) {
    v("platform_version", PlatformVersion);
    v("container_runtime_version", ContainerRuntimeVersion);
  }
};

}  // namespace http_common
