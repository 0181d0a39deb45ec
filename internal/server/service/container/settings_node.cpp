// The settings that act on the node at once: protected key files, the
// process whitelist and the security-mode switches. The node is called
// first and the row written second; a row is never written for a policy
// the node refused.
#include <type_traits>

#include "internal/server/service/container/settings.h"
#include "internal/server/service/container/settings_rows.h"
#include "pkg/logger/logger.h"
#include "pkg/proto/docker/docker.pb.h"
#include "pkg/proto/rpcstatus/agent_error.h"
#include "pkg/storage/db/crud.h"

namespace server::service::container {

namespace models = storage::db::models;
namespace hc = http_common;
namespace client = service_common::client;
using storage::db::Statement;
using storage::db::UpdateColumns;

namespace {

// The body of a key-file, process or security-mode route repeats the node,
// the container and (for updates) the row; it may leave them out, but may
// not name others than the path does.
Status BodyAgrees(uint64_t node_id, const std::string& name, uint64_t row_id, uint64_t body_node,
                  const std::string& body_name, uint64_t body_id) {
  if (body_node != 0 && body_node != node_id)
    return errcode::InvalidParams.WithDetails("node_id of the body is not the node of the path");
  if (!body_name.empty() && body_name != name)
    return errcode::InvalidParams.WithDetails("name of the body is not the container of the path");
  if (row_id != 0 && body_id != 0 && body_id != row_id)
    return errcode::InvalidParams.WithDetails("id of the body is not the id of the path");
  return {};
}

// The Docker id the node gets is the record's; a body that names another
// container's is refused.
Status SameDockerID(const models::Cri& c, const std::string& body_container_id) {
  if (!body_container_id.empty() && body_container_id != c.ContainerID)
    return errcode::InvalidParams.WithDetails("container_id of the body is not the container's");
  return {};
}

Expected<service_common::ClientFactoryPtr> SetOf(service_common::Clients& clients, const std::string& ip) {
  auto set = clients.GetClientFactory(ip);
  if (set) return set;
  logger::Errorf("grpc connect err %s", ip);
  return Status::Fail("grpc connect err");
}

// The agent's refusals are coded errors.
Status AgentFailure(const char* log_format, const Status& err) {
  logger::Errorf(log_format, err.Message());
  for (const auto& e : {errcode::InvalidPathError, errcode::SecurityInterfaceError})
    if (proto::rpcstatus::AgentErrorIs(err, e)) return e;
  return err;
}

Status InsertFailure(const Status& st) {
  if (st.Is(errcode::ErrorKind::kDuplicate)) return errcode::IsExistsError;
  return errcode::InvalidEntityError;
}

Status UpdateFailure(const Status& st) {
  if (st.Is(errcode::ErrorKind::kDuplicate)) return errcode::IsExistsError;
  return errcode::InvalidEntityError.WithDetails(st.Message());
}

// What differs between key files and processes: the agent calls, their
// log lines and the columns an update writes. A policy row carries the
// values the calls need (path and, for key files, the protections).
template <class Row>
struct Policy;

template <>
struct Policy<models::ContainerFile> {
  static constexpr const char* kAddLog = "GRPC: add container keyfile error: %s \n";
  static constexpr const char* kDeleteLog = "GRPC: delete container keyfile error: %s \n";

  template <class Req>
  static Req Request(const std::string& docker_id, const std::string& path, const models::ContainerFile& f) {
    Req req;
    req.set_container_id(docker_id);
    req.set_delete_protection(f.DeleteProtection);
    req.set_modify_protection(f.ModifyProtection);
    req.set_absolute_path(path);
    return req;
  }
  static Status Add(const service_common::ClientFactory& set, const std::string& docker_id, const std::string& path,
                    const models::ContainerFile& f) {
    return set.DockerClient
        ->CreateContainerKeyFile(client::Ctx::ForOperator(),
                                 Request<::docker::CreateContainerKeyFileRequest>(docker_id, path, f))
        .Err();
  }
  static Status Remove(const service_common::ClientFactory& set, const std::string& docker_id, const std::string& path,
                       const models::ContainerFile& f) {
    return set.DockerClient
        ->DeleteContainerKeyFile(client::Ctx::ForOperator(),
                                 Request<::docker::DeleteContainerKeyFileRequest>(docker_id, path, f))
        .Err();
  }
  static models::ColumnValues Columns(const models::ContainerFile& f) {
    return {{"absolute_path", f.AbsolutePath},
            {"delete_protection", f.DeleteProtection},
            {"modify_protection", f.ModifyProtection}};
  }
};

template <>
struct Policy<models::ContainerProc> {
  static constexpr const char* kAddLog = "GRPC: add container proc whitelist error: %s \n";
  static constexpr const char* kDeleteLog = "GRPC: delete container proc whitelist error: %s \n";

  template <class Req>
  static Req Request(const std::string& docker_id, const std::string& path) {
    Req req;
    req.set_container_id(docker_id);
    req.set_absolute_path(path);
    return req;
  }
  static Status Add(const service_common::ClientFactory& set, const std::string& docker_id, const std::string& path,
                    const models::ContainerProc&) {
    return set.DockerClient
        ->CreateContainerProc(client::Ctx::ForOperator(),
                              Request<::docker::CreateContainerProcRequest>(docker_id, path))
        .Err();
  }
  static Status Remove(const service_common::ClientFactory& set, const std::string& docker_id, const std::string& path,
                       const models::ContainerProc&) {
    return set.DockerClient
        ->DeleteContainerProc(client::Ctx::ForOperator(),
                              Request<::docker::DeleteContainerProcRequest>(docker_id, path))
        .Err();
  }
  static models::ColumnValues Columns(const models::ContainerProc& p) { return {{"absolute_path", p.AbsolutePath}}; }
};

// The container a policy change acts on, with its node's client set and
// the node-side path of the change.
struct Change {
  models::Cri cri;
  service_common::ClientFactoryPtr set;
  std::string path;
};

// Node, container, the node-side path of `in_container`, the body's Docker
// id, the client set: the checks before any call, in that order. `row`, when
// given, is read after the container and must be the container's.
template <class Row>
Expected<Change> Prepare(storage::db::DB& db, service_common::Clients& clients, uint64_t node_id,
                         const std::string& name, const std::string& in_container, const std::string& body_container_id,
                         uint64_t row_id = 0, Row* row = nullptr) {
  auto found = Find(db, node_id, name);
  if (!found) return found.Err();
  if (row)
    if (Status st = NamedRowOfContainer(db, node_id, name, row_id, *row); !st.Ok()) return st;
  auto path = NodeSidePath(found->cri.RootPath, in_container);
  if (!path) return path.Err();
  if (Status st = SameDockerID(found->cri, body_container_id); !st.Ok()) return st;
  auto set = SetOf(clients, found->node.IP);
  if (!set) return set.Err();
  return Change{std::move(found->cri), std::move(*set), std::move(*path)};
}

// The values of a body that a row and the node's calls take.
models::ContainerFile RowOf(const hc::ContainerKeyFile& f) {
  models::ContainerFile row;
  row.AbsolutePath = f.AbsolutePath;
  row.DeleteProtection = f.DeleteProtection;
  row.ModifyProtection = f.ModifyProtection;
  return row;
}

models::ContainerProc RowOf(const hc::ContainerProc& p) {
  models::ContainerProc row;
  row.AbsolutePath = p.AbsolutePath;
  return row;
}

template <class Record>
Expected<uint64_t> CreatePolicy(storage::db::DB& db, service_common::Clients& clients, uint64_t node_id,
                                const std::string& name, const Record& body) {
  if (Status st = BodyAgrees(node_id, name, 0, body.NodeID, body.Name, 0); !st.Ok()) return st;
  auto want = RowOf(body);
  using Row = decltype(want);
  auto t = Prepare<Row>(db, clients, node_id, name, want.AbsolutePath, body.ContainerID);
  if (!t) return t.Err();
  if (Status st = Policy<Row>::Add(*t->set, t->cri.ContainerID, t->path, want); !st.Ok())
    return AgentFailure(Policy<Row>::kAddLog, st);
  // The policy set on the node stays when the row cannot be written; the
  // next run delivers the stored rows only.
  want.NodeID = node_id;
  want.Name = name;
  want.ContainerID = t->cri.ContainerID;
  if (Status st = want.Create(db); !st.Ok()) return InsertFailure(st);
  return want.ID;
}

template <class Record>
Status UpdatePolicy(storage::db::DB& db, service_common::Clients& clients, uint64_t node_id, const std::string& name,
                    uint64_t row_id, const Record& body) {
  if (Status st = BodyAgrees(node_id, name, row_id, body.NodeID, body.Name, body.ID); !st.Ok()) return st;
  auto want = RowOf(body);
  using Row = decltype(want);
  Row row;
  auto t = Prepare<Row>(db, clients, node_id, name, want.AbsolutePath, body.ContainerID, row_id, &row);
  if (!t) return t.Err();
  if (Status st = Policy<Row>::Add(*t->set, t->cri.ContainerID, t->path, want); !st.Ok())
    return AgentFailure(Policy<Row>::kAddLog, st);
  // The new path is protected before the old one is let go; an old path
  // that leaves the root was never sent and is not sent now.
  if (want.AbsolutePath != row.AbsolutePath) {
    if (auto old = NodeSidePath(t->cri.RootPath, row.AbsolutePath); old) {
      if (Status st = Policy<Row>::Remove(*t->set, t->cri.ContainerID, *old, row); !st.Ok())
        logger::Errorf(Policy<Row>::kDeleteLog, st.Message());
    }
  }
  Status st = UpdateColumns(db, Statement::Of<Row>().ById(row.ID), Policy<Row>::Columns(want)).Err();
  if (!st.Ok()) return UpdateFailure(st);
  return {};
}

template <class Row>
Status DeletePolicy(storage::db::DB& db, service_common::Clients& clients, uint64_t node_id, const std::string& name,
                    uint64_t row_id) {
  auto found = Find(db, node_id, name);
  if (!found) return found.Err();
  Row row;
  if (Status st = NamedRowOfContainer(db, node_id, name, row_id, row); !st.Ok()) return st;
  auto path = NodeSidePath(found->cri.RootPath, row.AbsolutePath);
  auto set = SetOf(clients, found->node.IP);
  if (!set) return set.Err();
  Status agent = path ? Policy<Row>::Remove(**set, found->cri.ContainerID, *path, row) : path.Err();
  // The row goes whatever the node said: a container that no longer runs
  // cannot have its policy removed, and must not keep the row for good.
  Status deleted = row.Delete(db);
  if (!agent.Ok()) return AgentFailure(Policy<Row>::kDeleteLog, agent);
  return deleted;
}

// A container's key files or processes, as their list record.
template <class Row, class List>
Expected<List> ListPolicies(storage::db::DB& db, uint64_t node_id, const std::string& name) {
  Row r;
  r.NodeID = node_id;
  r.Name = name;
  auto rows = r.ListByNodeIDAndName(db);
  if (!rows) return rows.Err();
  return List{std::move(*rows)};
}

}  // namespace

// ---- key files --------------------------------------------------------------------------

Expected<uint64_t> Settings::CreateContainerKeyFile(uint64_t node_id, const std::string& name,
                                                    const hc::ContainerKeyFile& f) {
  return CreatePolicy(db_, clients_, node_id, name, f);
}

Status Settings::UpdateContainerKeyFile(uint64_t node_id, const std::string& name, uint64_t file_id,
                                        const hc::ContainerKeyFile& f) {
  return UpdatePolicy(db_, clients_, node_id, name, file_id, f);
}

Status Settings::DeleteContainerKeyFile(uint64_t node_id, const std::string& name, uint64_t file_id) {
  return DeletePolicy<models::ContainerFile>(db_, clients_, node_id, name, file_id);
}

Expected<hc::ContainerKeyFileList> Settings::ListContainerKeyFiles(uint64_t node_id, const std::string& name) {
  return ListPolicies<models::ContainerFile, hc::ContainerKeyFileList>(db_, node_id, name);
}

// ---- process whitelist ------------------------------------------------------------------

Expected<uint64_t> Settings::CreateContainerProc(uint64_t node_id, const std::string& name,
                                                 const hc::ContainerProc& p) {
  return CreatePolicy(db_, clients_, node_id, name, p);
}

Status Settings::UpdateContainerProc(uint64_t node_id, const std::string& name, uint64_t proc_id,
                                     const hc::ContainerProc& p) {
  return UpdatePolicy(db_, clients_, node_id, name, proc_id, p);
}

Status Settings::DeleteContainerProc(uint64_t node_id, const std::string& name, uint64_t proc_id) {
  return DeletePolicy<models::ContainerProc>(db_, clients_, node_id, name, proc_id);
}

Expected<hc::ContainerProcList> Settings::ListContainerProcs(uint64_t node_id, const std::string& name) {
  return ListPolicies<models::ContainerProc, hc::ContainerProcList>(db_, node_id, name);
}

// ---- security mode ----------------------------------------------------------------------

namespace {

hc::ContainerSecurityMode ModeRecord(const models::ContainerSecurityMode& row) {
  return {row.ID, row.NodeID, row.ContainerID, row.Name, row.DebugModeSwitch, row.ProcListSwitch, row.KeyFileSwitch};
}

// The security module's container switch: debug mode, or enforcing.
constexpr int32_t kCriSwitchDebug = 4;
constexpr int32_t kCriSwitchEnforcing = 2;

}  // namespace

Status Settings::CreateContainerSecurityMode(uint64_t node_id, const std::string& name,
                                             const hc::ContainerSecurityMode& mode) {
  auto found = Find(db_, node_id, name);
  if (!found) return found.Err();
  models::ContainerSecurityMode row;
  row.NodeID = node_id;
  row.Name = name;
  row.ContainerID = found->cri.ContainerID;
  row.DebugModeSwitch = mode.DebugModeSwitch;
  row.ProcListSwitch = mode.ProcListSwitch;
  row.KeyFileSwitch = mode.KeyFileSwitch;
  return row.Create(db_);
}

Expected<hc::ContainerSecurityMode> Settings::GetContainerSecurityMode(uint64_t node_id, const std::string& name) {
  if (auto found = Find(db_, node_id, name); !found) return found.Err();
  models::ContainerSecurityMode row;
  row.NodeID = node_id;
  row.Name = name;
  if (Status st = row.GetByNodeIDAndName(db_); !st.Ok()) return st;
  return ModeRecord(row);
}

Status Settings::UpdateContainerSecurityMode(uint64_t node_id, const std::string& name, uint64_t mode_id,
                                             const hc::ContainerSecurityMode& mode) {
  if (Status st = BodyAgrees(node_id, name, mode_id, mode.NodeID, mode.Name, mode.ID); !st.Ok()) return st;
  auto found = Find(db_, node_id, name);
  if (!found) return found.Err();
  const models::Cri& c = found->cri;
  models::ContainerSecurityMode row;
  if (Status st = NamedRowOfContainer(db_, node_id, name, mode_id, row); !st.Ok()) return st;
  if (Status st = SameDockerID(c, mode.ContainerID); !st.Ok()) return st;

  if (c.Status == hc::CRIStatusRunning || c.Status == hc::CRIStatusHighAvilability) {
    auto set = SetOf(clients_, found->node.IP);
    if (!set) return set.Err();
    ::docker::CriSecModeRequest req;
    req.set_container_id(c.ContainerID);
    req.set_cri_switch(mode.DebugModeSwitch ? kCriSwitchDebug : kCriSwitchEnforcing);
    req.set_proc_list_switch(mode.ProcListSwitch);
    req.set_key_file_switch(mode.KeyFileSwitch);
    auto& docker = *(*set)->DockerClient;
    const auto bg = client::Ctx::ForOperator();
    // Calls that succeeded before a failure stay in force on the node; the
    // row keeps the switches it had.
    if (mode.DebugModeSwitch != row.DebugModeSwitch)
      if (auto r = docker.SetCriSecMode(bg, req); !r) {
        logger::Errorf("GRPC: Set cri total security mode error: %s \n", r.Message());
        return r.Err();
      }
    if (mode.KeyFileSwitch != row.KeyFileSwitch)
      if (auto r = docker.SetCriFileSecMode(bg, req); !r) {
        logger::Errorf("GRPC: Set cri file security mode error: %s \n", r.Message());
        return r.Err();
      }
    if (mode.ProcListSwitch != row.ProcListSwitch)
      if (auto r = docker.SetCriProcSecMode(bg, req); !r) {
        logger::Errorf("GRPC: Set cri proc security mode error: %s \n", r.Message());
        return r.Err();
      }
  }
  Status st = UpdateColumns(db_, Statement::Of<models::ContainerSecurityMode>().ById(row.ID),
                            {{"debug_mode_switch", mode.DebugModeSwitch},
                             {"proc_list_switch", mode.ProcListSwitch},
                             {"key_file_switch", mode.KeyFileSwitch}})
                  .Err();
  if (!st.Ok()) return UpdateFailure(st);
  return {};
}

}  // namespace server::service::container
