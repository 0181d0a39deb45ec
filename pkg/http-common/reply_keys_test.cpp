// The reply records' keys, in the order the web API and the stored
// documents write them. Callers and other servers read these texts, some
// by position, so a member added, moved or renamed shows up here. Every
// member is filled first, so that keys left out when empty are written too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/http-common/audit.h"
#include "pkg/http-common/backup.h"
#include "pkg/http-common/container.h"
#include "pkg/http-common/container_settings.h"
#include "pkg/http-common/container_template.h"
#include "pkg/http-common/fill.h"
#include "pkg/http-common/image.h"
#include "pkg/http-common/metrics.h"
#include "pkg/http-common/network.h"
#include "pkg/http-common/node.h"
#include "pkg/http-common/template.h"
#include "pkg/http-common/user.h"
#include "pkg/http-common/version.h"
#include "pkg/http-common/volume.h"

namespace http_common {
namespace {

// Gives the top-level keys that T writes, in writing order, by filling a fresh record, turning it
// into JSON and walking the resulting object. Names inside nested records are not collected:
// NodeList yields "nodes", "page", "page_size" and "total_rows", and nothing of NodeItem, which is
// why NodeItem has a row of its own. T must be default-constructible and must serialise to a JSON
// object.
template <class T>
std::vector<std::string> Keys() {
  // The braces value-initialise the record, so a plain number or flag that has no initialiser of
  // its own starts at zero instead of holding an indeterminate value.
  T rec{};
  // Has to run before ToJSON, because members tagged kOmitEmpty drop out while they are empty. An
  // unfilled NodeAlertMessage would write just "create_time" and "last_time", and its other six
  // keys would look as if they had been removed.
  FillEveryMember(rec);
  std::vector<std::string> keys;
  // The order check rests on ToJSON returning an object that keeps insertion order. The default
  // nlohmann::json sorts its keys, so TemplateMeta would come back as description, id, name, and
  // moving a member in a Visit would go unnoticed.
  auto j = ToJSON(rec);
  // An explicit iterator is used because key() belongs to the iterator; a plain range-for over the
  // object would yield the values without their names. key() is valid for objects alone and throws
  // on an array, so a record that serialised to a bare list could not be checked this way.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// One row of the table. The members are set by position, and got and want have the same type, so
// swapping them would still compile and pass but would mislabel the two sides when a row fails.
struct Case {
  // Typed by hand and not tied to the type given to Keys, so it must be kept in step when a row is
  // copied. It has no part in the comparison and serves as the label of a failure.
  const char* record;
  // Computed while the table is being built, so the Keys calls of all rows run before the first
  // comparison. An exception from one record therefore ends the test without a result for any row.
  std::vector<std::string> got;
  // Compared as a whole vector, so length, spelling and position all count. For IDText, {"id"}
  // matches, while {"ID"} or {"id", "name"} would not.
  std::vector<std::string> want;
};

// Checks names and order, not values or JSON types: IDText writes a text id and CreateNodeResponse
// a numeric one, yet both rows expect {"id"}. The table is kept by hand, so a record is covered
// once it has a row. If a row fails after an intended change, its list has to change together with
// the clients that read the reply.
TEST(ReplyKeysTest, EveryReplyRecordWritesItsKeysInItsOwnOrder) {
  // Leading keys of the two joined template rows, TemplateItem and FullTemplate. The TemplateMeta
  // row spells out the same three names itself, so a change to them touches both places.
  const std::vector<std::string> meta = {"id", "name", "description"};
  // Leaves out "cpus" on purpose of the joins below: TemplateItem has it between meta and this
  // list, as its 4th key, while FullTemplate gets it from quota, as its 23rd (3 from meta, 17 from
  // here, then third in quota). Adding "cpus" here would break both rows. The TemplateOther row
  // repeats these 17 names literally.
  const std::vector<std::string> other = {"memory",
                                          "root_disk",
                                          "disk_count",
                                          "network_count",
                                          "ipc",
                                          "graphical_launch",
                                          "network_process_mode",
                                          "process_mode",
                                          "key_file",
                                          "high_availability",
                                          "ha_alert_type",
                                          "ha_restart_number",
                                          "ha_restart_time_interval",
                                          "level",
                                          "access_control",
                                          "softstop",
                                          "debug"};
  // Shared by GetQuotaResponse, which is exactly this list, and by FullTemplate, which has the
  // same 11 keys flat in its middle and not under a "quota" key. The ContainerQuota row spells
  // them out again, so a new quota key may need adding there as well.
  const std::vector<std::string> quota = {"cpu_priority",       "disk_priority",    "cpus",
                                          "memory_reservation", "memory_limit",     "download_bandwidth",
                                          "upload_bandwidth",   "device_read_bps",  "device_write_bps",
                                          "device_read_iops",   "device_write_iops"};
  // The whole of AuditLog, and the tail of AuditLogItem, which puts "id" and "created_at" in
  // front: 2 + 11 gives 13 keys.
  const std::vector<std::string> audit_log = {"event_type",  "event_desc",    "operation_type", "object_type",
                                              "object_name", "object_id",     "user_name",      "user_id",
                                              "result",      "result_detail", "node_id"};
  // ContainerAlertMessage runs the Visit of its HomeAlertMessage first and then adds "c_name". The
  // alert's keys therefore lie flat beside it, 6 + 1 = 7, with no nested alert object. A key added
  // to HomeAlertMessage changes this list and the literal HomeAlertMessage row too.
  const std::vector<std::string> home_alert = {"id", "status", "message", "alerm_type", "c_time", "u_time"};
  // Strings key lists together in the order given, for records that write another record's keys
  // inline. Nothing is sorted or merged: a name present in two parts would appear twice in the
  // result, and since a JSON object yields a key once, such a row could not match. The parts are
  // copied into the argument list, so the shared lists above stay unchanged.
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    // Inserting at the end keeps both the order of the parts and the order within each one. For
    // TemplateItem, out grows from 3 names to 4 and then to 21. An empty part adds nothing.
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  // Rows stand for types, so a row also covers the aliases of its type: IDText stands for
  // CreateNodeNetworkWhiteListResponse and the other id replies, and CreateNodeResponse for
  // GetNodeResponse. Most rows spell their keys out, which keeps them independent of the shared
  // lists; the joined ones near the end are longer, with FullTemplate reaching 3 + 17 + 11 + 9 =
  // 40 keys. The array takes its size from the rows, so adding one needs no other edit.
  const Case cases[] = {
      {"AdvancedBackupOptions", Keys<AdvancedBackupOptions>(), {"volume", "image", "shared_directory"}},
      {"AlertCount", Keys<AlertCount>(), {"node_id", "count", "container_count"}},
      {"AlertMessageResponse", Keys<AlertMessageResponse>(), {"count", "messages"}},
      {"AlertsMessageResponse",
       Keys<AlertsMessageResponse>(),
       {"status", "message", "total", "nums", "pages", "page", "h_alarms", "c_alarms"}},
      {"AllPlatformNetworksResponse", Keys<AllPlatformNetworksResponse>(), {"platform_networks"}},
      {"ApproveImageItem", Keys<ApproveImageItem>(), {"id", "name", "description", "version", "status", "reason"}},
      {"BackupContainer",
       Keys<BackupContainer>(),
       {"backup_name", "container_name", "image_name", "version", "backup_path", "backup_time",
        "container_backup_options", "advanced_backup_options"}},
      {"ContainerBackupConf",
       Keys<ContainerBackupConf>(),
       {"container_name",
        "image_name",
        "image_tag",
        "registry_image",
        "node_id",
        "networks",
        "environments",
        "process_whitelist",
        "quota",
        "graphical_launch",
        "network_control",
        "container_network_process_whitelist",
        "ipc",
        "share_directories",
        "network_process_whitelist",
        "network_process_whitelist_status",
        "high_availability",
        "ha_config",
        "key_file",
        "disk",
        "level",
        "access_control",
        "sec_mode"}},
      {"ContainerBackupOptions",
       Keys<ContainerBackupOptions>(),
       {"network", "environment", "process_whitelist", "quota", "graphical_launch", "network_control", "ipc",
        "shared_directory", "network_process_whitelist", "high_availability", "key_file", "disk", "level"}},
      {"ContainerItem",
       Keys<ContainerItem>(),
       {"id",
        "name",
        "uuid",
        "description",
        "image",
        "image_tag",
        "status",
        "cpus",
        "cpu_usage",
        "memory_usage",
        "memory_total",
        "disk_size",
        "disk_usage",
        "disk_read_iops",
        "disk_write_iops",
        "network_bandwidth_upload",
        "network_bandwidth_download",
        "is_high_availability",
        "unread_alerts",
        "level",
        "graphical_launch",
        "envs",
        "ipc",
        "softstop",
        "share_directories",
        "access_control",
        "networks",
        "process_stats"}},
      {"ContainerKeyFile",
       Keys<ContainerKeyFile>(),
       {"id", "node_id", "container_id", "name", "absolute_path", "delete_protection", "modify_protection"}},
      {"ContainerKeyFileList", Keys<ContainerKeyFileList>(), {"files"}},
      {"ContainerNetwork",
       Keys<ContainerNetwork>(),
       {"container_name", "name", "platform_network_name", "ip_address", "netmask", "gateway", "mac_address",
        "status"}},
      {"ContainerNetworkProcessWhitelist", Keys<ContainerNetworkProcessWhitelist>(), {"id", "process_path"}},
      {"ContainerNetworkProcessWhitelistListResponse",
       Keys<ContainerNetworkProcessWhitelistListResponse>(),
       {"whitelist"}},
      {"ContainerNetworkWhiteList", Keys<ContainerNetworkWhiteList>(), {"cidr", "port", "protocol"}},
      {"ContainerNetworkWhiteListItem", Keys<ContainerNetworkWhiteListItem>(), {"id", "cidr", "port", "protocol"}},
      {"ContainerNetworkWhiteListItems", Keys<ContainerNetworkWhiteListItems>(), {"items"}},
      {"ContainerProc", Keys<ContainerProc>(), {"id", "node_id", "name", "container_id", "absolute_path"}},
      {"ContainerProcList", Keys<ContainerProcList>(), {"procs"}},
      {"ContainerQuota",
       Keys<ContainerQuota>(),
       {"cpu_priority", "disk_priority", "cpus", "memory_reservation", "memory_limit", "download_bandwidth",
        "upload_bandwidth", "device_read_bps", "device_write_bps", "device_read_iops", "device_write_iops"}},
      {"ContainerSecurityMode",
       Keys<ContainerSecurityMode>(),
       {"id", "node_id", "container_id", "name", "debug_mode_switch", "proc_list_switch", "key_file_switch"}},
      {"CreateContainerNetworkResponse", Keys<CreateContainerNetworkResponse>(), {"create_container_network", "id"}},
      {"CreateNodeResponse", Keys<CreateNodeResponse>(), {"id"}},
      {"CreateResponse", Keys<CreateResponse>(), {"id"}},
      {"Env", Keys<Env>(), {"id", "key", "value"}},
      {"ExternalNetwork", Keys<ExternalNetwork>(), {"name", "mac_address", "status"}},
      {"GetCaptchaResponse",
       Keys<GetCaptchaResponse>(),
       {"key", "image_base64", "tile_base64", "tile_width", "tile_height", "tile_x", "tile_y"}},
      {"GetEnvListResponse", Keys<GetEnvListResponse>(), {"envs"}},
      {"GetKeyFileListResponse", Keys<GetKeyFileListResponse>(), {"key_files"}},
      {"GetNetworkListResponse", Keys<GetNetworkListResponse>(), {"networks"}},
      {"GetNetworkWhiteListResponse", Keys<GetNetworkWhiteListResponse>(), {"whitelists"}},
      {"GetNetworkWhitelistEnabledResponse", Keys<GetNetworkWhitelistEnabledResponse>(), {"enabled"}},
      {"GetProcessListResponse", Keys<GetProcessListResponse>(), {"processes"}},
      {"GetShareDirectoryListResponse", Keys<GetShareDirectoryListResponse>(), {"share_directories"}},
      {"HaConfig",
       Keys<HaConfig>(),
       {"alerts", "ha_status", "ha_alert_type", "ha_restart_number", "ha_restart_time_interval"}},
      {"HomeAlertMessage", Keys<HomeAlertMessage>(), {"id", "status", "message", "alerm_type", "c_time", "u_time"}},
      {"IDText", Keys<IDText>(), {"id"}},
      {"IPC", Keys<IPC>(), {"id", "name"}},
      {"ImageItem",
       Keys<ImageItem>(),
       {"id", "name", "description", "version", "registry_url", "artifact_digest", "status", "reason", "approve_status",
        "approve_reason"}},
      {"IpcItem", Keys<IpcItem>(), {"id", "name", "containers"}},
      {"KeyFileItem",
       Keys<KeyFileItem>(),
       {"id", "template_id", "absolute_path", "delete_protection", "modify_protection"}},
      {"ListAllIpcResponse", Keys<ListAllIpcResponse>(), {"all"}},
      {"ListBackupContainerResponse", Keys<ListBackupContainerResponse>(), {"list"}},
      {"ListNetworkProcessWhiteListResponse", Keys<ListNetworkProcessWhiteListResponse>(), {"whitelists"}},
      {"ListTemplateResponse", Keys<ListTemplateResponse>(), {"total", "templates"}},
      {"ListVolumeResponse", Keys<ListVolumeResponse>(), {"volumes"}},
      {"LoginResponse",
       Keys<LoginResponse>(),
       {"id", "token", "role", "refresh_token", "expire_time", "passwd_timeout"}},
      {"MessageQuery", Keys<MessageQuery>(), {"ip", "container_name", "container_id", "container_id_str", "message"}},
      {"NetworkItem", Keys<NetworkItem>(), {"id", "name", "ip", "netmask", "gateway", "mac", "platform_network"}},
      {"NetworkList", Keys<NetworkList>(), {"networks"}},
      {"NetworkProcessWhitelist", Keys<NetworkProcessWhitelist>(), {"id", "path"}},
      {"NetworkWhiteListItem", Keys<NetworkWhiteListItem>(), {"id", "cidr", "port", "protocol"}},
      {"NodeAlertMessage",
       Keys<NodeAlertMessage>(),
       {"id", "node_name", "resource_name", "alert_type", "create_time", "last_time", "message", "readed"}},
      {"NodeAlertThreshold",
       Keys<NodeAlertThreshold>(),
       {"node_name", "cpu_threshold", "cpu_total", "memory_threshold", "memory_total", "disk_threshold", "disk_total"}},
      {"NodeIPCItem", Keys<NodeIPCItem>(), {"node_id", "ipcs"}},
      {"NodeItem",
       Keys<NodeItem>(),
       {"id",
        "name",
        "ip",
        "description",
        "status",
        "cpu_usage",
        "cpu_cores",
        "memory_usage",
        "memory_total",
        "max_container",
        "running_container",
        "all_container",
        "filesystem_size",
        "filesystem_usage",
        "disk_read_iops",
        "disk_write_iops",
        "network_sent",
        "network_recv",
        "node_alert",
        "container_alert",
        "cpu_threshold",
        "memory_threshold",
        "disk_threshold"}},
      {"NodeKeyFile", Keys<NodeKeyFile>(), {"id", "absolute_path", "locked", "delete_protection", "modify_protection"}},
      {"NodeKeyFileList", Keys<NodeKeyFileList>(), {"files"}},
      {"NodeList", Keys<NodeList>(), {"nodes", "page", "page_size", "total_rows"}},
      {"NodeNetworkWhiteList", Keys<NodeNetworkWhiteList>(), {"cidr", "port", "protocol"}},
      {"NodeNetworkWhiteListItems", Keys<NodeNetworkWhiteListItems>(), {"node_network_white_list_items"}},
      {"NodeNetworks", Keys<NodeNetworks>(), {"external_networks", "platform_networks", "container_networks"}},
      {"NodePlatformNetworks", Keys<NodePlatformNetworks>(), {"NodeName", "node_id", "bridges"}},
      {"PlatformNetwork",
       Keys<PlatformNetwork>(),
       {"name", "ip_address", "netmask", "gateway", "mac_address", "status"}},
      {"ProcessItem", Keys<ProcessItem>(), {"id", "template_id", "absolute_path"}},
      {"RefreshTokenResponse", Keys<RefreshTokenResponse>(), {"token", "expire_time"}},
      {"SecurityIDResponse", Keys<SecurityIDResponse>(), {"SecID"}},
      {"ShareDirectoryItem", Keys<ShareDirectoryItem>(), {"id", "source", "target", "readonly"}},
      {"TemplateMeta", Keys<TemplateMeta>(), {"id", "name", "description"}},
      {"TemplateOther",
       Keys<TemplateOther>(),
       {"memory", "root_disk", "disk_count", "network_count", "ipc", "graphical_launch", "network_process_mode",
        "process_mode", "key_file", "high_availability", "ha_alert_type", "ha_restart_number",
        "ha_restart_time_interval", "level", "access_control", "softstop", "debug"}},
      {"TemplateVolumeItem", Keys<TemplateVolumeItem>(), {"id", "name", "desc", "size", "endpoint"}},
      {"UserItem", Keys<UserItem>(), {"id", "name", "desc", "role", "created_time", "login_time", "status"}},
      {"Version", Keys<Version>(), {"platform_version", "container_runtime_version"}},
      {"VolumeAuditLogs", Keys<VolumeAuditLogs>(), {"auditLogs"}},
      {"VolumeInfo", Keys<VolumeInfo>(), {"id", "name", "desc", "size", "host_path", "endpoint", "status"}},
      {"VolumeItem", Keys<VolumeItem>(), {"id", "name", "desc", "size", "used", "endpoint", "status"}},
      {"VolumeList", Keys<VolumeList>(), {"volumes"}},
      {"AuditLog", Keys<AuditLog>(), audit_log},
      {"AuditLogItem", Keys<AuditLogItem>(), join({{"id", "created_at"}, audit_log})},
      {"ContainerAlertMessage", Keys<ContainerAlertMessage>(), join({home_alert, {"c_name"}})},
      {"GetQuotaResponse", Keys<GetQuotaResponse>(), quota},
      {"TemplateItem", Keys<TemplateItem>(), join({meta, {"cpus"}, other})},
      // "plain_description" is this server's own addition: documents of
      // earlier servers lack it and escaped the description.
      {"FullTemplate", Keys<FullTemplate>(),
       join({meta,
             other,
             quota,
             {"envs", "share_directories", "networks", "keyfiles", "procs", "network_whitelist", "network_processes",
              "volumes", "plain_description"}})},
      {"ListIpcResponse", Keys<ListIpcResponse>(), {"items"}},
      {"GetUserListResponse", Keys<GetUserListResponse>(), {"items", "page", "page_size", "total_rows"}},
      {"GetAuditLogListResponses", Keys<GetAuditLogListResponses>(), {"items", "page", "page_size", "total_rows"}},
      {"VySysStats", Keys<VySysStats>(), {"d",  "du", "dp", "dr",  "dw",  "ior",  "iow",    "drm",  "dwm", "m",
                                          "mu", "mp", "mb", "mz",  "c",   "cpuu", "ctotal", "cpum", "s",   "su",
                                          "dv", "ns", "nr", "nsm", "nrm", "t",    "b",      "time"}},
      {"ContainerStat",
       Keys<ContainerStat>(),
       {"id", "uuid", "id_sort", "n", "c", "mu", "mtot", "mp", "ns", "nr", "du", "dt", "dr", "dw", "ior", "iow",
        "time"}},
      {"DockerVolume", Keys<DockerVolume>(), {"path", "dt", "du"}},
      {"QueryRange", Keys<QueryRange>(), {"start", "end", "stats", "container_stats"}},
      {"DockerVolumes", Keys<DockerVolumes>(), {"volumes"}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every differing record,
  // where ASSERT_EQ would stop at the first. The record name is added because the loop has a
  // single source line for all rows, and lists such as {"id"} or {"networks"} occur in several of
  // them.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.record;
}

}  // namespace
}  // namespace http_common
