// Node key files: the agent checks a path first, the database stores it
// second; nothing done on the agent is undone when the database step fails.
#include "internal/server/service/node/node.h"

#include "pkg/logger/logger.h"
#include "pkg/proto/rpcstatus/agent_error.h"

namespace server::service::node {

namespace models = storage::db::models;
namespace client = service_common::client;

namespace {

::node::NodeKeyFileRequest KeyFileRequest(uint64_t node_id, const std::string& path, bool del, bool modify) {
  ::node::NodeKeyFileRequest req;
  req.set_node_id(static_cast<uint32_t>(node_id));
  req.mutable_file()->set_absolute_path(path);
  req.mutable_file()->set_delete_protection(del);
  req.mutable_file()->set_modify_protection(modify);
  return req;
}

// The agent reports its refusals as coded errors.
Status MapAgentError(const Status& err) {
  for (const auto& e : {errcode::InvalidPathError, errcode::SecurityInterfaceError})
    if (proto::rpcstatus::AgentErrorIs(err, e)) return e;
  return err;
}

Status AddOnAgent(const service_common::ClientFactory& set, uint64_t node_id, const std::string& path, bool del,
                  bool modify) {
  auto r = set.NodeClient->AddNodeKeyFile(client::Ctx::ForOperator(), KeyFileRequest(node_id, path, del, modify));
  if (r.Ok()) return {};
  logger::Errorf("GRPC: add node keyfile error: %s \n", r.Message());
  return MapAgentError(r.Err());
}

Status DeleteOnAgent(const service_common::ClientFactory& set, uint64_t node_id, const models::NodeFile& f) {
  auto r = set.NodeClient->DeleteNodeKeyFile(
      client::Ctx::ForOperator(), KeyFileRequest(node_id, f.AbsolutePath, f.DeleteProtection, f.ModifyProtection));
  if (r.Ok()) return {};
  logger::Errorf("GRPC: delete node keyfile error: %s \n", r.Message());
  return MapAgentError(r.Err());
}

Status DatabaseFailure(const Status& st) {
  if (st.Is(errcode::ErrorKind::kDuplicate)) return errcode::IsExistsError;
  return errcode::InvalidEntityError.WithDetails(st.Message());
}

// The node's set, or the failure that names its address.
Expected<service_common::ClientFactoryPtr> SetOf(service_common::Clients& clients, const std::string& ip) {
  auto set = clients.GetClientFactory(ip);
  if (set) return set;
  logger::Errorf("grpc connect err %s", ip);
  return Status::Failf("grpc connect err {}", ip);
}

// The key file of that id among the node's rows.
Status KeyFileOfNode(storage::db::DB& db, uint64_t node_id, uint64_t file_id, models::NodeFile& out) {
  out.ID = file_id;
  if (Status st = out.Get(db); !st.Ok()) return st;
  if (out.NodeID != node_id) return Status::Fail(errcode::ErrorKind::kNotFound, "record not found");
  return {};
}

}  // namespace

Expected<uint64_t> Service::CreateNodeKeyFile(uint64_t node_id, const http_common::NodeKeyFile& file) {
  models::Node n;
  n.ID = node_id;
  if (Status st = n.Get(db_); !st.Ok()) return errcode::InvalidParams.WithDetails(st.Message());
  auto set = SetOf(clients_, n.IP);
  if (!set) return set.Err();
  if (Status st = AddOnAgent(**set, node_id, file.AbsolutePath, file.DeleteProtection, file.ModifyProtection); !st.Ok())
    return st;
  models::NodeFile row;
  row.NodeID = node_id;
  row.AbsolutePath = file.AbsolutePath;
  row.Locked = file.Locked;
  row.DeleteProtection = file.DeleteProtection;
  row.ModifyProtection = file.ModifyProtection;
  if (Status st = row.Create(db_); !st.Ok()) return DatabaseFailure(st);
  return row.ID;
}

Expected<http_common::NodeKeyFileList> Service::ListNodeKeyFiles(uint64_t node_id) {
  models::NodeFile f;
  f.NodeID = node_id;
  auto files = f.ListByNodeID(db_);
  if (!files) return files.Err();
  return http_common::NodeKeyFileList{std::move(*files)};
}

Status Service::UpdateNodeKeyFile(uint64_t node_id, uint64_t file_id, const http_common::NodeKeyFile& file) {
  models::Node n;
  n.ID = node_id;
  if (Status st = n.Get(db_); !st.Ok()) return errcode::InvalidEntityError.WithDetails(st.Message());
  models::NodeFile row;
  if (Status st = KeyFileOfNode(db_, node_id, file_id, row); !st.Ok())
    return errcode::InvalidEntityError.WithDetails(st.Message());
  auto set = SetOf(clients_, n.IP);
  if (!set) return set.Err();
  if (Status st = AddOnAgent(**set, node_id, file.AbsolutePath, file.DeleteProtection, file.ModifyProtection); !st.Ok())
    return st;
  // The new path is protected before the old one is let go; a refused
  // release is logged and the update goes on.
  if (file.AbsolutePath != row.AbsolutePath) (void)DeleteOnAgent(**set, node_id, row);
  row.AbsolutePath = file.AbsolutePath;
  row.ModifyProtection = file.ModifyProtection;
  row.DeleteProtection = file.DeleteProtection;
  row.Locked = file.Locked;
  if (Status st = row.Update(db_); !st.Ok()) return DatabaseFailure(st);
  return {};
}

Status Service::DeleteNodeKeyFile(uint64_t node_id, uint64_t file_id) {
  models::Node n;
  n.ID = node_id;
  if (Status st = n.Get(db_); !st.Ok()) return errcode::InvalidEntityError.WithDetails(st.Message());
  models::NodeFile row;
  if (Status st = KeyFileOfNode(db_, node_id, file_id, row); !st.Ok()) return st;
  auto set = SetOf(clients_, n.IP);
  if (!set) return set.Err();
  Status agent = DeleteOnAgent(**set, node_id, row);
  // The row goes whatever the agent said: a path that vanished from the
  // host must not stay protected in the list for good.
  Status deleted = row.Delete(db_);
  if (!agent.Ok()) return agent;
  return deleted;
}

}  // namespace server::service::node
