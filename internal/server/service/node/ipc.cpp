// IPC groups: a base container per group on its node, made from the
// configured image with a shareable IPC namespace, and a row per group.
#include <map>
#include <regex>

#include "internal/server/service/node/node.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/ipc.h"

namespace server::service::node {

namespace models = storage::db::models;
namespace client = service_common::client;

// Takes 1 to 56 characters, the first a lower-case letter or a digit. regex_match must cover the
// whole name, so "db_1" passes while "-db", "Db" and an empty name fail.
bool ValidIpcName(const std::string& name) {
  static const std::regex kName("[a-z0-9][a-z0-9_.-]{0,55}");
  return std::regex_match(name, kName);
}

// The name, the node and the name's being free on that node are checked before the agent is
// called. The row comes last because it needs the id of the container the agent started.
Status Service::CreateIpc(const http_common::CreateIpcRequest& req) {
  if (!ValidIpcName(req.IpcName)) return errcode::InvalidParams.WithDetails("invalid ipc_name: " + req.IpcName);
  models::Node n;
  n.ID = req.NodeID;
  if (Status st = n.Get(db_); !st.Ok()) return st.Wrap("dbNode.GetNodeByNameOrIP");
  models::Ipc row;
  row.NodeID = std::to_string(req.NodeID);
  row.Name = req.IpcName;
  auto taken = row.NameTaken(db_);
  if (!taken) return taken.Err().Wrap("dbIpc.GetByNameAndNodeID");
  if (*taken) return errcode::IsExistsError;
  auto set = clients_.GetClientFactory(n.IP);
  if (!set) return errcode::GetGrpcClientError;
  ::docker::InstallRequest install;
  install.set_image(cfg_.IPC.BaseImage);
  // The image is installed before the run that uses it; a failure here ends the call with no
  // container started and no row.
  if (auto r = set->DockerClient->Install(client::Ctx::ForOperator(), install); !r)
    return r.Err().Wrap("GrpcClient.DockerClient.Install");
  ::docker::RunContainerRequest run;
  run.set_name(kIpcPrefix + req.IpcName);
  run.set_image(cfg_.IPC.BaseImage);
  run.set_is_ipc_base(true);
  run.set_restart_policy_mode("always");
  auto started = set->DockerClient->RunContainer(client::Ctx::ForOperator(), run);
  if (!started) return started.Err().Wrap("GrpcClient.DockerClient.RunContainer");
  // DeleteIpc later removes the base container by this id.
  row.ContainerID = started->container_id();
  return row.Create(db_);
}

// Refuses while a container on the node still names the group. The base container goes before the
// row, so when the agent fails, the row and its container id remain for another try.
Status Service::DeleteIpc(uint64_t ipc_id) {
  models::Ipc row;
  row.ID = ipc_id;
  if (Status st = row.GetByID(db_); !st.Ok()) return st.Wrap("dbIpc.GetByID");
  models::Node n;
  // The group's row holds the node id as text, as CreateIpc wrote it, while the node and container
  // rows take a number.
  n.ID = utils::StrTo{row.NodeID}.MustInt();
  if (Status st = n.Get(db_); !st.Ok()) return st.Wrap("dbNode.GetNodeByNameOrIP");
  models::Cri users;
  users.NodeID = n.ID;
  users.IPC = row.Name;
  auto count = users.CountByNodeAndIpc(db_);
  if (!count) return count.Err().Wrap("dbCri.CountByNodeAndIpc");
  if (*count > 0) return errcode::IsBeingUsedError;
  auto set = clients_.GetClientFactory(n.IP);
  if (!set) return errcode::GetGrpcClientError;
  ::docker::UninstallRequest uninstall;
  uninstall.set_container_id(row.ContainerID);
  // The base container normally still runs, and Docker removes a running container only by force.
  uninstall.set_force_remove(true);
  if (auto r = set->DockerClient->Uninstall(client::Ctx::ForOperator(), uninstall); !r)
    return r.Err().Wrap("GrpcClient.DockerClient.Uninstall");
  return row.Delete(db_);
}

// Reads the node's groups and its containers once each and joins them in memory by group name,
// instead of querying per group.
Expected<http_common::ListIpcResponse> Service::ListIpc(uint64_t node_id) {
  models::Ipc q;
  q.NodeID = std::to_string(node_id);
  auto rows = q.ListIpcByNodeID(db_);
  if (!rows) return rows.Err().Wrap("dbIpc.ListIpcByNodeID");
  models::Cri c;
  c.NodeID = node_id;
  auto containers = c.ListIpcByNodeID(db_);
  if (!containers) return containers.Err().Wrap("dbCri.ListNameByNodeID");
  std::map<std::string, std::vector<std::string>> by_group;
  for (const auto& cri : *containers) by_group[cri.IPC].push_back(cri.Name);
  http_common::ListIpcResponse out;
  for (const auto& r : *rows) {
    http_common::IpcItem item{r.ID, r.Name, {}};
    // A group that no container uses is still listed, with an empty container list; containers
    // whose group has no row are left out.
    if (auto it = by_group.find(r.Name); it != by_group.end()) item.Containers = it->second;
    out.Items.push_back(std::move(item));
  }
  return out;
}

}  // namespace server::service::node
