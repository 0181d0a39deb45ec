// Containers (table cris) with their environment variables and shared
// directories, and the run settings that container rows and templates
// share.
#pragma once

#include <string>
#include <vector>

#include "pkg/http-common/container.h"
#include "pkg/http-common/queries.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/row.h"
#include "pkg/storage/db/schema.h"
#include "pkg/uuid/uuid.h"

// A UUID column holds the canonical text; NULL or empty text reads as the
// zero UUID.
namespace uuid {
inline errcode::Status Encode(const UUID& u, storage::db::Value& v) {
  v = storage::db::Value(u.String());
  return errcode::Status::OK();
}
inline errcode::Status Decode(const storage::db::Value& v, UUID& u) {
  std::string text = v.Text();
  if (text.empty()) {
    u = UUID();
    return errcode::Status::OK();
  }
  auto parsed = UUID::Parse(text);
  if (!parsed) return parsed.Err();
  u = *parsed;
  return errcode::Status::OK();
}
inline bool IsZero(const UUID& u) { return u.IsZero(); }
}  // namespace uuid

namespace storage::db::models {

// Security level, 1 to 5 (4 unless set).
using Level = int64_t;
// CPU and disk priorities, 1 to 5 (1 unless set).
using CPUPriority = int64_t;
using DiskPriority = int64_t;

// The run settings of a container, which a template carries too: the same
// columns with the same defaults in both tables.
struct RunSettings {
  models::Level Level = 0;
  std::string IPC;       // IPC group joined; empty for none
  int64_t Softstop = 0;  // seconds a stop grants before the kill
  bool GraphicalLaunch = false;
  models::CPUPriority CPUPriority = 0;
  models::DiskPriority DiskPriority = 0;
  int64_t Cpus = 0;
  int64_t MemoryReservation = 0;
  int64_t MemoryLimit = 0;
  int64_t DownloadBandwidth = 0;  // MB/s
  int64_t UploadBandwidth = 0;    // MB/s
  int64_t DeviceReadBps = 0;
  int64_t DeviceWriteBps = 0;
  int64_t DeviceReadIOps = 0;
  int64_t DeviceWriteIOps = 0;
  bool AccessControl = false;
  int64_t StorageOption = 0;  // root storage in GB
};

// Declares the RunSettings columns, level to storage_option, in order.
template <class R>
void RunSettingsColumns(db::Table<R>& t) {
  using S = RunSettings;
  t.Col(&S::Level, "level", db::BigInt(), {.def = 4})
      .Col(&S::IPC, "ipc", db::Varchar(191), {.index = true})
      .Col(&S::Softstop, "softstop", db::BigInt(), {.def = 0})
      .Col(&S::GraphicalLaunch, "graphical_launch", db::Bool(), {.def = false})
      .Col(&S::CPUPriority, "cpu_priority", db::BigInt(), {.def = 1})
      .Col(&S::DiskPriority, "disk_priority", db::BigInt(), {.def = 1})
      .Col(&S::Cpus, "cpus", db::BigInt(), {.def = 1})
      .Col(&S::MemoryReservation, "memory_reservation", db::BigInt(), {.def = 100})
      .Col(&S::MemoryLimit, "memory_limit", db::BigInt(), {.def = 100})
      .Col(&S::DownloadBandwidth, "download_bandwidth", db::BigInt())
      .Col(&S::UploadBandwidth, "upload_bandwidth", db::BigInt())
      .Col(&S::DeviceReadBps, "device_read_bps", db::BigInt())
      .Col(&S::DeviceWriteBps, "device_write_bps", db::BigInt())
      .Col(&S::DeviceReadIOps, "device_read_iops", db::BigInt())
      .Col(&S::DeviceWriteIOps, "device_write_iops", db::BigInt())
      .Col(&S::AccessControl, "access_control", db::Bool(), {.def = false})
      .Col(&S::StorageOption, "storage_option", db::BigInt(), {.def = 10});
}

struct CriEnvironment;
struct CriSharedDirectory;

// Table cris: one row per container, unique by node and name (key
// "name_node_id", which callers match on) and by UUID.
struct Cri : db::Model, RunSettings, RowMethods<Cri> {
  uuid::UUID UUID;
  uint64_t NodeID = 0;
  std::string Name;
  std::string ContainerID;  // Docker id of the latest run
  std::string Description;
  std::string ImageName;
  std::string ImageTag;
  std::string RegistryImage;  // the reference the node pulls
  http_common::CRIStatus Status;
  std::string RootPath;  // on the node, as the agent reports it
  bool IsHighAvailability = false;

  // Deletion frees the name on the node; uuid and companions stay.
  static inline const std::vector<std::string> kFreedKeys = {"name"};
  static const db::Table<Cri>& Schema();

  // A record whose UUID is all zero receives a random version-4 one.
  errcode::Status Create(db::Executor& ex);
  errcode::Status GetByName(db::Executor& ex);
  errcode::Status GetByNodeIDAndName(db::Executor& ex);
  // Locks the live row of the record's node and name until the caller's
  // transaction ends; record-not-found when there is none. Writers of rows
  // that belong to a container by name take it first, so that they and the
  // container's uninstall see each other whole. With the record's ID set,
  // only that row counts: a container installed again under the name is
  // another container.
  errcode::Status LockByNodeIDAndName(db::Executor& ex) const;
  errcode::Status GetByUUID(db::Executor& ex);
  // Reads only id and name.
  Expected<Cri> GetByNodeAndContainerID(db::Executor& ex) const;
  // A zero node id or an empty Docker id is no condition.
  errcode::Status GetByNodeOrContainerID(db::Executor& ex, uint64_t node_id, const std::string& container_id);
  errcode::Status GetByNodeIDAndIpc(db::Executor& ex);
  Expected<int64_t> GetCountByRegistryImage(db::Executor& ex) const;
  Expected<int64_t> CountByNodeID(db::Executor& ex) const;
  Expected<int64_t> Count(db::Executor& ex, const http_common::Query& filters) const;
  Expected<int64_t> CountByNodeAndIpc(db::Executor& ex) const;
  Expected<std::vector<std::string>> GetNameByNodeID(db::Executor& ex) const;
  Expected<std::vector<http_common::ContainerItem>> ListByNodeID(db::Executor& ex, const http_common::Queries& q) const;
  Expected<std::vector<Cri>> ListByMonitor(db::Executor& ex, uint64_t node_id) const;
  // Name and ipc of each container of the node.
  Expected<std::vector<Cri>> ListIpcByNodeID(db::Executor& ex) const;
  // Updates from the record: empty values leave the stored ones.
  errcode::Status UpdateRootPath(db::Executor& ex) const;
  errcode::Status UpdateStatus(db::Executor& ex) const;
  errcode::Status UpdateVersion(db::Executor& ex) const;
  // On the containers of the record's node and name; false is written too,
  // and updated_at is left as it was.
  errcode::Status UpdateIsHighAvailability(db::Executor& ex, bool flag) const;

  // Environment variables and shared directories, by container row id.
  Expected<std::vector<http_common::Env>> ListEnvs(db::Executor& ex, uint64_t container_id) const;
  errcode::Status CreateEnvs(db::Executor& ex, std::vector<CriEnvironment>& envs) const;
  errcode::Status DeleteEnvs(db::Executor& ex) const;
  // The variable "UUID" stays.
  errcode::Status DeleteEnvsWithoutUUID(db::Executor& ex) const;
  Expected<std::vector<http_common::ShareDirectoryItem>> ListShareDirectories(db::Executor& ex,
                                                                              uint64_t container_id) const;
  errcode::Status CreateSharedDirectories(db::Executor& ex, std::vector<CriSharedDirectory>& dirs) const;
  errcode::Status DeleteShareDirectories(db::Executor& ex) const;

  // Companion rows. The removal methods read their rows, then give each row
  // its own deletion at one time taken once; every row is tried, each
  // failure is logged, and the first failure is returned.
  errcode::Status CreateNetworks(db::Executor& ex, std::vector<ContainerNetwork>& rows) const;
  // By node and name.
  errcode::Status DeleteNetworks(db::Executor& ex) const;
  errcode::Status CreateProcesses(db::Executor& ex, std::vector<ContainerProc>& rows) const;
  // By node and Docker id; nothing without a Docker id.
  errcode::Status DeleteProcesses(db::Executor& ex) const;
  errcode::Status CreateKeyFiles(db::Executor& ex, std::vector<ContainerFile>& rows) const;
  // By node and Docker id; nothing without a Docker id.
  errcode::Status DeleteKeyFiles(db::Executor& ex) const;
  errcode::Status CreateNetworkProcessWhiteList(db::Executor& ex,
                                                std::vector<ContainerNetworkProcessWhitelistItem>& rows) const;
  // By Docker id on any node; nothing without a Docker id.
  errcode::Status DeleteNetworkProcessWhiteList(db::Executor& ex) const;
  errcode::Status CreateNetworkWhiteList(db::Executor& ex, std::vector<ContainerNetworkWhitelist>& rows) const;
  // By node and name.
  errcode::Status DeleteNetworkWhiteList(db::Executor& ex) const;
  // By node and name; the volumes' status becomes "deleted".
  errcode::Status DeleteContainerVolumes(db::Executor& ex) const;
  // Removes the container alerts of the node whose object is the
  // container's name; a failure is logged, not returned.
  void DeleteAlerts(db::Executor& ex) const;
  Expected<std::vector<http_common::VolumeInfo>> ListVolumes(db::Executor& ex, uint64_t node_id,
                                                             const std::string& container_uuid) const;
  // The root volume ("-"); `out` is emptied when there is none.
  errcode::Status GetSystemVolume(db::Executor& ex, uint64_t node_id, const std::string& container_uuid,
                                  http_common::VolumeInfo& out) const;
};

// Table cri_environments: environment variables of containers. The row
// whose key is "UUID" holds the container's UUID text.
struct CriEnvironment : db::Model, RowMethods<CriEnvironment> {
  uint64_t ContainerID = 0;  // id of the container's row
  std::string Key;
  std::string Value;

  static const db::Table<CriEnvironment>& Schema();

  // Key and value from the record; empty ones leave the stored values.
  Status Update(db::Executor& ex) const;
  // Removes the row for good.
  Status Delete(db::Executor& ex) const;
};

// Table cri_shared_directories: node directories shared into containers.
struct CriSharedDirectory : db::Model, RowMethods<CriSharedDirectory> {
  uint64_t ContainerID = 0;  // id of the container's row
  std::string Source;        // on the node
  std::string Target;        // in the container
  bool Readonly = false;

  static const db::Table<CriSharedDirectory>& Schema();

  // Writes source, target and readonly, empty values included.
  Status Update(db::Executor& ex) const;
  // Removes the row for good.
  Status Delete(db::Executor& ex) const;
};

}  // namespace storage::db::models
