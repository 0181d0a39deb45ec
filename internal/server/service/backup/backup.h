// Backups of containers into directories of their nodes, and restores from
// them. The node's agent writes and reads the backup directory; the server
// decides what goes into it: the container's configuration, gathered from
// its rows as the options say, and the data the node archives (volumes,
// shared directories, the image).
//
// A backup runs after the request has been answered; the container's
// status tells how it goes ("backuping", then "stopped" or
// "backup_failed"). The status moves only by conditional updates, so two
// backups of one container never run at once, and a server that stopped
// half-way leaves no container "backuping" or "restoring" once it is back
// (FailInterrupted, which also fails the installs whose pull it cut).
//
// A restore reads one backup (the path's name, which the body repeats),
// creates the container row with its root volume and UUID variable in one
// transaction, and replays the configuration in a second one on the
// background pool; volumes are made on the node after that commits, then
// the node pulls the image and restores the data, and RestoreTask's RunFn
// (the container life cycle's run) ends it. Statuses are set only on the row the
// restore created.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/server/service/container/lists.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/backup.h"
#include "pkg/http-common/container.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/utils/task_pool.h"

namespace server::service::backup {

namespace models = storage::db::models;
using errcode::Expected;
using errcode::Status;

inline constexpr const char* kNotOffline = "备份容器需要处于离线状态";

// A backup path the node creates and writes as root: absolute and
// normalised (no empty, "." or ".." element, no trailing "/"), "/" allowed.
bool ValidBackupPath(const std::string& path);
// A backup name: one path element of letters, digits, ".", "_" and "-",
// neither "." nor "..".
bool ValidBackupName(const std::string& name);
// Both, InvalidParams with a detail naming the field.
Status CheckBackupLocation(const std::string& path, const std::string& name);

// The eleven quota values of a container or template, and back.
http_common::ContainerQuota QuotaOf(const models::RunSettings& s);
void SetQuota(models::RunSettings& s, const http_common::ContainerQuota& q);

// The image text of a listing split at its last ":" into name and version.
std::pair<std::string, std::string> SplitImage(const std::string& image);

// The parts of a backup's configuration that the options select, as the
// restored container's lists. Its network whitelist is always replaced:
// by the backup's rules when "network_control" is on, by none otherwise.
container::ContainerLists ListsOfBackup(const http_common::ContainerBackupConf& conf,
                                        const http_common::ContainerBackupOptions& opts);
// The values a restore would write, by the rules of a container's settings
// (the name included): InvalidParams naming the first refused one.
Status CheckBackupConf(const http_common::ContainerBackupConf& conf, const http_common::ContainerBackupOptions& opts);

// At start-up: a backup or restore that was under way when the server
// stopped will never finish; its container becomes "backup_failed" or
// "restore_failed".
Status FailInterrupted(storage::db::Executor& ex);

// Sets the status of the container row `id` to `to` only while it is one of
// `from`; false when the row was in another status (or is gone).
Expected<bool> MoveStatus(storage::db::Executor& ex, uint64_t id, const std::vector<std::string>& from,
                          const std::string& to);

class Service {
 public:
  // `background` runs the backups after the answer.
  Service(storage::db::DB& db, const service_common::Clients& clients, utils::TaskPool* background)
      : db_(db), clients_(clients), background_(background) {}

  storage::db::DB& db() const { return db_; }

  Expected<std::vector<http_common::BackupContainer>> ListBackups(uint64_t node_id, const std::string& backup_path);
  // Backup form (`backup` true): the container exists and is "backup_failed",
  // or "stopped" with no Docker container of its name on the node. Restore
  // form: neither a row nor a Docker container of the name exists, and the
  // node has room. Refusals are IsExistsError with its text as the detail
  // or MaxContainerExceedError (restore), or InvalidParams with kNotOffline
  // as its detail (backup); NodeNotFound, ContainerNotFound.
  Status CheckContainer(uint64_t node_id, const std::string& container_name, bool backup);
  // Whether no backup of that name is listed under the path; NodeNotFound,
  // GetGrpcClientError or the call's failure when it cannot be told.
  Expected<bool> ValidateBackupName(uint64_t node_id, const std::string& backup_path, const std::string& backup_name);
  // The stored configuration of the container, as the options select.
  Expected<http_common::ContainerBackupConf> CollectBackupContainerConf(
      uint64_t node_id, const std::string& container_name, const http_common::ContainerBackupOptions& opts);
  // Marks the container "backuping" (only from "stopped" or
  // "backup_failed"; otherwise InvalidParams with kNotOffline as its detail)
  // and runs the node's backup in the background.
  Status BackupContainer(uint64_t node_id, const std::string& container_name,
                         const http_common::ContainerBackupConf& conf,
                         const http_common::BackupOrRestoreContainerRequest& req);

  // ---- restore ----
  // The stored configuration of a backup; NodeNotFound for a node that is
  // not there.
  Expected<http_common::ContainerBackupConf> GetConfFromBackup(uint64_t node_id, const std::string& backup_path,
                                                               const std::string& backup_name);
  // Creates the restored container's row ("restoring") with its root volume
  // and "UUID" environment entry, in one transaction: nothing stays when
  // any of them fails, and a row of the same name made meanwhile by another
  // request is never touched.
  Expected<models::Cri> RestoreCRIEntity(uint64_t node_id, const std::string& container_name,
                                         const http_common::ContainerBackupConf& conf);
  // Writes the selected parts of the configuration into the container's
  // rows, in one transaction.
  Status RestoreCRIConf(const models::Cri& cri, const http_common::ContainerBackupConf& conf,
                        const http_common::BackupOrRestoreContainerRequest& req);
  // The node pulls the container's image.
  Status InstallImage(const models::Cri& cri, const std::string& registry_image);
  // The node restores the selected data of the backup.
  Status RestoreContainerData(const models::Cri& cri, const http_common::ContainerBackupConf& conf,
                              const http_common::BackupOrRestoreContainerRequest& req);

 private:
  Expected<service_common::ClientFactoryPtr> ClientsOf(const models::Node& node) const;
  // The backups the node lists under the path.
  Expected<std::vector<http_common::BackupContainer>> ListOn(const models::Node& node,
                                                             const std::string& backup_path) const;
  // Whether the node has a Docker container of that name (false when it
  // cannot be asked).
  bool GrpcCheckExist(const models::Node& node, const std::string& container_name) const;

  storage::db::DB& db_;
  const service_common::Clients& clients_;
  utils::TaskPool* background_;
};

// How a restore ends: runs the restored container. The container life
// cycle provides it; a ContainerNetworkCreateError failure has already
// stopped the container and set its status.
using RunFn = std::function<Status(uint64_t node_id, const std::string& name, const std::string& client_ip)>;

// The restore after the answer: configuration, image, data, then the run;
// any failure logs "internal server error: %s" and sets "restore_failed".
void RestoreTask(Service svc, models::Cri cri, http_common::ContainerBackupConf conf,
                 http_common::BackupOrRestoreContainerRequest req, std::string client_ip, RunFn run);

}  // namespace server::service::backup
