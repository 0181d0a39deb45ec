// Template records of the web API: the requests and replies of the template
// routes, the child items, and the export document FullTemplate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/http-common/container.h"
#include "pkg/http-common/json_record.h"

namespace http_common {

// A protected key file of a template.
struct KeyFileItem {
  uint64_t ID = 0;
  uint64_t TemplateID = 0;
  std::string AbsolutePath;
  bool DeleteProtection = false;
  bool ModifyProtection = false;

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("template_id", TemplateID, kOmitEmpty);
    v("absolute_path", AbsolutePath);
    v("delete_protection", DeleteProtection);
    v("modify_protection", ModifyProtection);
  }
};

// A whitelisted process of a template.
struct ProcessItem {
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

// A network whitelist rule of a template, its protocols as a list.
struct NetworkWhiteListItem {
  uint64_t ID = 0;
  std::string CIDR;
  int64_t Port = 0;
  std::vector<std::string> Protocol;

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("cidr", CIDR);
    v("port", Port);
    v("protocol", Protocol);
  }
};

// ---- The template and its document ------------------------------------------

struct TemplateMeta {
  uint64_t ID = 0;
  std::string Name;
  std::string Description;

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("name", Name, kOmitEmpty);
    v("description", Description, kOmitEmpty);
  }
};

struct TemplateOther {
  int64_t Memory = 0;    // the memory limit
  int64_t RootDisk = 0;  // GB
  int64_t DiskCount = 0;
  int64_t NetworkCount = 0;
  std::string IPC;
  bool GraphicalLaunch = false;
  bool NetworkProcessMode = false;
  bool ProcessMode = false;
  bool KeyFile = false;
  bool HighAvailability = false;
  std::string HaAlertType;
  int64_t HaRestartNumber = 0;
  int64_t HaRestartTimeInterval = 0;
  int64_t Level = 0;
  bool AccessControl = false;
  int64_t Softstop = 0;
  bool Debug = false;

  template <class V>
  void Visit(V& v) {
    v("memory", Memory);
    v("root_disk", RootDisk);
    v("disk_count", DiskCount);
    v("network_count", NetworkCount);
    v("ipc", IPC);
    v("graphical_launch", GraphicalLaunch);
    v("network_process_mode", NetworkProcessMode);
    v("process_mode", ProcessMode);
    v("key_file", KeyFile);
    v("high_availability", HighAvailability);
    v("ha_alert_type", HaAlertType);
    v("ha_restart_number", HaRestartNumber);
    v("ha_restart_time_interval", HaRestartTimeInterval);
    v("level", Level);
    v("access_control", AccessControl);
    v("softstop", Softstop);
    v("debug", Debug);
  }
};

// One template of the template list.
struct TemplateItem : TemplateMeta, TemplateOther {
  int64_t Cpus = 0;

  template <class V>
  void Visit(V& v) {
    TemplateMeta::Visit(v);
    v("cpus", Cpus);
    TemplateOther::Visit(v);
  }
};

// The document a template travels in: the template's settings and quota and
// its eight lists. Lists are written as [] when empty, except the network
// whitelist, which is null then.
struct FullTemplate : TemplateMeta, TemplateOther, ContainerQuota {
  std::vector<Env> Envs;
  std::vector<ShareDirectoryItem> ShareDirectories;
  std::vector<NetworkItem> Networks;
  std::vector<KeyFileItem> KeyFiles;
  std::vector<ProcessItem> Procs;
  std::vector<NetworkWhiteListItem> NetworkWhitelist;
  std::vector<ContainerNetworkProcessWhitelist> NetworkProcesses;
  std::vector<TemplateVolumeItem> Volumes;
  // Documents of earlier servers wrote the description with its non-ASCII
  // characters, quotes and control characters as backslash escapes and lack
  // this key; ours write it as it is and say so here.
  bool PlainDescription = false;

  template <class V>
  void Visit(V& v) {
    TemplateMeta::Visit(v);
    TemplateOther::Visit(v);
    ContainerQuota::Visit(v);
    v("envs", Envs, kEmptyList);
    v("share_directories", ShareDirectories, kEmptyList);
    v("networks", Networks, kEmptyList);
    v("keyfiles", KeyFiles, kEmptyList);
    v("procs", Procs, kEmptyList);
    v("network_whitelist", NetworkWhitelist);
    v("network_processes", NetworkProcesses, kEmptyList);
    v("volumes", Volumes, kEmptyList);
    v("plain_description", PlainDescription);
  }
};

// ---- Requests -----------------------------------------------------------------

struct CreateTemplateRequest {
  std::string Name;
  std::string Description;

  template <class V>
  void Visit(V& v) {
    v("name", Name, "required");
    v("description", Description);
  }
};

struct UpdateTemplateDescRequest {
  std::string Description;

  template <class V>
  void Visit(V& v) {
    v("description", Description);
  }
};

struct UpdateTemplateSoftStopRequest {
  int64_t Timeout = 0;  // seconds

  template <class V>
  void Visit(V& v) {
    v("timeout", Timeout);
  }
};

struct UpdateTemplateLevelRequest {
  int64_t Level = 0;

  template <class V>
  void Visit(V& v) {
    v("level", Level);
  }
};

struct UpdateTemplateQuotaRequest : ContainerQuota {};

// A switch of a template; also the getters' answer.
struct TemplateSwitchRequest {
  bool Enable = false;

  template <class V>
  void Visit(V& v) {
    v("enable", Enable);
  }
};
using TemplateSwitchResponse = TemplateSwitchRequest;

struct UpdateTemplateIPCRequest {
  bool Enable = false;
  std::string IPCName;

  template <class V>
  void Visit(V& v) {
    v("enable", Enable);
    v("ipc_name", IPCName);
  }
};

struct UpdateTemplateHaRequest : HaConfig {};

struct CreateOrUpdateEnvRequest : Env {
  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("key", Key, "required");
    v("value", Value, "required");
  }
};

struct CreateOrUpdateShareDirectoryRequest : ShareDirectoryItem {
  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("source", Source, "required");
    v("target", Target, "required");
    v("readonly", Readonly);
  }
};

struct CreateOrUpdateNetworkRequest : NetworkItem {
  template <class V>
  void Visit(V& v) {
    v("name", Name, "required");
    v("ip", IP, "required");
    v("netmask", Netmask, "required");
    v("gateway", Gateway);
    v("mac", Mac);
    v("platform_network", PlatformNetwork, "required");
  }
};

struct CreateOrUpdateKeyFileRequest {
  std::string AbsolutePath;
  bool DeleteProtection = false;
  bool ModifyProtection = false;

  template <class V>
  void Visit(V& v) {
    v("absolute_path", AbsolutePath);
    v("delete_protection", DeleteProtection);
    v("modify_protection", ModifyProtection);
  }
};

struct CreateOrUpdateProcessRequest {
  uint64_t TemplateID = 0;  // not used: the path names the template
  std::string AbsolutePath;

  template <class V>
  void Visit(V& v) {
    v("template_id", TemplateID);
    v("absolute_path", AbsolutePath);
  }
};

// A network whitelist rule as the routes take it.
struct ContainerNetworkWhiteList {
  std::string CIDR;
  int64_t Port = 0;
  std::vector<std::string> Protocol;

  template <class V>
  void Visit(V& v) {
    v("cidr", CIDR, "required");
    v("port", Port, "min=0,max=65535");
    v("protocol", Protocol, "required");
  }
};

struct ContainerOrUpdateNetworkProcessWhiteListRequest {
  std::string ProcessPath;

  template <class V>
  void Visit(V& v) {
    v("process_path", ProcessPath, "required");
  }
};

struct CreateOrUpdateVolumeRequest {
  std::string VolumeName;
  std::string Desc;
  int64_t Size = 0;  // GB
  std::string Endpoint;

  template <class V>
  void Visit(V& v) {
    v("volume_name", VolumeName, "required");
    v("desc", Desc);
    v("size", Size, "required");
    v("endpoint", Endpoint, "required");
  }
};

struct ImportTemplateRequest {
  std::string Name;      // required, but the document's name is the one taken
  std::string Template;  // the document's text

  template <class V>
  void Visit(V& v) {
    v("name", Name, "required");
    v("template", Template);
  }
};

// ---- Replies ------------------------------------------------------------------

struct CreateResponse {
  uint64_t ID = 0;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
  }
};

struct ListTemplateResponse {
  int64_t Total = 0;
  std::vector<TemplateItem> Templates;

  template <class V>
  void Visit(V& v) {
    v("total", Total);
    v("templates", Templates, kEmptyList);
  }
};

using GetTemplateQuotaResponse = ContainerQuota;
using GetTemplateHaResponse = HaConfig;

struct GetEnvListResponse {
  std::vector<Env> Envs;

  template <class V>
  void Visit(V& v) {
    v("envs", Envs, kEmptyList);
  }
};

struct GetShareDirectoryListResponse {
  std::vector<ShareDirectoryItem> ShareDirectories;

  template <class V>
  void Visit(V& v) {
    v("share_directories", ShareDirectories, kEmptyList);
  }
};

struct GetNetworkListResponse {
  std::vector<NetworkItem> Networks;

  template <class V>
  void Visit(V& v) {
    v("networks", Networks, kEmptyList);
  }
};

struct GetKeyFileListResponse {
  std::vector<KeyFileItem> KeyFiles;

  template <class V>
  void Visit(V& v) {
    v("key_files", KeyFiles, kEmptyList);
  }
};

struct GetProcessListResponse {
  std::vector<ProcessItem> Processes;

  template <class V>
  void Visit(V& v) {
    v("processes", Processes, kEmptyList);
  }
};

// null, not [], for a template without rules.
struct GetNetworkWhiteListResponse {
  std::vector<NetworkWhiteListItem> Whitelists;

  template <class V>
  void Visit(V& v) {
    v("whitelists", Whitelists);
  }
};

struct ListNetworkProcessWhiteListResponse {
  std::vector<ContainerNetworkProcessWhitelist> Whitelists;

  template <class V>
  void Visit(V& v) {
    v("whitelists", Whitelists, kEmptyList);
  }
};

struct ListVolumeResponse {
  std::vector<TemplateVolumeItem> Volumes;

  template <class V>
  void Visit(V& v) {
    v("volumes", Volumes, kEmptyList);
  }
};

// An IPC group of a node.
struct IPC {
  uint64_t ID = 0;
  std::string Name;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
  }
};

// A node and its IPC groups.
struct NodeIPCItem {
  uint64_t NodeID = 0;
  std::vector<IPC> IPCs;

  template <class V>
  void Visit(V& v) {
    v("node_id", NodeID);
    v("ipcs", IPCs, kEmptyList);
  }
};

struct ListAllIpcResponse {
  std::vector<NodeIPCItem> All;

  template <class V>
  void Visit(V& v) {
    v("all", All, kEmptyList);
  }
};

}  // namespace http_common
