// The stored settings of a container and its network access control.
#include "internal/server/service/container/settings.h"

#include "internal/server/service/container/settings_rows.h"
#include "pkg/logger/logger.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"
#include "pkg/storage/db/crud.h"

namespace server::service::container {

namespace models = storage::db::models;
namespace hc = http_common;
namespace client = service_common::client;

// Turns the empty result of HostPathIn into InvalidPathError, so callers can pass it on like any
// other failure.
Expected<std::string> NodeSidePath(const std::string& root, const std::string& in_container) {
  auto path = HostPathIn(root, in_container);
  if (!path) return errcode::InvalidPathError;
  return *path;
}

namespace {

// The eleven quota values under their column names (the record's own keys),
// in order.
std::vector<std::pair<std::string, int64_t>> QuotaColumns(hc::ContainerQuota q) {
  // Visit calls this once for each quota field. The column name arrives as a string_view and is
  // copied into a string, so the pairs stay valid after `q`, a copy local to this function, is
  // gone.
  struct Collect {
    std::vector<std::pair<std::string, int64_t>> out;
    void operator()(std::string_view column, int64_t value) { out.emplace_back(column, value); }
  } c;
  q.Visit(c);
  return c.out;
}

}  // namespace

// ---- stored for the next run ---------------------------------------------------------

Status Settings::UpdateContainerIPC(uint64_t node_id, const std::string& name, bool enable, const std::string& ipc) {
  // The name is checked only when it will be used. Switching off stores an empty string whatever
  // `ipc` holds, so enable=false with "x" writes "".
  if (enable)
    if (Status st = CheckIpcName(ipc); !st.Ok()) return st;
  return SetContainerColumns(db_, node_id, name, {{"ipc", enable ? ipc : std::string()}});
}

Status Settings::UpdateContainerSoftStop(uint64_t node_id, const std::string& name, bool enable, int64_t timeout) {
  // As with the IPC name, the timeout is checked only when enabling; enable=false with 30 stores
  // 0, and the 30 is ignored.
  if (enable)
    if (Status st = CheckSoftstop(timeout); !st.Ok()) return st;
  return SetContainerColumns(db_, node_id, name, {{"softstop", enable ? timeout : int64_t{0}}});
}

Status Settings::UpdateContainerGraphicalLaunch(uint64_t node_id, const std::string& name, bool enable) {
  return SetContainerColumns(db_, node_id, name, {{"graphical_launch", enable}});
}

Status Settings::UpdateContainerLevel(uint64_t node_id, const std::string& name, int64_t level) {
  // Checked before the write, so a refused level leaves the stored one as it was.
  if (Status st = CheckLevel(level); !st.Ok()) return st;
  return SetContainerColumns(db_, node_id, name, {{"level", level}});
}

Status Settings::UpdateContainerDescription(uint64_t node_id, const std::string& name, const std::string& description) {
  return SetContainerColumns(db_, node_id, name, {{"description", description}});
}

// Replaces the quota as a whole: every column is written in one call, so a field the caller leaves
// at 0 overwrites the stored value. To change one value, start from what GetQuota returns.
Status Settings::EditQuota(uint64_t node_id, const std::string& name, const hc::ContainerQuota& q) {
  if (Status st = CheckQuota(q); !st.Ok()) return st;
  std::vector<std::pair<std::string, storage::db::Value>> sets;
  for (auto& [column, value] : QuotaColumns(q)) sets.emplace_back(std::move(column), value);
  return SetContainerColumns(db_, node_id, name, sets);
}

Expected<hc::ContainerQuota> Settings::GetQuota(uint64_t node_id, const std::string& name) {
  auto c = LoadContainer(db_, node_id, name);
  if (!c) return c.Err();
  // The values are matched to the fields by position, so this order must follow the declaration of
  // ContainerQuota. Two swapped numbers could still compile and would show up under each other's
  // names.
  return hc::ContainerQuota{c->CPUPriority,       c->DiskPriority,   c->Cpus,
                            c->MemoryReservation, c->MemoryLimit,    c->DownloadBandwidth,
                            c->UploadBandwidth,   c->DeviceReadBps,  c->DeviceWriteBps,
                            c->DeviceReadIOps,    c->DeviceWriteIOps};
}

// ---- environment and shared directories ----------------------------------------------

Expected<uint64_t> Settings::CreateEnv(uint64_t node_id, const std::string& name, const hc::Env& env) {
  // The key is checked before the container is looked up, so a bad key is reported even for a
  // container that does not exist.
  if (Status st = CheckEnvKey(env.Key); !st.Ok()) return st;
  auto c = LoadContainer(db_, node_id, name);
  if (!c) return c.Err();
  models::CriEnvironment row;
  // Ties the row to the container's database id, not its Docker id, which changes when a new
  // container is run under the same name.
  row.ContainerID = c->ID;
  row.Key = env.Key;
  row.Value = env.Value;
  if (Status st = row.Create(db_); !st.Ok()) return st;
  return row.ID;
}

Status Settings::EditEnv(uint64_t node_id, uint64_t env_id, const std::string& name, const hc::Env& env) {
  if (Status st = CheckEnvKey(env.Key); !st.Ok()) return st;
  // Node and name go into the lookup beside the row's own id, and a failed lookup returns before
  // anything is written.
  auto row = ChildOfContainer<models::CriEnvironment>(db_, node_id, name, env_id);
  if (!row) return row.Err();
  // Names just the two columns the caller may change; the link to the container is not part of the
  // update.
  return storage::db::UpdateColumns(db_, storage::db::Statement::Of<models::CriEnvironment>().ById(row->ID),
                                    {{"key", env.Key}, {"value", env.Value}})
      .Err();
}

Status Settings::DeleteEnv(uint64_t node_id, uint64_t env_id, const std::string& name) {
  auto row = ChildOfContainer<models::CriEnvironment>(db_, node_id, name, env_id);
  if (!row) return row.Err();
  // Deletes the row that the lookup returned, not one built from the caller's id.
  return row->Delete(db_);
}

Expected<std::vector<hc::Env>> Settings::GetEnvList(uint64_t node_id, const std::string& name) {
  auto c = LoadContainer(db_, node_id, name);
  if (!c) return c.Err();
  return c->ListEnvs(db_, c->ID);
}

Expected<uint64_t> Settings::CreateShareDirectory(uint64_t node_id, const std::string& name,
                                                  const hc::ShareDirectoryItem& dir) {
  // Source and target are checked together before any database access, here and in
  // EditShareDirectory.
  if (Status st = CheckSharedDirectory(dir.Source, dir.Target); !st.Ok()) return st;
  auto c = LoadContainer(db_, node_id, name);
  if (!c) return c.Err();
  models::CriSharedDirectory row;
  row.ContainerID = c->ID;
  row.Source = dir.Source;
  row.Target = dir.Target;
  row.Readonly = dir.Readonly;
  if (Status st = row.Create(db_); !st.Ok()) return st;
  return row.ID;
}

Status Settings::EditShareDirectory(uint64_t node_id, uint64_t dir_id, const std::string& name,
                                    const hc::ShareDirectoryItem& dir) {
  if (Status st = CheckSharedDirectory(dir.Source, dir.Target); !st.Ok()) return st;
  auto row = ChildOfContainer<models::CriSharedDirectory>(db_, node_id, name, dir_id);
  if (!row) return row.Err();
  // The row was loaded above, so the fields not assigned here, such as its id and container, go
  // back with the values they had.
  row->Source = dir.Source;
  row->Target = dir.Target;
  row->Readonly = dir.Readonly;
  return row->Update(db_);
}

Status Settings::DeleteShareDirectory(uint64_t node_id, uint64_t dir_id, const std::string& name) {
  auto row = ChildOfContainer<models::CriSharedDirectory>(db_, node_id, name, dir_id);
  if (!row) return row.Err();
  return row->Delete(db_);
}

Expected<std::vector<hc::ShareDirectoryItem>> Settings::GetShareDirectoryList(uint64_t node_id,
                                                                              const std::string& name) {
  auto c = LoadContainer(db_, node_id, name);
  if (!c) return c.Err();
  return c->ListShareDirectories(db_, c->ID);
}

// ---- network access control ------------------------------------------------------------

Status Settings::EditAccessControl(uint64_t node_id, const std::string& name, bool enable) {
  models::ContainerNetwork net;
  net.NodeID = node_id;
  net.ContainerName = name;
  // A missing network row and a database that cannot answer are different errors to the caller;
  // only the second is logged.
  if (Status st = net.GetByNodeIDAndContainerName(db_); !st.Ok()) {
    if (st.Is(errcode::ErrorKind::kNotFound)) return errcode::ContainerNetworkConfigNotFound;
    logger::Errorf("查询容器网络失败: %s", st.Message());
    return errcode::ContainerNetworkConfigCheckError;
  }
  // Both values go into the request below, so a container lacking either is turned away before the
  // node is contacted. This applies to switching off as well as on.
  if (net.IP.empty() || net.PlatformNetwork.empty()) return errcode::ContainerNetworkIPAndPlatformRequiredError;
  auto node = LoadNode(db_, node_id);
  if (!node) return errcode::NodeNotFound;
  // Loaded before the node is called, so an unknown container fails while nothing has changed; its
  // id is needed for the final update.
  auto c = LoadContainer(db_, node_id, name);
  if (!c) return c.Err();
  auto set = clients_.GetClientFactory(node->IP);
  if (!set) {
    logger::Errorf("grpc connect err %s", node->IP);
    return errcode::GetGrpcClientError;
  }
  ::node_network_whitelist::EnableContainerNetworkAccessRequest req;
  req.set_container_name(name);
  req.set_access_control(enable);
  req.set_container_ip(net.IP);
  req.set_platform_bridge(net.PlatformNetwork);
  auto reply = set->NodeNetworkWhitelistClient->EnableContainerNetworkAccess(client::Ctx::ForOperator(), req);
  // Two ways to fail: here no reply came back from the call, while below the node answered but
  // reported no success. Each has its own error code.
  if (!reply) {
    logger::Errorf("gRPC调用失败: %s", reply.Message());
    return errcode::GrpcInvokeError;
  }
  if (!reply->success()) {
    logger::Errorf("gRPC操作失败");
    return errcode::ContainerNetworkAccessControlSetError;
  }
  // Only the switch: the status belongs to the life cycle, and a run may
  // have written it while the node was being called.
  return storage::db::UpdateColumns(db_, storage::db::Statement::Of<models::Cri>().ById(c->ID),
                                    {{"access_control", enable}})
      .Err();
}

}  // namespace server::service::container
