// Node records of the web API: the node list's item and a node's key file.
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

}  // namespace http_common
