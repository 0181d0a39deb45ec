// Container records of the web API: the status words, the list item, and the
// container configuration document that a backup stores and a restore reads back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/http-common/json_record.h"

namespace http_common {

using CRIStatus = std::string;
// Status words are compared and sent as text. The alias is only a std::string, so nothing stops a
// word outside this list from being stored in a CRIStatus.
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
// The two network failures are values of the same status type although their names lack the
// prefix, so code that switches over statuses has to consider them too.
inline const CRIStatus ContainerNetworkCreateFailed = "container_network_create_failed";
inline const CRIStatus ContainerNetworkDeleteFailed = "container_network_delete_failed";

// "pending", "available", "inuse", "resizing", "deleting", "deleted", "error".
using VolumeStatus = std::string;

// ---- The container configuration document ----------------------------------
// The server fills it, the agent stores it as a backup's configuration file
// and a restore reads it back; ToJSON/FromJSON give its exact text form.

struct NetworkItem {
  // Shared by the configuration document and the container list, so a changed key affects stored
  // backups as well as the list answer.
  uint64_t ID = 0;
  std::string Name;  // interface name
  std::string IP;
  std::string Netmask;
  std::string Gateway;
  std::string Mac;
  std::string PlatformNetwork;  // the node's network the interface joins

  template <class V>
  void Visit(V& v) {
    // An id of 0 counts as empty and is left out, so an item without a record id starts at "name".
    // With ID 7 the text carries "id": 7.
    v("id", ID, kOmitEmpty);
    v("name", Name);
    v("ip", IP);
    v("netmask", Netmask);
    v("gateway", Gateway);
    v("mac", Mac);
    v("platform_network", PlatformNetwork);
  }
};

// One environment variable, used by both the configuration document and the container list. The
// "required" notes on the fields are not enforced by the key list, which carries no such marker.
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

// One whitelisted executable of a container. Its id has no omit marker, so unlike NetworkItem and
// Env it is written even when 0.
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

// Resource limits and priorities. The same record is the body of the quota update and the answer
// of the quota query, besides being part of a stored backup, so a renamed key changes all of them
// at once.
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

// One entry of the network whitelist: an address range, a port and the protocols it applies to.
// The id is a string here, not the number most other records use.
struct ContainerNetworkWhiteListItem {
  std::string ID;
  std::string CIDR;
  int64_t Port = 0;
  // A list, so one entry can cover several protocols on the same port, such as "tcp" and "udp",
  // without being repeated.
  std::vector<std::string> Protocol;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("cidr", CIDR);
    v("port", Port);
    v("protocol", Protocol);
  }
};

// One host directory shared into a container. Readonly starts as false, so a share is writable
// unless the flag is set.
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

// One executable of the network process whitelist, which is separate from ContainerProc. Its
// string id is left out when empty.
struct ContainerNetworkProcessWhitelist {
  std::string ID;
  std::string ProcessPath;

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("process_path", ProcessPath);
  }
};

// High availability settings. They sit beside the HighAvailability flag in ContainerBackupConf,
// and nothing in these records keeps that flag and HaStatus in step.
struct HaConfig {
  std::vector<std::string> HaAlerts;
  bool HaStatus = false;
  std::string HaAlertType;
  int64_t HaRestartNumber = 0;
  int64_t HaRestartTimeInterval = 0;

  template <class V>
  void Visit(V& v) {
    // The only key here without the "ha_" prefix, so it cannot be derived from the member's name.
    v("alerts", HaAlerts, kOmitEmpty);
    v("ha_status", HaStatus);
    v("ha_alert_type", HaAlertType);
    v("ha_restart_number", HaRestartNumber);
    v("ha_restart_time_interval", HaRestartTimeInterval);
  }
};

// One protected file. Deletion and modification are guarded by separate flags, and both start off,
// so naming a file alone requests no protection.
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

// One volume of a container, stored in the document's "disk" list. It pairs the location on the
// host with the mount point inside the container.
struct VolumeInfo {
  uint64_t ID = 0;
  std::string Name;
  std::string Desc;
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

// The switches of a container's security modes, all off by default. ProcListSwitch and
// KeyFileSwitch are held apart from the process and key file lists, so a filled list does not
// imply that its switch is on.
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

// The whole configuration document. The markers in Visit shape the stored text, so changing a key
// or a marker also changes how existing backup files are read.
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
  // The namespace is needed because the member is named like its type and hides it within the
  // struct.
  http_common::HaConfig HaConfig;
  std::vector<ContainerKeyFile> KeyFiles;
  std::vector<VolumeInfo> Disk;
  int64_t Level = 0;  // security level 1 to 5
  bool AccessControl = false;
  ContainerSecurityMode SecMode;

  template <class V>
  void Visit(V& v) {
    v("container_name", Name);
    v("image_name", ImageName);
    v("image_tag", ImageTag);
    v("registry_image", RegistryImage);
    v("node_id", NodeID);
    // An empty list is left out altogether. After reading back, a missing list and an empty one
    // therefore look the same: both give an empty vector.
    v("networks", Networks, kOmitEmpty);
    v("environments", Environments, kOmitEmpty);
    v("process_whitelist", ProcessWhitelist, kOmitEmpty);
    // Carries no omit marker, so the nested object is written even when all its numbers are 0.
    v("quota", Quota);
    // For a flag, empty means false. A document without this key stands for false, which the
    // member's default supplies.
    v("graphical_launch", GraphicalLaunch, kOmitEmpty);
    v("network_control", NetworkControl, kOmitEmpty);
    // This key and "network_process_whitelist" below hold different lists: this one has address,
    // port and protocol entries, the other has process paths. Existing backup files use this
    // spelling, so renaming it would lose their network whitelist on restore.
    v("container_network_process_whitelist", ContainerNetworkWhiteList);
    v("ipc", IPC, kOmitEmpty);
    v("share_directories", ShareDirectories, kOmitEmpty);
    v("network_process_whitelist", NetworkProcessWhitelist, kOmitEmpty);
    v("network_process_whitelist_status", NetworkProcessWhitelistStatus, kOmitEmpty);
    v("high_availability", HighAvailability, kOmitEmpty);
    v("ha_config", HaConfig);
    v("key_file", KeyFiles, kOmitEmpty);
    v("disk", Disk, kOmitEmpty);
    // Written even when 0, so an unset level shows up in the text as 0 instead of a missing key.
    v("level", Level);
    v("access_control", AccessControl, kOmitEmpty);
    v("sec_mode", SecMode);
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
  // Measurements start at 0, so a container whose figures were not filled in looks the same as an
  // idle one.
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
  // Kept apart from Status, which has a wider set of words, such as "installing" or "backuping".
  std::string ProcessStats;  // "running" or "stopped"

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("uuid", UUID);
    v("description", Description);
    // The list names the image "image", while the configuration document uses "image_name".
    // Likewise "envs" here is "environments" there, so the two forms cannot be exchanged.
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
    v("envs", Envs);
    v("ipc", IPC);
    v("softstop", Softstop);
    v("share_directories", ShareDirectories);
    v("access_control", AccessControl);
    // Left out when empty, unlike "envs" and "share_directories", so a reader of the list must
    // cope with this key being absent.
    v("networks", Networks, kOmitEmpty);
    v("process_stats", ProcessStats);
  }
};

}  // namespace http_common
