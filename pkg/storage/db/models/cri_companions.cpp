// The methods of Cri that insert and remove a container's companion rows.
#include "pkg/logger/logger.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/read_shapes.h"

namespace storage::db::models {

namespace {

// The rows of a table that belong to the container by node and name.
template <class R>
db::Statement ByName(const Cri& c, const char* name_column) {
  // The caller names the column that holds the container's name, as it is not `name` in these
  // tables: there that can be the row's own name.
  return db::Statement::Of<R>().Eq("node_id", c.NodeID).Eq(name_column, c.Name);
}

// By node and the Docker id of the latest run.
template <class R>
db::Statement ByDockerID(const Cri& c) {
  // Rows stored under the Docker id of an earlier run don't match, so removal has to come before
  // the record's ContainerID is replaced.
  return db::Statement::Of<R>().Eq("node_id", c.NodeID).Eq("container_id", c.ContainerID);
}

// In the volume table container_id holds the container's UUID text, while in the process and key
// file tables the column of that name holds the Docker id. Don't swap the two.
db::Statement Volumes(uint64_t node_id, const std::string& container_uuid) {
  return db::Statement::Of<ContainerVolume>().Eq("node_id", node_id).Eq("container_id", container_uuid);
}

}  // namespace

// Rows are inserted as the caller filled them; node and container are not copied from this record.
// The same holds for the other Create methods here.
errcode::Status Cri::CreateNetworks(db::Executor& ex, std::vector<ContainerNetwork>& rows) const {
  return db::CreateMany(ex, rows);
}

errcode::Status Cri::DeleteNetworks(db::Executor& ex) const {
  // The last argument gives columns to set along with the deletion, as the status does in
  // DeleteContainerVolumes.
  return db::DeleteEachFreeingKeys(ex, ByName<ContainerNetwork>(*this, "container_name"), ContainerNetwork::kFreedKeys,
                                   "delete network failed: %s", ContainerNetwork::kReleased);
}

errcode::Status Cri::CreateProcesses(db::Executor& ex, std::vector<ContainerProc>& rows) const {
  return db::CreateMany(ex, rows);
}

errcode::Status Cri::DeleteProcesses(db::Executor& ex) const {
  // An empty id would otherwise be a real condition and could match rows of other containers on
  // the node that have no Docker id either.
  if (ContainerID.empty()) return errcode::Status::OK();
  // The container name, not the path, is freed: the same paths come back
  // with the container's next installation.
  return db::DeleteEachFreeingKeys(ex, ByDockerID<ContainerProc>(*this), {"name"}, "delete process failed: %s");
}

errcode::Status Cri::CreateKeyFiles(db::Executor& ex, std::vector<ContainerFile>& rows) const {
  return db::CreateMany(ex, rows);
}

errcode::Status Cri::DeleteKeyFiles(db::Executor& ex) const {
  if (ContainerID.empty()) return errcode::Status::OK();
  return db::DeleteEachFreeingKeys(ex, ByDockerID<ContainerFile>(*this), ContainerFile::kFreedKeys,
                                   "delete key file failed: %s");
}

errcode::Status Cri::CreateNetworkProcessWhiteList(db::Executor& ex,
                                                   std::vector<ContainerNetworkProcessWhitelistItem>& rows) const {
  return db::CreateMany(ex, rows);
}

errcode::Status Cri::DeleteNetworkProcessWhiteList(db::Executor& ex) const {
  // This check matters even more here: the query has no node condition, so an empty id could match
  // rows on every node.
  if (ContainerID.empty()) return errcode::Status::OK();
  return db::DeleteEachFreeingKeys(
      ex, db::Statement::Of<ContainerNetworkProcessWhitelistItem>().Eq("container_id", ContainerID), {"process_path"},
      "delete process failed: %s");
}

errcode::Status Cri::CreateNetworkWhiteList(db::Executor& ex, std::vector<ContainerNetworkWhitelist>& rows) const {
  return db::CreateMany(ex, rows);
}

errcode::Status Cri::DeleteNetworkWhiteList(db::Executor& ex) const {
  // The rules have no key to free: each is only marked deleted.
  return db::DeleteEachFreeingKeys(ex, ByName<ContainerNetworkWhitelist>(*this, "container_name"), {},
                                   "delete whitelist failed: %s");
}

errcode::Status Cri::DeleteContainerVolumes(db::Executor& ex) const {
  // Rows are found by the container's name, but the key freed is the volume's own name, so a later
  // volume can take it.
  return db::DeleteEachFreeingKeys(ex, ByName<ContainerVolume>(*this, "container_name"), {"name"},
                                   "delete volume failed: %s", {{"status", "deleted"}});
}

void Cri::DeleteAlerts(db::Executor& ex) const {
  // The type condition is needed because an alert of another type may have an object that happens
  // to be spelled like this container's name.
  auto r = db::HardDelete(
      ex, db::Statement::Of<Alert>().Eq("alert_type", "container").Eq("node_id", NodeID).Eq("alert_object", Name));
  if (!r) logger::Errorf("delete alerts failed: %s", r.Message());
}

// Node and UUID come from the arguments; the record's own fields take no part, here or in
// GetSystemVolume.
Expected<std::vector<http_common::VolumeInfo>> Cri::ListVolumes(db::Executor& ex, uint64_t node_id,
                                                                const std::string& container_uuid) const {
  return db::Find(ex, Volumes(node_id, container_uuid), VolumeInfoFields());
}

errcode::Status Cri::GetSystemVolume(db::Executor& ex, uint64_t node_id, const std::string& container_uuid,
                                     http_common::VolumeInfo& out) const {
  errcode::Status st = db::First(ex, Volumes(node_id, container_uuid).Eq("name", "-"), out, VolumeInfoFields());
  // Applies to any failure, not only a missing row, so values from an earlier use of `out` can't
  // pass for a result.
  if (!st.Ok()) out = {};
  return st;
}

}  // namespace storage::db::models
