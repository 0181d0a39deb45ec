// Data volumes of containers: the rows of table container_volumes and the
// loop-file volumes the container's node keeps for them.
//
// Operators add, grow and remove volumes through `Service`. Work on a volume
// of a running container is only marked on its row ("resizing",
// "deleting"); the container life cycle settles it on the node before the
// next run (`ApplyContainerVolume`), and removes every volume when the
// container is uninstalled (`RemoveContainerVolumes`). The root volume ("-"
// at "/") stands for the container's own file system and never reaches the
// node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/server/service/service-common/clients.h"
#include "pkg/errcode/errcode.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/volume.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/audit.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/node.h"

namespace server::service::volume {

namespace models = storage::db::models;
using errcode::Expected;
using errcode::Status;

// Volume names become directories that the node creates, mounts and
// removes as root: one path element of letters, digits, "_", "." and "-",
// starting with a letter or digit, at most 64 characters.
bool ValidVolumeName(const std::string& name);
// An absolute, normalised path: "/" or "/"-separated elements none of
// which is empty, "." or "..".
bool NormalisedAbsolute(const std::string& path);
// A mount point inside the container: normalised and absolute, not "/".
bool ValidEndpoint(const std::string& endpoint);
// The checks of a new data volume, InvalidParams with a detail naming the
// field.
Status CheckNewVolume(const std::string& name, const std::string& endpoint, int64_t size_gib);

// The node's text of a failed agent call: what follows "desc = " in the
// call's failure text, or the whole text.
std::string AgentText(const Status& st);

// One volume operation parsed from its audit row's description.
struct ContainerVolumeLog {
  std::string OperateType;
  std::string ContainerName;  // not filled by the parser
  std::string Name;
  std::string Desc;
  std::string Size;
  std::string Endpoint;
};

// Reads the "[key: value; ...]" items of a volume audit description.
ContainerVolumeLog ConvertAuditEventDescToOperateLog(const std::string& operate_type, const std::string& desc);
// The operation-log line of one audit row, its time in the server's zone.
std::string OperateLogLine(const models::Audit& row);

class Service {
 public:
  Service(storage::db::DB& db, const service_common::Clients& clients) : db_(db), clients_(clients) {}

  // Adds a volume to a stopped (or restoring) container, on the node at
  // once. A refusal of the node fails with VolumeOperationError and the
  // node's text, and frees the name again.
  Status CreateContainerVolume(uint64_t node_id, const std::string& container_name,
                               const http_common::CreateContainerVolumeRequest& req);
  // Grows a volume (now, or at the next run when the container runs) and
  // sets its description.
  Status UpdateContainerVolume(uint64_t node_id, const std::string& container_name, uint64_t volume_id,
                               const http_common::UpdateContainerVolumeRequest& req);
  // Removes a volume (now, or at the next run when the container runs).
  Status DeleteContainerVolume(uint64_t node_id, const std::string& container_name, uint64_t volume_id);
  Expected<std::vector<http_common::VolumeItem>> ListContainerVolume(uint64_t node_id,
                                                                     const std::string& container_name);
  Expected<http_common::VolumeItem> GetContainerVolume(uint64_t node_id, const std::string& container_name,
                                                       uint64_t volume_id);
  // The volume operations of the container since its row was made, newest
  // first.
  Expected<std::vector<std::string>> GetContainerVolumeOperateLogs(uint64_t node_id, const std::string& container_name);

 private:
  struct Target {
    models::Node node;
    models::Cri cri;
  };
  Expected<Target> Load(uint64_t node_id, const std::string& container_name);
  Expected<service_common::ClientFactoryPtr> ClientsOf(const models::Node& node) const;
  Expected<models::ContainerVolume> LoadVolume(uint64_t id, const errcode::Error& missing);

  storage::db::DB& db_;
  const service_common::Clients& clients_;
};

// ---- The container life cycle's side ---------------------------------------

// Inserts the root volume row of a new container ("-" at "/", "root", 10,
// "inuse"); the node is not called.
Status CreateRootVolume(storage::db::Executor& ex, const models::Cri& cri);

// The settling pass before a run or restart: adds "pending" volumes, grows
// "resizing" ones, removes "deleting" ones and checks (and remounts) the
// "available" and "inuse" ones on the node. Returns the volumes the run
// must mount, all "inuse" with their host paths; a volume the node could
// not confirm is marked "error" and left out, so the run never mounts a
// missing source. Fails on a failed list or row write, or a check call that
// fails; the run must then not go on.
Expected<std::vector<http_common::VolumeInfo>> ApplyContainerVolume(storage::db::Executor& ex,
                                                                    const service_common::ClientFactory& set,
                                                                    const models::Cri& cri);

// At uninstall, after the container was removed on the node: every volume
// of the container goes from the node ("remove all volume failed, %v").
Status RemoveVolumesFromNode(const models::Cri& cri, const service_common::ClientFactory& set);

// RemoveVolumesFromNode, then every row of the container is marked deleted.
// A failed node call keeps every row.
Status RemoveContainerVolumes(storage::db::Executor& ex, const models::Cri& cri,
                              const service_common::ClientFactory& set);

}  // namespace server::service::volume
