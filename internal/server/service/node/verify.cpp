// Verification: every answering node is told which containers it may run.
#include "internal/server/service/node/node.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/ipc.h"

namespace server::service::node {

namespace models = storage::db::models;
namespace client = service_common::client;

Expected<std::vector<std::string>> Service::AllowedContainers(uint64_t node_id) {
  models::Cri c;
  c.NodeID = node_id;
  auto names = c.GetNameByNodeID(db_);
  if (!names) return names.Err();
  // The base containers of the node's IPC groups by their names, rather
  // than anything that merely starts like one.
  models::Ipc q;
  q.NodeID = std::to_string(node_id);
  auto groups = q.ListIpcByNodeID(db_);
  if (!groups) return groups.Err();
  for (const auto& g : *groups) names->push_back(kIpcPrefix + g.Name);
  return names;
}

void Service::VerifyContainers() {
  auto nodes = models::Node().ListEntity(db_);
  if (!nodes) {
    logger::Errorf("verify node error: %s \n", nodes.Message());
    return;
  }
  for (const auto& n : *nodes) {
    if (!GetNodeStatus(n.IP)) continue;
    auto names = AllowedContainers(n.ID);
    if (!names) {
      // An empty list would have the agent stop every container it runs.
      logger::Errorf("verify node error: %s \n", names.Message());
      continue;
    }
    auto set = clients_.GetClientFactory(n.IP);
    if (!set) {
      logger::Errorf("verify node error grpc client nil %s", n.IP);
      continue;
    }
    ::node::VerifyCrisRequest req;
    req.set_node_id(static_cast<uint32_t>(n.ID));
    for (auto& name : *names) req.add_valid_container_names(std::move(name));
    if (auto r = set->NodeClient->VerifyContainers(client::Ctx::WithTimeout(kVerifyTimeout), req); !r)
      logger::Errorf("GRPC: verify node %d error: %s \n", n.ID, r.Message());
  }
}

}  // namespace server::service::node
