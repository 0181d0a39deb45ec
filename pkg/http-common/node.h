// Node records of the web API: nodes, their key files, alerts and
// thresholds, IPC groups, and the alert messages that agents post.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/http-common/json_record.h"

namespace http_common {

// One node of the node list. The database fills id, name, ip, description,
// status, max_container and the thresholds; the node service the rest.
struct NodeItem {
  uint64_t ID = 0;
  std::string Name;
  std::string IP;
  std::string Description;
  bool Status = false;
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

// POST /nodes.
struct CreateNodeRequest {
  std::string Name;
  std::string Description;
  std::string IP;

  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("description", Description);
    v("ip", IP);
  }
};

// The answer of POST /nodes and GET /nodes/thrift/:name.
struct CreateNodeResponse {
  uint64_t ID = 0;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
  }
};
using GetNodeResponse = CreateNodeResponse;

// PUT /nodes/:id.
struct UpdateNodeRequest {
  std::string Name;
  std::string IP;
  std::string Description;

  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("ip", IP);
    v("description", Description);
  }
};

// PUT and GET /nodes/:id/maxcontainers.
struct UpdateNodeMaxCrisRequest {
  int64_t MaxContainer = 0;

  template <class V>
  void Visit(V& v) {
    v("max_container", MaxContainer);
  }
};
using UpdateNodeMaxCrisResp = UpdateNodeMaxCrisRequest;

// GET /nodes: the page and the pager; no nodes is "nodes": null.
struct NodeList {
  std::vector<NodeItem> Nodes;
  int Page = 0;
  int PageSize = 0;
  int64_t TotalRows = 0;

  template <class V>
  void Visit(V& v) {
    v("nodes", Nodes);
    v("page", Page);
    v("page_size", PageSize);
    v("total_rows", TotalRows);
  }
};

struct NodeKeyFileList {
  std::vector<NodeKeyFile> Files;

  template <class V>
  void Visit(V& v) {
    v("files", Files);
  }
};

// The id of a new key file.
struct SecurityIDResponse {
  uint64_t SecID = 0;

  template <class V>
  void Visit(V& v) {
    v("SecID", SecID);
  }
};

// The body of the agents' alert POSTs. Agents never send "container_id".
struct MessageQuery {
  std::string IP;
  std::string ContainerName;
  uint64_t ContainerID = 0;
  std::string ContainerIDStr;
  std::string Message;

  template <class V>
  void Visit(V& v) {
    v("ip", IP);
    v("container_name", ContainerName);
    v("container_id", ContainerID);
    v("container_id_str", ContainerIDStr);
    v("message", Message);
  }
};

// One alert of GET /nodes/:id/messages.
struct NodeAlertMessage {
  uint64_t ID = 0;
  std::string NodeName;
  std::string ResourceName;
  std::string AlertType;
  utils::TimePoint CreateTime{};
  utils::TimePoint LastTime{};
  std::string Message;
  bool Readed = false;

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("node_name", NodeName, kOmitEmpty);
    v("resource_name", ResourceName, kOmitEmpty);
    v("alert_type", AlertType, kOmitEmpty);
    v("create_time", CreateTime);
    v("last_time", LastTime);
    v("message", Message, kOmitEmpty);
    v("readed", Readed, kOmitEmpty);
  }
};

struct AlertMessageResponse {
  int64_t Count = 0;
  std::vector<NodeAlertMessage> Messages;

  template <class V>
  void Visit(V& v) {
    v("count", Count);
    v("messages", Messages);
  }
};

// POST /nodes/:id/messages/cond.
struct AlertListRequest {
  std::string NodeName;
  int64_t ReadType = 0;    // 1 read, 2 unread
  int64_t EntityType = 0;  // 1 node alerts, 2 container alerts
  int64_t AlarmType = 0;
  std::string ContainerName;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int64_t Nums = 0;  // page size
  int64_t Page = 0;
  bool Asc = false;

  template <class V>
  void Visit(V& v) {
    v("node_name", NodeName);
    v("read_type", ReadType);
    v("entity_type", EntityType);
    v("alarm_type", AlarmType);
    v("container_name", ContainerName);
    v("start_time", StartTime);
    v("end_time", EndTime);
    v("nums", Nums);
    v("page", Page);
    v("asc", Asc);
  }
};

// A node alert of the conditional list.
struct HomeAlertMessage {
  uint64_t ID = 0;
  int64_t Status = 0;  // 1 unread, 0 read
  std::string Message;
  int64_t AlermType = 0;
  utils::TimePoint CTime{};
  utils::TimePoint UTime{};

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("status", Status);
    v("message", Message, kOmitEmpty);
    v("alerm_type", AlermType, kOmitEmpty);
    v("c_time", CTime);
    v("u_time", UTime);
  }
};

// A container alert of the conditional list.
struct ContainerAlertMessage {
  HomeAlertMessage Alert;
  std::string CName;

  template <class V>
  void Visit(V& v) {
    Alert.Visit(v);
    v("c_name", CName);
  }
};

struct AlertsMessageResponse {
  int64_t Status = 0;
  std::string Message;
  int64_t Total = 0;
  int64_t Nums = 0;
  int64_t Pages = 0;
  int64_t Page = 0;
  std::vector<HomeAlertMessage> HAlarms;
  std::vector<ContainerAlertMessage> CAlarms;

  template <class V>
  void Visit(V& v) {
    v("status", Status);
    v("message", Message);
    v("total", Total);
    v("nums", Nums);
    v("pages", Pages);
    v("page", Page);
    v("h_alarms", HAlarms);
    v("c_alarms", CAlarms);
  }
};

// PUT /nodes/:id/message/readed.
struct NodeAlertReaded {
  std::vector<uint64_t> Ids;

  template <class V>
  void Visit(V& v) {
    v("ids", Ids);
  }
};

// One node of GET /nodes/messages/count.
struct AlertCount {
  uint64_t NodeID = 0;
  int64_t Count = 0;           // alerts of type "node"
  int64_t ContainerCount = 0;  // alerts of type "container"

  template <class V>
  void Visit(V& v) {
    v("node_id", NodeID);
    v("count", Count);
    v("container_count", ContainerCount);
  }
};

// GET and PUT /nodes/:id/threshold.
struct NodeAlertThreshold {
  std::string NodeName;
  double CPUThreshold = 0;
  int64_t CPUTotal = 0;
  double MemoryThreshold = 0;
  int64_t MemoryTotal = 0;
  double DiskThreshold = 0;
  int64_t DiskTotal = 0;

  template <class V>
  void Visit(V& v) {
    v("node_name", NodeName);
    v("cpu_threshold", CPUThreshold);
    v("cpu_total", CPUTotal);
    v("memory_threshold", MemoryThreshold);
    v("memory_total", MemoryTotal);
    v("disk_threshold", DiskThreshold);
    v("disk_total", DiskTotal);
  }
};

// POST /nodes/:id/ipcs.
struct CreateIpcRequest {
  uint64_t NodeID = 0;
  std::string IpcName;

  template <class V>
  void Visit(V& v) {
    v("node_id", NodeID);
    v("ipc_name", IpcName);
  }
};

// One IPC group; "containers" is null when no container uses it.
struct IpcItem {
  uint64_t ID = 0;
  std::string Name;
  std::vector<std::string> Containers;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("containers", Containers);
  }
};

// {"items": [...]}, an empty list when the node has no group.
struct ListIpcResponse {
  std::vector<IpcItem> Items;

  template <class V>
  void Visit(V& v) {
    v("items", Items, kEmptyList);
  }
};

}  // namespace http_common
