// Interface configurations of containers: rows only. The life cycle builds
// the interfaces on the node from them at each run, so every value is
// checked here, where the operator can still correct it.
#include "internal/server/service/container/values.h"
#include "internal/server/service/node_network_whitelist/node_network_whitelist.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/cri.h"

namespace server::service::node_network_whitelist {

using storage::db::Statement;

namespace {

Status Bad(const std::string& what) { return errcode::InvalidParams.WithDetails(what); }

}  // namespace

// Works on the item alone, without a database or a view, so it can be called on values that are
// not stored yet. The rules themselves live in container::CheckInterface.
Status CheckInterfaceValues(const http_common::NetworkItem& b) { return container::CheckInterface(b); }

// CreateNetwork and UpdateNetwork both run this before they write. The formats come first, so a
// malformed value is refused without the node's view being fetched.
Status ContainerNetworkConfig::CheckBody(uint64_t node_id, const http_common::NetworkItem& body) {
  if (Status st = CheckInterfaceValues(body); !st.Ok()) return st;
  // Without a view there is no bridge list to compare with, so a body passes on its formats alone.
  if (!view_) return Status::OK();
  // A view that cannot be read refuses the change with its own error instead of InvalidParams: the
  // body may be fine, but its bridge could not be confirmed.
  auto view = view_->GetNodeNetwork(node_id);
  if (!view) return view.Err();
  // The name must match exactly. With bridges "br-a" and "ovs-br0" in the view, "br-a" passes and
  // "br-A" falls through to the refusal; an empty list refuses every name.
  for (const auto& p : view->PlatformNetworks)
    if (p.Name == body.PlatformNetwork) return Status::OK();
  return Bad("platform_network " + body.PlatformNetwork + " is not a bridge of the node");
}

// An interface is identified by node, container and name. The lookup for that key runs before
// CheckBody, so a name already taken is answered as a duplicate even when another value of the
// body is malformed.
Expected<uint64_t> ContainerNetworkConfig::CreateNetwork(uint64_t node_id, const std::string& container,
                                                         const http_common::NetworkItem& body, uint64_t* existing) {
  // Netmask, Gateway and Mac are not required at this point; CheckBody judges them later.
  if (body.Name.empty() || body.IP.empty() || body.PlatformNetwork.empty())
    return Status(errcode::ContainerNameAndIPAndPlatformNetworkRequiredError);
  models::ContainerNetwork row;
  row.NodeID = node_id;
  row.ContainerName = container;
  row.Name = body.Name;
  // Three outcomes matter: a found row is a duplicate, "not found" lets the creation go on, and
  // any other error stops it.
  Status got = row.Get(d_.db);
  if (got.Ok()) {
    std::printf("[CreateNetwork] already exists: nodeID=%lu, containerName=%s, name=%s\n",
                static_cast<unsigned long>(node_id), container.c_str(), body.Name.c_str());
    // Written in the duplicate case alone, so the caller may read it only after
    // ContainerNetworkConfigAlreadyExisted.
    if (existing) *existing = row.ID;
    return Status(errcode::ContainerNetworkConfigAlreadyExisted);
  }
  // After a failed lookup it is unknown whether the name is free; going on could store a second
  // row for the same interface.
  if (!storage::db::IsRecordNotFound(got)) {
    std::printf("[CreateNetwork] unexpected error: %s\n", got.Message().c_str());
    return Status(errcode::ContainerNetworkConfigCheckError);
  }
  if (Status st = CheckBody(node_id, body); !st.Ok()) return st;
  std::printf("[CreateNetwork] Creating new network: nodeID=%lu,  containerName=%s\n",
              static_cast<unsigned long>(node_id), container.c_str());
  // Starts again from a blank row, so that nothing the lookup may have left in it is stored.
  row = models::ContainerNetwork{};
  row.NodeID = node_id;
  row.ContainerName = container;
  row.Name = body.Name;
  row.IP = body.IP;
  row.Netmask = body.Netmask;
  row.Gateway = body.Gateway;
  row.Mac = body.Mac;
  row.PlatformNetwork = body.PlatformNetwork;
  // UpdateNetwork and DeleteNetwork refuse a row whose status is "up", so a new row can be changed
  // or deleted until its status becomes that.
  row.Status = "configured";
  if (Status st = row.Create(d_.db); !st.Ok()) {
    std::printf("[CreateNetwork] failed to create network: %s\n", st.Message().c_str());
    return Status(errcode::ContainerNetworkConfigAddError);
  }
  // stdout is usually fully buffered when it is not a terminal; the flush makes the lines above
  // appear now.
  std::fflush(stdout);
  return row.ID;
}

// The row is looked up by id, node and container together, so the id of another container's
// interface answers ContainerNetworkConfigNotFound instead of being changed.
Status ContainerNetworkConfig::UpdateNetwork(uint64_t node_id, const std::string& container, uint64_t network_id,
                                             const http_common::NetworkItem& body) {
  if (node_id == 0 || container.empty() || network_id == 0)
    return errcode::ContainerNameAndNodeIDAndNetworkIDRequiredError;
  if (body.Name.empty() || body.IP.empty() || body.PlatformNetwork.empty())
    return errcode::ContainerNameAndIPAndPlatformNetworkRequiredError;
  models::ContainerNetwork row;
  Status got = storage::db::First(
      d_.db,
      Statement::Of<models::ContainerNetwork>().ById(network_id).Eq("node_id", node_id).Eq("container_name", container),
      row);
  if (storage::db::IsRecordNotFound(got)) return errcode::ContainerNetworkConfigNotFound;
  if (!got.Ok()) return errcode::ContainerNetworkConfigCheckError;
  // The node holds this interface until the container stops; the stop
  // removes what the row says, so the row must keep saying it.
  if (row.Status == "up") return errcode::IsBeingUsedError.WithDetails("请先停止容器再修改网卡配置");
  if (Status st = CheckBody(node_id, body); !st.Ok()) return st;
  // Names each column it writes: the status and the owning node and container stay as they are. An
  // empty gateway or MAC in the body is written too, which clears the stored value.
  auto r = storage::db::UpdateColumns(d_.db, Statement::Of<models::ContainerNetwork>().ById(row.ID),
                                      {{"name", body.Name},
                                       {"ip", body.IP},
                                       {"netmask", body.Netmask},
                                       {"gateway", body.Gateway},
                                       {"mac", body.Mac},
                                       {"platform_network", body.PlatformNetwork}});
  if (!r) return errcode::ContainerNetworkConfigUpdateError;
  return Status::OK();
}

// Sorted by id, so the order stays the same between calls. Whether the container itself exists is
// not checked.
Expected<std::vector<http_common::NetworkItem>> ContainerNetworkConfig::ListNetworks(uint64_t node_id,
                                                                                     const std::string& container) {
  if (node_id == 0 || container.empty()) return Status(errcode::ContainerNameAndNodeIDRequiredError);
  auto rows = storage::db::Find<models::ContainerNetwork>(
      d_.db,
      Statement::Of<models::ContainerNetwork>().Eq("node_id", node_id).Eq("container_name", container).Order("`id`"));
  if (!rows) return Status(errcode::ContainerNetworkConfigListError);
  std::vector<http_common::NetworkItem> out;
  // Filled by position, in the field order of NetworkItem. The values after the id are all
  // strings, so two swapped ones would still compile.
  for (const auto& r : *rows) out.push_back({r.ID, r.Name, r.IP, r.Netmask, r.Gateway, r.Mac, r.PlatformNetwork});
  return out;
}

// One transaction covers the checks, the removal of the row and the change to the container, so a
// failure in the last step does not leave the interface deleted with access_control still on.
Status ContainerNetworkConfig::DeleteNetwork(uint64_t node_id, const std::string& container, uint64_t network_id) {
  return d_.db.Transaction([&](storage::db::Tx& tx) -> Status {
    models::ContainerNetwork row;
    Status got = storage::db::First(tx,
                                    Statement::Of<models::ContainerNetwork>()
                                        .Eq("node_id", node_id)
                                        .Eq("container_name", container)
                                        .ById(network_id),
                                    row);
    if (storage::db::IsRecordNotFound(got)) return errcode::ContainerNetworkConfigNotFound;
    if (!got.Ok()) return errcode::ContainerNetworkConfigCheckError;
    if (row.Status == "up") return errcode::IsBeingUsedError.WithDetails("请先停止容器再删除网卡配置");
    // The container's row is loaded for its Level, which decides below whether access_control
    // changes too.
    models::Cri c;
    c.NodeID = node_id;
    c.Name = container;
    if (Status st = c.GetByNodeIDAndName(tx); !st.Ok()) return errcode::ContainerNotFound;
    // The row is removed for good, not just marked as deleted, so nothing of it is left for
    // CreateNetwork's lookup to find.
    auto gone = storage::db::HardDelete(tx, Statement::Of<models::ContainerNetwork>().Unscoped().ById(row.ID));
    if (!gone) return errcode::ContainerNetworkConfigDeleteError;
    // At level 1 access_control goes off with whichever interface is deleted; the container's
    // other interfaces are not consulted. At other levels the switch is left alone.
    if (c.Level == 1) {
      auto ac = storage::db::UpdateColumns(
          tx, Statement::Of<models::Cri>().Eq("node_id", node_id).Eq("name", container), {{"access_control", false}});
      if (!ac) return errcode::ContainerAccessControlConfigUpdateError;
    }
    return Status::OK();
  });
}

}  // namespace server::service::node_network_whitelist
