// The companion tables of a container: security-mode switches, protected
// key files, process whitelist, network-process whitelist switch and items,
// network interfaces, network whitelist rules, volumes and high-availability
// settings. Rows name their container by node and name, by the Docker id of
// its latest run, or by its UUID text, as each table says.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/http-common/container.h"
#include "pkg/http-common/queries.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/row.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

// Column name to value, for the updates that write every listed column.
using ColumnValues = std::vector<std::pair<std::string, db::Value>>;

// Table container_security_modes: one row per container.
struct ContainerSecurityMode : db::Model, RowMethods<ContainerSecurityMode> {
  std::string ContainerID;  // Docker id
  uint64_t NodeID = 0;
  std::string Name;  // container name
  bool DebugModeSwitch = false;
  bool ProcListSwitch = false;
  bool KeyFileSwitch = false;

  static inline const std::vector<std::string> kFreedKeys = {"name"};
  static const db::Table<ContainerSecurityMode>& Schema();

  Status GetByNodeIDAndContainerID(db::Executor& ex);
  Status GetByNodeIDAndName(db::Executor& ex);
};

// Table container_files: protected key files of containers.
struct ContainerFile : db::Model, RowMethods<ContainerFile> {
  std::string ContainerID;  // Docker id
  uint64_t NodeID = 0;
  std::string Name;          // container name
  std::string AbsolutePath;  // inside the container
  bool DeleteProtection = false;
  bool ModifyProtection = false;

  static inline const std::vector<std::string> kFreedKeys = {"absolute_path"};
  static const db::Table<ContainerFile>& Schema();

  Expected<std::vector<http_common::ContainerKeyFile>> ListByNodeIDAndContainerID(db::Executor& ex) const;
  Expected<std::vector<http_common::ContainerKeyFile>> ListByNodeIDAndName(db::Executor& ex) const;
  // Frees the path of every file of the container; every row is tried and
  // the first failure returned.
  Status DeleteByNodeIDAndName(db::Executor& ex) const;
};

// Table container_procs: the process whitelist of containers.
struct ContainerProc : db::Model, RowMethods<ContainerProc> {
  std::string ContainerID;  // Docker id
  uint64_t NodeID = 0;
  std::string Name;          // container name
  std::string AbsolutePath;  // allowed program inside the container

  static inline const std::vector<std::string> kFreedKeys = {"absolute_path"};
  static const db::Table<ContainerProc>& Schema();

  Expected<std::vector<http_common::ContainerProc>> ListByNodeIDAndContainerID(db::Executor& ex) const;
  Expected<std::vector<http_common::ContainerProc>> ListByNodeIDAndName(db::Executor& ex) const;
  // Frees the container name of every row of the container; every row is
  // tried and the first failure returned.
  Status DeleteByNodeIDAndName(db::Executor& ex) const;
};

// Table container_network_process_whitelist_configs: the switch of a
// container's network-process whitelist. A soft-deleted row keeps its key
// until the next CreateOrUpdate removes it.
struct ContainerNetworkProcessWhitelistConfig : db::Model {
  uint64_t NodeID = 0;
  std::string ContainerName;
  std::string ContainerID;  // Docker id
  bool Enabled = false;

  static const db::Table<ContainerNetworkProcessWhitelistConfig>& Schema();

  // In one transaction (the caller's, on a transaction): removes the
  // container's soft-deleted switch rows for good, then inserts the record
  // or, when the container has a live row, updates its container_id,
  // enabled and updated_at.
  Status CreateOrUpdate(db::Executor& ex);
  Status GetByNodeAndContainerName(db::Executor& ex);
};

// Table container_network_process_whitelist_items: programs that may use
// the network inside a container.
struct ContainerNetworkProcessWhitelistItem : db::Model {
  uint64_t NodeID = 0;
  std::string ContainerName;
  std::string ProcessPath;
  std::string ContainerID;  // Docker id

  static const db::Table<ContainerNetworkProcessWhitelistItem>& Schema();

  // In one transaction (the caller's, on a transaction): removes
  // soft-deleted rows of the same node, container and path for good, then
  // inserts the record unless a live row has them ("该进程路径已存在于白名单中",
  // and nothing changes).
  Status CreateWithCheck(db::Executor& ex);
  Status Get(db::Executor& ex);
  Expected<std::vector<ContainerNetworkProcessWhitelistItem>> ListWhitelistByNodeAndContainer(db::Executor& ex) const;
};

// Table container_networks: a container's interfaces on the node's bridges.
// host_interface, container_interface and the QoS and queue ids are NULL
// while empty, so their unique keys admit any number of rows without them.
struct ContainerNetwork : db::Model {
  uint64_t NodeID = 0;
  std::string ContainerName;
  std::string Name;  // interface name inside the container
  std::string IP;
  std::string Netmask;
  std::string Gateway;
  std::string Mac;
  std::string PlatformNetwork;  // the node's bridge
  std::string HostInterface;    // port on the node, once created
  std::string ContainerInterface;
  std::string Status;  // "inactive", "up" or "down"
  std::string EgressQosID;
  std::string EgressQueueID;

  static const db::Table<ContainerNetwork>& Schema();

  errcode::Status Create(db::Executor& ex);
  // By node, container name and interface name.
  errcode::Status Get(db::Executor& ex);
  errcode::Status GetByNodeIDAndContainerName(db::Executor& ex);
  errcode::Status GetByHostInterface(db::Executor& ex, const std::string& host_interface);
  Expected<std::vector<ContainerNetwork>> ListByNodeIDAndContainerName(db::Executor& ex) const;
  // The addresses of every live interface of every node.
  Expected<std::vector<std::string>> ListAllIPs(db::Executor& ex) const;
  // The first live interface of the node with the address and status "up",
  // leaving out the container named `except` unless it is empty; none when
  // the address is free.
  Expected<std::optional<ContainerNetwork>> IsActiveIPInUse(db::Executor& ex, uint64_t node_id, const std::string& ip,
                                                            const std::string& except) const;
  Expected<std::optional<ContainerNetwork>> IsActiveMACInUse(db::Executor& ex, uint64_t node_id, const std::string& mac,
                                                             const std::string& except) const;
  // Writes the listed columns of the row with the record's id.
  errcode::Status Update(db::Executor& ex, const ColumnValues& columns) const;
  // Writes the listed columns of the live rows of the record's node,
  // container name and interface name.
  errcode::Status Patch(db::Executor& ex, const ColumnValues& columns) const;
  // Frees the interface name, and releases the host interface and the QoS
  // and queue ids, which the node may hand out again.
  errcode::Status Delete(db::Executor& ex) const;

  // What a deletion frees and releases, for every way of deleting rows.
  static const std::vector<std::string> kFreedKeys;
  static const ColumnValues kReleased;
};

// Table container_network_whitelists: network whitelist rules of
// containers.
struct ContainerNetworkWhitelist : db::Model, RowMethods<ContainerNetworkWhitelist> {
  uint64_t NodeID = 0;
  std::string ContainerName;
  std::string CIDR;
  int64_t Port = 0;
  std::string Protocol;  // lower case, sorted, joined by ","

  static const db::Table<ContainerNetworkWhitelist>& Schema();

  Status GetByWhitelist(db::Executor& ex);
};

// The live rules of a container.
Expected<std::vector<ContainerNetworkWhitelist>> GetWhitelistsByContainer(db::Executor& ex, uint64_t node_id,
                                                                          const std::string& container_name);

// Table container_volumes. The root volume is named "-" and mounted at "/".
struct ContainerVolume : db::Model {
  uint64_t NodeID = 0;
  std::string ContainerID;  // the container's UUID text
  std::string ContainerName;
  std::string Name;
  std::string Desc;
  int64_t Size = 0;     // GB
  int64_t OldSize = 0;  // before a pending resize
  std::string HostPath;
  std::string Endpoint;  // mount point in the container
  http_common::VolumeStatus Status;

  static const db::Table<ContainerVolume>& Schema();

  bool IsRoot() const { return Name == "-" && Endpoint == "/"; }
  errcode::Status Create(db::Executor& ex);
  // By node, container name and volume name.
  errcode::Status Get(db::Executor& ex);
  errcode::Status GetByID(db::Executor& ex);
  // From the record, on the live rows of its node, container and name.
  errcode::Status Update(db::Executor& ex) const;
  // Frees the name and sets the status "deleted".
  errcode::Status Delete(db::Executor& ex) const;
  // Every volume of the container: status "deleted", names kept.
  errcode::Status BatchDelete(db::Executor& ex) const;
  Expected<std::vector<http_common::VolumeInfo>> List(db::Executor& ex) const;
  Expected<int64_t> CountByQueries(db::Executor& ex, const http_common::Queries& q) const;
};

// Table has: high-availability settings of containers.
struct Ha : db::Model, RowMethods<Ha> {
  std::string ContainerName;
  uint64_t NodeID = 0;
  std::string HaAlertType;  // "every" or "only"
  int64_t HaRestartNumber = 0;
  int64_t HaRestartTimeInterval = 0;
  bool HaStatus = false;

  static const db::Table<Ha>& Schema();

  // By node and container name.
  Status Get(db::Executor& ex);
};

}  // namespace storage::db::models
