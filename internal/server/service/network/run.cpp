/*
 * Brings a container's stored network settings onto its node through the agent's gRPC client when
 * it starts, and takes them off again when it stops or is uninstalled. A start creates the
 * interfaces first and fails if that fails; rate limits, address rules and process rules follow,
 * and their errors are only logged. A stop clears limits and address rules, deletes the interfaces
 * and then removes the process rules. The steps share no memory: they meet in the interface rows,
 * where creation stores the host port and the limit step stores the queue ids that later clean-up
 * reads. Process whitelist writes lock the container row first, so they cannot outlive an
 * uninstall.
 */
#include "internal/server/service/network/run.h"

#include <functional>
#include <set>
#include <thread>

#include "pkg/logger/logger.h"
#include "pkg/proto/rpcstatus/agent_error.h"

namespace server::service::network {

namespace client = service_common::client;
using storage::db::Statement;
using storage::db::Value;

namespace {

// The order by id matters: SelectMatchingNetwork falls back to the first row when no interface
// fits, so an unordered result could send the same rule to different interfaces on start and stop.
// A container without rows gives an empty list, not an error; each caller decides what that means.
Expected<std::vector<models::ContainerNetwork>> Interfaces(storage::db::DB& db, uint64_t node_id,
                                                           const std::string& name) {
  if (name.empty()) return Status::Fail("container name cannot be empty");
  auto rows = storage::db::Find<models::ContainerNetwork>(
      db, Statement::Of<models::ContainerNetwork>().Eq("node_id", node_id).Eq("container_name", name).Order("`id`"));
  if (!rows) return Status::Failf("failed to list networks for container {}: {}", name, rows.Message());
  return rows;
}

// A unique column holds NULL, never an empty text: a second empty one
// would clash.
Value OrNull(const std::string& s) { return s.empty() ? Value() : Value(s); }

// Best effort: a row that cannot be written is logged and the rest are still tried. Callers get no
// result, so the stored status may lag behind the node.
void SetRows(storage::db::DB& db, const std::vector<models::ContainerNetwork>& rows, const std::string& status) {
  for (const auto& r : rows)
    if (Status st = r.Update(db, {{"status", status}}); !st.Ok())
      logger::Errorf("Failed to update network status: %s", st.Message());
}

// Takes a point in time, not a duration, so that several calls given the same deadline share one
// budget instead of each starting a new one.
client::Ctx Until(std::chrono::system_clock::time_point deadline) { return client::Ctx::ForOperator(deadline); }

// Runs `write` in a transaction that first locks the container row of a run
// (its id, node and name) to the commit. The uninstall deletes that row and
// the network-process rows in one transaction, so what `write` stores goes
// with them or is never stored. A container installed again under the name
// has a row of its own, which a run's work must not reach. `gone` tells that
// the row was not found and nothing was written. No agent call belongs in
// `write`: the lock holds up the container's uninstall.
Status ForLiveRun(storage::db::DB& db, uint64_t cri_id, uint64_t node_id, const std::string& name, bool& gone,
                  const std::function<Status(storage::db::Tx&)>& write) {
  // Reset on each call because a caller may reuse one flag over several writes, as
  // RemoveWhitelistOnContainerStop does; the flag then speaks of the latest write only.
  gone = false;
  return db.Transaction([&](storage::db::Tx& t) -> Status {
    models::Cri cri;
    cri.ID = cri_id;
    cri.NodeID = node_id;
    cri.Name = name;
    if (Status st = cri.LockByNodeIDAndName(t); !st.Ok()) {
      // Only a missing row sets the flag. Any other lock failure leaves it false, so that callers
      // report it as a real error and do not take it for an uninstall.
      gone = storage::db::IsRecordNotFound(st);
      return st.Wrap("查询容器失败");
    }
    return write(t);
  });
}

}  // namespace

void RunSteps::Later(std::function<void()> fn) const { utils::SubmitOrRun(background_, std::move(fn)); }

// ---- sequences ---------------------------------------------------------------

Status RunSteps::AfterStart(const models::Node& node, const models::Cri& c) const {
  // Must come first: creation writes host_interface into the rows, and SetQosSync reads the rows
  // afresh from the database and skips those without it.
  if (Status st = CreateContainerNetworksSync(node, c); !st.Ok()) return st;
  AfterNetworks(node, c);
  return Status::OK();
}

// Each step is tried whatever became of the one before, and none can fail the start. A rate limit
// of zero means no limit, so the limit step runs only when at least one direction has a positive
// value.
void RunSteps::AfterNetworks(const models::Node& node, const models::Cri& c) const {
  if (c.DownloadBandwidth > 0 || c.UploadBandwidth > 0)
    if (Status st = SetQosSync(node, c); !st.Ok())
      logger::Warnf("Set QoS warning: %s (container will continue running)", st.Message());
  if (Status st = SyncContainerNetworkWhitelist(c.Name, node.ID, node.IP); !st.Ok())
    logger::Warnf("同步容器网络白名单失败: %s (容器已启动)", st.Message());
  if (Status st = SyncWhitelistOnContainerStart(c, node.ID, node.IP); !st.Ok())
    logger::Warnf("同步容器网络进程白名单失败: %s (容器已启动)", st.Message());
}

// Limits and flows are removed before the interfaces are deleted, because clearing a limit names
// the host port, which has to exist still. Errors are logged and the next step runs, so a node in
// trouble cannot keep the container from being stopped.
void RunSteps::BeforeStop(const models::Node& node, const models::Cri& c) const {
  if (c.DownloadBandwidth > 0 || c.UploadBandwidth > 0) ClearQos(node, c);
  if (Status st = RemoveContainerNetworkWhitelistRules(c.Name, node.ID, node.IP); !st.Ok())
    logger::Warnf("删除容器网络白名单OVS规则失败: %s", st.Message());
  if (Status st = DeleteContainerNetworksSync(node, c); !st.Ok())
    logger::Warnf("Container network deletion warning (container will still be stopped): %s", st.Message());
  if (Status st = RemoveWhitelistOnContainerStop(c, node.ID, node.IP); !st.Ok())
    logger::Warnf("移除容器网络进程白名单失败: %s (容器已停止)", st.Message());
}

// The rules have to go first. RulesOnNode finds the container address and bridge of each rule in
// the interface rows, and DeleteNetworkConfig removes those rows for good; in the other order it
// would find no interface and leave the flows on the node.
void RunSteps::AfterUninstall(uint64_t node_id, const std::string& name, const std::string& node_ip) const {
  if (Status st = RemoveContainerNetworkWhitelistRules(name, node_id, node_ip); !st.Ok())
    logger::Warnf("remove container network whitelist failed: %s", st.Message());
  DeleteNetworkConfig(node_id, name);
}

// ---- interfaces ------------------------------------------------------------------

Status RunSteps::CreateContainerNetworksSync(const models::Node& node, const models::Cri& c) const {
  auto rows = Interfaces(db_, node.ID, c.Name);
  if (!rows) return rows.Err();
  // A container configured without interfaces starts normally, and its status is left alone.
  if (rows->empty()) return Status::OK();
  Status st = CreateContainerNetworks(node, c, *rows);
  if (st.Ok()) return st;
  // Marks the container itself as failed, on top of what the interface rows say. If this update
  // fails too, that is only logged: the caller still gets the creation error, which is the cause.
  auto w = storage::db::UpdateColumns(db_, Statement::Of<models::Cri>().Eq("node_id", node.ID).Eq("name", c.Name),
                                      {{"status", http_common::ContainerNetworkCreateFailed}});
  if (!w) logger::Errorf("Failed to update container status: %s", w.Message());
  return st;
}

// Checks addresses, builds one request for all usable rows, sends it once and then matches the
// agent's results to the rows by interface name. Creation is all or nothing: when one interface is
// reported failed, those that succeeded are deleted again and their rows are written as "down".
Status RunSteps::CreateContainerNetworks(const models::Node& node, const models::Cri& c,
                                         std::vector<models::ContainerNetwork>& rows) const {
  if (node.IP.empty() || c.Name.empty() || c.ContainerID.empty())
    return Status::Fail("nodeIP, containerName and containerID cannot be empty");
  models::ContainerNetwork probe;
  // These checks come before the agent call, so a clash leaves nothing on the node to undo. A
  // lookup that fails counts as a clash would and ends the creation. A row without a MAC is not
  // checked for one; the address the agent reports is stored afterwards.
  for (const auto& r : rows) {
    auto ip = probe.IsActiveIPInUse(db_, node.ID, r.IP, c.Name);
    if (!ip) return Status::Failf("检查IP {} 占用状态失败: {}", r.IP, ip.Message());
    if (*ip) return Status::Failf("IP {} 已被容器 {} 使用", r.IP, (*ip)->ContainerName);
    if (r.Mac.empty()) continue;
    auto mac = probe.IsActiveMACInUse(db_, node.ID, r.Mac, c.Name);
    if (!mac) return Status::Failf("检查MAC {} 占用状态失败: {}", r.Mac, mac.Message());
    if (*mac) return Status::Failf("MAC {} 已被容器 {} 使用", r.Mac, (*mac)->ContainerName);
  }
  auto set = clients_.GetClientFactory(node.IP);
  if (!set || !set->NodeNetworkWhitelistClient)
    return Status::Failf("node network grpc client not available for IP {}", node.IP);

  nnw::RealCreateContainerNetworkRequest req;
  req.set_container_name(c.Name);
  req.set_template_level(static_cast<int32_t>(c.Level));
  req.set_node_ip(node.IP);
  std::map<std::string, std::vector<std::string>> neighbours;
  // Only level 1 sends the addresses of the other containers on the same bridge. Their rows are
  // taken whatever their status, so containers that are down are listed too.
  if (c.Level == 1) {
    for (const auto& r : rows) {
      // Two interfaces on one bridge share a single query: the first fills the list and the second
      // finds the key present.
      if (r.PlatformNetwork.empty() || neighbours.count(r.PlatformNetwork)) continue;
      auto others = storage::db::Find<models::ContainerNetwork>(db_, Statement::Of<models::ContainerNetwork>()
                                                                         .Eq("node_id", node.ID)
                                                                         .Eq("platform_network", r.PlatformNetwork)
                                                                         .Where("`container_name` <> ?", {c.Name}));
      // The entry is made before the error check on purpose of the lookup above: after a failed
      // query it stays empty, the bridge is not queried again for the next row, and creation goes
      // on without neighbours.
      auto& list = neighbours[r.PlatformNetwork];
      if (!others) {
        logger::Warnf("获取网桥 %s 上的其他容器IP失败: %s", r.PlatformNetwork, others.Message());
        continue;
      }
      std::set<std::string> seen;
      for (const auto& o : *others)
        if (!o.IP.empty() && o.IP != "0.0.0.0" && seen.insert(o.IP).second) list.push_back(o.IP);
    }
  }
  Network view(db_, clients_);
  for (const auto& r : rows) {
    if (r.Name.empty() || r.PlatformNetwork.empty()) {
      logger::Warnf("Skipping invalid network config (missing required fields): %s/%s", r.ContainerName, r.Name);
      continue;
    }
    // A row lacking a name or bridge is merely skipped, but a bridge whose address cannot be found
    // ends the whole creation. Nothing has been sent yet at this point, so there is nothing to
    // take back.
    auto bridge_ip = view.GetPlatformBridgeIP(node.ID, r.PlatformNetwork);
    if (!bridge_ip)
      return Status::Failf("获取网桥 {} 的IP失败: {}，容器网络创建已终止", r.PlatformNetwork, bridge_ip.Message());
    auto* i = req.add_interfaces();
    i->set_interface_name(r.Name);
    i->set_ip_address(r.IP);
    i->set_netmask(r.Netmask);
    i->set_gateway(r.Gateway);
    i->set_mac_address(r.Mac);
    i->set_platform_bridge(r.PlatformNetwork);
    i->set_host_interface(r.HostInterface);
    i->set_bridge_ip(*bridge_ip);
    if (c.Level == 1)
      for (const auto& ip : neighbours[r.PlatformNetwork]) i->add_bridge_container_ips(ip);
  }
  // Rows exist but none was usable, which is an error here. DeleteContainerNetworks treats the
  // same case as success, since then there is nothing to remove.
  if (req.interfaces_size() == 0) return Status::Fail("no valid network interfaces to create after validation");

  auto reply = set->NodeNetworkWhitelistClient->RealCreateContainerNetwork(client::Ctx::ForOperator(), req);
  if (!reply) {
    // The agent takes back what a failed call attached before it answers.
    SetRows(db_, rows, "down");
    return Status::Failf("gRPC network creation failed: {}", reply.Message());
  }
  std::vector<std::string> failed;
  nnw::RealDeleteContainerNetworkRequest undo;
  undo.set_container_name(c.Name);
  undo.set_node_ip(node.IP);
  for (const auto& res : reply->results())
    if (!res.success()) {
      logger::Errorf("interface %s failed: %s", res.interface_name(), res.error_message());
      failed.push_back(res.interface_name());
    }
  int write_errors = 0;
  for (const auto& r : rows) {
    // A name may occur more than once in the results. The MAC comes from its first result, while
    // the host port comes from its first successful one: for a failure followed by a success, both
    // are used. With no success host_interface becomes NULL, and deletion and rate limits later
    // skip the row.
    const nnw::InterfaceCreationResult* first = nullptr;
    const nnw::InterfaceCreationResult* ok = nullptr;
    for (const auto& res : reply->results()) {
      if (res.interface_name() != r.Name) continue;
      if (!first) first = &res;
      if (!ok && res.success()) ok = &res;
    }
    // Without a result nothing is known about this interface, so its row keeps the values it had.
    // Rows left out of the request above end up here too.
    if (!first) {
      logger::Warnf("No creation result found for interface %s", r.Name);
      continue;
    }
    if (ok && !failed.empty()) {
      // This one exists on the node while others failed: it goes again
      // below, with the port the node reported.
      auto* d = undo.add_interfaces();
      d->set_interface_name(r.Name);
      d->set_platform_bridge(r.PlatformNetwork);
      d->set_host_interface(ok->host_interface());
      d->set_container_ip(r.IP);
      d->set_netmask(r.Netmask);
      // Reuses the bridge address that was sent for creation, so that the deletion names the same
      // one and needs no second lookup.
      for (const auto& i : req.interfaces())
        if (i.interface_name() == r.Name) d->set_bridge_ip(i.bridge_ip());
    }
    // Only an interface that exists on the node is "up": an "up" row
    // holds its address against every other container of the node.
    Status st = r.Update(db_, {{"host_interface", OrNull(ok ? ok->host_interface() : "")},
                               {"mac", first->mac_address()},
                               {"status", ok && failed.empty() ? "up" : "down"}});
    if (!st.Ok()) {
      // A failed write does not fail the creation. The interfaces are on the node by now, so the
      // outcome follows the agent's results alone.
      ++write_errors;
      logger::Errorf("failed to update network %s: %s", r.Name, st.Message());
    }
  }
  if (write_errors > 0) logger::Errorf("Encountered %d database update errors", write_errors);
  if (failed.empty()) return Status::OK();
  if (undo.interfaces_size() > 0) {
    // The rows were already written as "down" above, so a failed take-back is only logged and the
    // caller still receives the list of interfaces that could not be created.
    auto d = set->NodeNetworkWhitelistClient->RealDeleteContainerNetwork(client::Ctx::ForOperator(), undo);
    if (!d || !d->overall_success())
      logger::Errorf("failed to take back the interfaces of %s: %s", c.Name, d ? "partial" : d.Message());
  }
  return Status::Failf("network creation partially failed for interfaces: [{}]", fmt::join(failed, " "));
}

Status RunSteps::DeleteContainerNetworksSync(const models::Node& node, const models::Cri& c) const {
  Status st = DeleteContainerNetworks(node, c);
  // Wrap is applied without a check: the callers count on it to leave an OK status OK and to add
  // its text only to an error.
  return st.Wrap("delete networks failed");
}

// Deletes in one agent call the interfaces that have a host port and marks the rows "down". The
// rows themselves stay, with their host port, since the container may start again; only
// DeleteNetworkConfig removes them.
Status RunSteps::DeleteContainerNetworks(const models::Node& node, const models::Cri& c) const {
  auto rows = Interfaces(db_, node.ID, c.Name);
  if (!rows) return rows.Err().Wrap("get network configs failed");
  if (rows->empty()) return Status::OK();
  auto set = clients_.GetClientFactory(node.IP);
  if (!set) return Status::Failf("failed to initialize gRPC client for node {}", node.IP);
  if (!set->NodeNetworkWhitelistClient) return Status::Failf("node network client not available for IP {}", node.IP);
  nnw::RealDeleteContainerNetworkRequest req;
  req.set_container_name(c.Name);
  req.set_node_ip(node.IP);
  Network view(db_, clients_);
  for (const auto& r : *rows) {
    if (r.Name.empty() || r.PlatformNetwork.empty()) {
      logger::Warnf("Skipping invalid network config: %s/%s", r.ContainerName, r.Name);
      continue;
    }
    // A row that never came up has nothing on the node.
    if (r.HostInterface.empty()) continue;
    auto bridge_ip = view.GetPlatformBridgeIP(node.ID, r.PlatformNetwork);
    if (!bridge_ip)
      return Status::Failf("获取网桥 {} 的IP失败: {}，容器网络删除已终止", r.PlatformNetwork, bridge_ip.Message());
    auto* i = req.add_interfaces();
    i->set_interface_name(r.Name);
    i->set_platform_bridge(r.PlatformNetwork);
    i->set_host_interface(r.HostInterface);
    i->set_container_ip(r.IP);
    i->set_netmask(r.Netmask);
    i->set_bridge_ip(*bridge_ip);
  }
  // Nothing to delete on the node is a success without an agent call, but the rows still go
  // "down", so that they no longer hold their addresses against other containers.
  if (req.interfaces_size() == 0) {
    SetRows(db_, *rows, "down");
    return Status::OK();
  }
  auto reply = set->NodeNetworkWhitelistClient->RealDeleteContainerNetwork(client::Ctx::ForOperator(), req);
  // With no answer it is unknown what the node still has, so the rows keep their status and an
  // "up" row keeps its address reserved.
  if (!reply) return Status::Failf("gRPC network deletion failed: {}", reply.Message());
  std::vector<std::string> failed;
  for (const auto& res : reply->results())
    if (!res.success()) {
      logger::Errorf("delete interface %s failed: %s", res.interface_name(), res.error_message());
      failed.push_back(res.interface_name());
    }
  // Once the agent has answered, the rows go "down" together, including those of interfaces
  // reported as failed. The failures are still returned by name below.
  SetRows(db_, *rows, "down");
  if (!failed.empty()) return Status::Failf("failed to delete interfaces: [{}]", fmt::join(failed, " "));
  return Status::OK();
}

// ---- rate limits -------------------------------------------------------------------

Status RunSteps::SetQosSync(const models::Node& node, const models::Cri& c) const {
  // Sends separate requests for each interface, the download limit as egress of the host port and
  // the upload limit as ingress. Unlike creation this is not all or nothing: limits already set
  // stay when a later interface fails.
  auto rows = Interfaces(db_, node.ID, c.Name);
  if (!rows) return Status::Fail("failed to get container networks");
  auto set = clients_.GetClientFactory(node.IP);
  if (!set) return Status::Fail("failed to connect to node GRPC service");
  // Keeps only the latest failure. With three interfaces where the first fails and the others
  // succeed, the result is still the first one's error, because success does not overwrite it.
  Status last;
  for (const auto& r : *rows) {
    if (r.HostInterface.empty()) continue;
    nnw::RateLimitRequest req;
    req.set_container_name(c.Name);
    auto* port = req.add_port_configs();
    port->set_host_interface(r.HostInterface);
    port->set_qos_id(r.EgressQosID);
    port->set_queue_id(r.EgressQueueID);
    if (c.DownloadBandwidth > 0) {
      // The stored figure is megabytes per second and the agent takes bits per second: 10 becomes
      // 80,000,000. The cast comes before the multiplication because 600 already gives
      // 4,800,000,000, which does not fit in 32 bits.
      req.mutable_egress()->set_rate_bps(static_cast<uint64_t>(c.DownloadBandwidth) * 8000000ULL);
      auto reply = set->NodeNetworkWhitelistClient->SetRateLimit(client::Ctx::ForOperator(), req);
      if (!reply) {
        logger::Errorf("设置下载限速失败(接口:%s): %s", r.HostInterface, reply.Message());
        last = Status::Failf("download limit setting failed for interface {}", r.HostInterface);
        // Goes to the next interface, so after a failed download limit the upload limit of this
        // one is not tried.
        continue;
      }
      // The ids the node assigned must be stored: ClearQos clears an egress limit only for a row
      // that has a qos id. The request names one port, so the first applied rule is the one read.
      if (reply->applied_rules_size() > 0) {
        const auto& e = reply->applied_rules(0);
        if (Status st =
                r.Update(db_, {{"egress_qos_id", OrNull(e.qos_id())}, {"egress_queue_id", OrNull(e.queue_id())}});
            !st.Ok())
          logger::Errorf("更新QoS ID失败: %s", st.Message());
      }
    }
    if (c.UploadBandwidth > 0) {
      // The same scale as the download limit but in kilobits: 10 becomes 80,000 kbps, which equals
      // 80,000,000 bps. No ids are stored for this direction.
      req.mutable_ingress()->set_rate_kbps(static_cast<uint64_t>(c.UploadBandwidth) * 8000ULL);
      auto reply = set->NodeNetworkWhitelistClient->SetRateLimit(client::Ctx::ForOperator(), req);
      if (!reply) {
        logger::Errorf("设置上传限速失败(接口:%s): %s", r.HostInterface, reply.Message());
        last = Status::Failf("upload limit setting failed for interface {}", r.HostInterface);
      }
    }
  }
  return last;
}

void RunSteps::ClearQos(const models::Node& node, const models::Cri& c) const {
  auto rows = Interfaces(db_, node.ID, c.Name);
  if (!rows) {
    logger::Warnf("QoS cleanup warning: failed to get network configs: %s", rows.Message());
    return;
  }
  auto set = clients_.GetClientFactory(node.IP);
  if (!set) {
    logger::Warnf("QoS cleanup warning: cannot connect to node GRPC service: %s", node.IP);
    return;
  }
  // One deadline covers the agent calls for all interfaces together, so a slow node delays the
  // stop by a bounded time however many interfaces there are. Calls made after it has passed get
  // the same expired deadline.
  const auto deadline = std::chrono::system_clock::now() + opts_.clear_qos_limit;
  int errors = 0;
  for (const auto& r : *rows) {
    if (r.HostInterface.empty()) continue;
    // An empty id means that no egress limit is recorded for the port, so there is nothing to name
    // in a request. On success both ids are set to NULL, which keeps a later clean-up from
    // clearing them twice.
    if (!r.EgressQosID.empty()) {
      nnw::ClearRateLimitRequest req;
      req.set_container_name(c.Name);
      auto* p = req.add_ports();
      p->set_host_interface(r.HostInterface);
      p->set_qos_id(r.EgressQosID);
      p->set_queue_id(r.EgressQueueID);
      req.set_direction(nnw::EGRESS);
      auto reply = set->NodeNetworkWhitelistClient->ClearRateLimit(Until(deadline), req);
      if (!reply) {
        ++errors;
        logger::Warnf("QoS cleanup warning: failed to clear egress rate limit (iface:%s): %s", r.HostInterface,
                      reply.Message());
      } else if (!reply->success()) {
        // The node still holds the records: the ids stay so that the next
        // clean-up can find them.
        ++errors;
        logger::Warnf("QoS cleanup warning: failed to clear egress rate limit (iface:%s): %s", r.HostInterface,
                      reply->message());
      } else if (Status st = r.Update(db_, {{"egress_qos_id", Value()}, {"egress_queue_id", Value()}}); !st.Ok()) {
        logger::Warnf("QoS cleanup warning: failed to update egress QoS DB record: %s", st.Message());
      }
    }
    // Ingress limits leave no id in the row, so it cannot be told from here whether one was set.
    // The request is therefore sent for each interface with a host port and names the port alone.
    nnw::ClearRateLimitRequest req;
    req.set_container_name(c.Name);
    req.add_ports()->set_host_interface(r.HostInterface);
    req.set_direction(nnw::INGRESS);
    auto reply = set->NodeNetworkWhitelistClient->ClearRateLimit(Until(deadline), req);
    if (!reply) {
      ++errors;
      logger::Warnf("QoS cleanup warning: failed to clear ingress rate limit (iface:%s): %s", r.HostInterface,
                    reply.Message());
    }
  }
  if (errors == 0)
    logger::Infof("QoS cleanup completed successfully");
  else
    logger::Warnf("QoS cleanup completed with %d errors", errors);
}

// ---- whitelist rules -----------------------------------------------------------------

Status RunSteps::SyncContainerNetworkWhitelist(const std::string& name, uint64_t node_id,
                                               const std::string& node_ip) const {
  return RulesOnNode(name, node_id, node_ip, true);
}

Status RunSteps::RemoveContainerNetworkWhitelistRules(const std::string& name, uint64_t node_id,
                                                      const std::string& node_ip) const {
  return RulesOnNode(name, node_id, node_ip, false);
}

// Start and stop share this one walk so that they choose interface, address and protocols alike;
// only the request at the end differs. Rules are read from the database and left unchanged there,
// which is why a stopped container gets them back at its next start.
Status RunSteps::RulesOnNode(const std::string& name, uint64_t node_id, const std::string& node_ip, bool add) const {
  auto rules = models::GetWhitelistsByContainer(db_, node_id, name);
  if (!rules) {
    logger::Errorf("查询容器网络白名单失败: %s", rules.Message());
    return rules.Err();
  }
  // Asked before the interfaces are read: a container with no rules is fine even if it has no
  // interface, whereas rules without an interface to carry them are an error.
  if (rules->empty()) {
    logger::Infof(add ? "容器 %s 没有网络白名单规则，跳过同步" : "容器 %s 没有网络白名单规则，跳过删除", name);
    return Status::OK();
  }
  auto rows = Interfaces(db_, node_id, name);
  if (!rows) {
    logger::Errorf("查询容器网络配置失败: %s", rows.Message());
    return rows.Err();
  }
  if (rows->empty()) {
    logger::Warnf(add ? "容器 %s 没有网络配置，无法同步白名单" : "容器 %s 没有网络配置，无法删除白名单规则", name);
    return Status::Fail("容器网络配置不存在");
  }
  auto set = clients_.GetClientFactory(node_ip);
  if (!set) {
    logger::Errorf("获取gRPC客户端失败: nodeIP=%s", node_ip);
    return Status::Fail("获取gRPC客户端失败");
  }
  int done = 0;
  for (const auto& rule : *rules) {
    // The interface the rule's service chose when it added the rule, so
    // that a stop removes exactly the flows a start or an edit put there.
    auto iface = SelectMatchingNetwork(*rows, rule.CIDR);
    if (!iface) {
      logger::Errorf("未找到匹配的容器网络: CIDR=%s, err=%s", rule.CIDR, iface.Message());
      continue;
    }
    std::vector<nnw::Protocol> protocols;
    for (const auto& p : SplitProtocols(rule.Protocol)) {
      // Each name is converted alone, so an unknown one drops out by itself: "tcp,xyz" still sends
      // TCP. Passing the whole list would tie the known names to the unknown one. A rule left with
      // no protocol at all is skipped.
      auto one = ToAgentProtocols({p}, false);
      if (one)
        protocols.push_back(one->front());
      else
        logger::Warnf("不支持的协议: %s", p);
    }
    if (protocols.empty()) {
      logger::Warnf("白名单规则无有效协议: whitelistID=%d", rule.ID);
      continue;
    }
    if (add) {
      nnw::AddContainerNetworkRuleRequest req;
      req.set_container_name(name);
      req.set_container_ip(iface->IP);
      *req.mutable_network() = CidrAddress(rule.CIDR);
      req.set_port(static_cast<uint32_t>(rule.Port));
      for (auto p : protocols) req.add_protocols(p);
      req.set_platform_bridge(iface->PlatformNetwork);
      auto r = set->NodeNetworkWhitelistClient->AddContainerNetworkRule(client::Ctx::ForOperator(), req);
      // Two kinds of failure count alike: the call gave no reply, or the agent replied that it did
      // not succeed. Either way the rule is not counted and the next one is tried.
      if (!r || !r->success()) {
        logger::Errorf("重新添加白名单规则失败: whitelistID=%d, CIDR=%s, err=%s, msg=%s", rule.ID, rule.CIDR,
                       r ? "" : r.Message(), r ? r->msg() : "");
        continue;
      }
      logger::Infof("成功重新添加白名单规则: whitelistID=%d, CIDR=%s, Port=%d", rule.ID, rule.CIDR, rule.Port);
    } else {
      nnw::DeleteContainerNetworkRuleRequest req;
      auto* ru = req.mutable_rule();
      *ru->mutable_network() = CidrAddress(rule.CIDR);
      ru->set_port(static_cast<uint32_t>(rule.Port));
      for (auto p : protocols) ru->add_protocols(p);
      req.set_containerip(iface->IP);
      req.set_platform_bridge(iface->PlatformNetwork);
      req.set_container_name(name);
      auto r = set->NodeNetworkWhitelistClient->DeleteContainerNetworkRule(client::Ctx::ForOperator(), req);
      if (!r || !r->success()) {
        logger::Errorf("删除白名单OVS规则失败: whitelistID=%d, CIDR=%s, err=%s", rule.ID, rule.CIDR,
                       r ? r->msg() : r.Message());
        continue;
      }
      logger::Infof("成功删除白名单OVS规则: whitelistID=%d, CIDR=%s, Port=%d", rule.ID, rule.CIDR, rule.Port);
    }
    ++done;
  }
  logger::Infof(add ? "容器网络白名单同步完成: container=%s, 成功=%d/%d"
                    : "容器网络白名单OVS规则删除完成: container=%s, 成功=%d/%d",
                name, done, rules->size());
  // The rule list is not empty here, so zero means that each one failed. One success out of three
  // is still reported as OK, with 1/3 in the log line above.
  if (done == 0) return Status::Fail(add ? "所有白名单规则重建失败" : "所有白名单OVS规则删除失败");
  return Status::OK();
}

// ---- network-process whitelist ------------------------------------------------------------

Status RunSteps::SyncWhitelistOnContainerStart(const models::Cri& c, uint64_t node_id,
                                               const std::string& node_ip) const {
  if (c.ContainerID.empty()) return Status::Fail("无效的容器ID");
  // Names and ids are captured by value because the caller's container and node records may be
  // gone when the task runs. The object itself is captured by pointer and must outlive the task.
  // The OK returned below says only that the work was handed over, not that it succeeded.
  Later([this, cri_id = c.ID, name = c.Name, node_id, docker_id = c.ContainerID, node_ip] {
    std::this_thread::sleep_for(opts_.sync_delay);
    SyncProcessWhitelist(cri_id, name, node_id, docker_id, node_ip);
  });
  return Status::OK();
}

// Binds the stored whitelist to the new Docker id, then adds its rules on the node. The database
// part is one locked transaction that ends before the first agent call. If a rule fails for a
// reason other than a missing path, the rules added so far are deleted again.
void RunSteps::SyncProcessWhitelist(uint64_t cri_id, const std::string& name, uint64_t node_id,
                                    const std::string& docker_id, const std::string& node_ip) const {
  // Taken when the work begins, after the delay, so the delay does not eat into the budget. The
  // same deadline also limits the rollback and the final switch-off.
  const auto deadline = std::chrono::system_clock::now() + opts_.sync_budget;
  using Config = models::ContainerNetworkProcessWhitelistConfig;
  using Item = models::ContainerNetworkProcessWhitelistItem;
  bool gone = false;
  // The row of the start: a container installed again under the name during
  // the delay keeps its rows from this start's Docker id.
  Status tx = ForLiveRun(db_, cri_id, node_id, name, gone, [&](storage::db::Tx& t) -> Status {
    Config row;
    row.NodeID = node_id;
    row.ContainerName = name;
    Status got = row.GetByNodeAndContainerName(t);
    if (storage::db::IsRecordNotFound(got)) {
      // A first start creates the row switched off, so that the read after the transaction finds
      // one.
      row.ContainerID = docker_id;
      row.Enabled = false;
      if (Status st = storage::db::Create(t, row); !st.Ok()) return st.Wrap("创建配置失败");
    } else if (!got.Ok()) {
      return got.Wrap("查询配置失败");
    } else if (row.ContainerID != docker_id) {
      auto w = storage::db::UpdateColumns(t, Statement::Of<Config>().ById(row.ID), {{"container_id", docker_id}});
      if (!w) return w.Err().Wrap("更新容器ID失败");
    }
    // The items are updated even when the config row already had this id, since the two tables are
    // written separately and a stop empties the id in both.
    auto w = storage::db::UpdateColumns(t, Statement::Of<Item>().Eq("node_id", node_id).Eq("container_name", name),
                                        {{"container_id", docker_id}});
    return w.Err().Wrap("批量更新条目失败");
  });
  // Has to be asked before the status: a missing container row also makes the transaction fail,
  // and an ordinary uninstall during the delay would then be logged as a database error.
  if (gone) {
    logger::Infof("容器%s已卸载，不再同步网络进程白名单: nodeID=%d", name, node_id);
    return;
  }
  if (!tx.Ok()) {
    logger::Errorf("数据库事务失败: %s", tx.Message());
    return;
  }
  Config row;
  row.NodeID = node_id;
  row.ContainerName = name;
  if (Status st = row.GetByNodeAndContainerName(db_); !st.Ok()) {
    logger::Errorf("获取配置失败: %s", st.Message());
    return;
  }
  auto set = clients_.GetClientFactory(node_ip);
  auto enable = [&](bool on) -> Status {
    // The client may be missing, and this turns that into an error status where a call through it
    // would crash. With the whitelist off and no items the switch is not used, so a missing client
    // goes unnoticed.
    if (!set) return Status::Failf("no agent client for node {}", node_ip);
    nnw::EnableContainerNetworkProcessWhitelistRequest req;
    req.set_container_id(docker_id);
    req.set_enabled(on);
    return set->NodeNetworkWhitelistClient->EnableContainerNetworkProcessWhitelist(Until(deadline), req).Err();
  };
  if (row.Enabled) {
    if (Status st = enable(true); !st.Ok()) {
      logger::Errorf("永久启用失败: %s", st.Message());
      return;
    }
  }
  Item q;
  q.NodeID = node_id;
  q.ContainerName = name;
  auto items = q.ListWhitelistByNodeAndContainer(db_);
  if (!items) {
    logger::Errorf("查询条目失败: %s", items.Message());
    return;
  }
  bool temporary = false;
  // The whitelist is off but has rules to load, so it is switched on at the node just while they
  // are added. The database row stays off throughout.
  if (!items->empty() && !row.Enabled) {
    if (Status st = enable(true); !st.Ok()) {
      logger::Errorf("临时启用失败: %s", st.Message());
      return;
    }
    temporary = true;
  }
  // Holds pointers into the item list, which is not changed until the function ends, so they stay
  // valid for the rollback.
  std::vector<const Item*> added;
  bool failed = false;
  for (const auto& it : *items) {
    if (std::chrono::system_clock::now() >= deadline) {
      logger::Errorf("规则同步超时，已取消");
      return;
    }
    nnw::AddContainerNetworkProcessRuleRequest req;
    req.set_container_id(docker_id);
    req.set_process_path(it.ProcessPath);
    Status st = set ? set->NodeNetworkWhitelistClient->AddContainerNetworkProcessRule(Until(deadline), req).Err()
                    : Status::Fail("no agent client");
    if (st.Ok()) {
      added.push_back(&it);
    } else if (proto::rpcstatus::AgentErrorIs(st, errcode::InvalidPathError)) {
      logger::Warnf("路径不存在，跳过同步 Path:%s Error:%s", it.ProcessPath, st.Message());
    } else {
      logger::Errorf("规则同步失败 Path:%s Error:%s", it.ProcessPath, st.Message());
      failed = true;
    }
  }
  if (failed) {
    // The client is used unchecked here because an item gets into this list only after a
    // successful call through it.
    for (const auto* it : added) {
      nnw::DeleteContainerNetworkProcessRuleRequest req;
      req.set_process_path(it->ProcessPath);
      req.set_container_id(docker_id);
      if (auto r = set->NodeNetworkWhitelistClient->DeleteContainerNetworkProcessRule(Until(deadline), req); !r)
        logger::Errorf("规则回滚失败 ID:%d Path:%s Error:%s", it->ID, it->ProcessPath, r.Message());
    }
  }
  // Comes after the rollback, so that those deletions still happen while the whitelist is switched
  // on.
  if (temporary)
    if (Status st = enable(false); !st.Ok()) logger::Errorf("状态恢复失败: %s", st.Message());
  if (!failed) logger::Infof("成功同步 %d/%d 条规则到容器 %s", added.size(), items->size(), docker_id);
}

// Removes the process rules from the node and detaches the stored whitelist from the Docker id,
// keeping the items for the next start. A whitelist that is off is switched on for the removal, in
// the database and on the node, and off again afterwards.
Status RunSteps::RemoveWhitelistOnContainerStop(const models::Cri& c, uint64_t node_id,
                                                const std::string& node_ip) const {
  const std::string& name = c.Name;
  const std::string& docker_id = c.ContainerID;
  // Without a Docker id there is no container on the node to address, so the stop has nothing to
  // do.
  if (docker_id.empty()) return Status::OK();
  using Config = models::ContainerNetworkProcessWhitelistConfig;
  using Item = models::ContainerNetworkProcessWhitelistItem;
  // Each write of the stop locks the row of this very container on its own,
  // never across the agent calls between them: an uninstall that commits
  // meanwhile takes the rows with it, and the writes after it find the row
  // gone and store nothing, neither a new switch row nor one of a container
  // installed again under the name.
  bool gone = false;
  auto write = [&](const std::function<Status(storage::db::Tx&)>& fn) {
    return ForLiveRun(db_, c.ID, node_id, name, gone, fn);
  };
  // Writes the whole config row, Docker id included. Any call to this must therefore come before
  // clear_ids, or the id just emptied would be stored again.
  auto set_switch = [&](bool enabled) {
    return write([&](storage::db::Tx& t) {
      Config save;
      save.NodeID = node_id;
      save.ContainerName = name;
      save.ContainerID = docker_id;
      save.Enabled = enabled;
      return save.CreateOrUpdate(t);
    });
  };
  // Both tables change in one transaction, so the config cannot lose its id while the items keep
  // theirs. A container row that is gone is no error here, as the uninstall took these rows along.
  auto clear_ids = [&] {
    Status st = write([&](storage::db::Tx& t) -> Status {
      auto a = storage::db::UpdateColumns(t, Statement::Of<Config>().Eq("node_id", node_id).Eq("container_name", name),
                                          {{"container_id", ""}});
      if (!a) return a.Err().Wrap("清空配置 containerID 失败");
      auto b = storage::db::UpdateColumns(t, Statement::Of<Item>().Eq("node_id", node_id).Eq("container_name", name),
                                          {{"container_id", ""}});
      return b.Err().Wrap("清空条目 containerID 失败");
    });
    if (!st.Ok() && !gone) logger::Errorf("%s", st.Message());
  };
  Config row;
  row.NodeID = node_id;
  row.ContainerName = name;
  Status got = row.GetByNodeAndContainerName(db_);
  // A missing config row is not a failure: it counts as a whitelist that is off. For a real read
  // error the ids are still cleared before returning, as on the other error paths.
  if (!got.Ok() && !storage::db::IsRecordNotFound(got)) {
    clear_ids();
    return got.Wrap("查询白名单配置失败");
  }
  bool on = got.Ok() && row.Enabled;
  Item q;
  q.NodeID = node_id;
  q.ContainerName = name;
  auto items = q.ListWhitelistByNodeAndContainer(db_);
  if (!items) {
    clear_ids();
    return items.Err().Wrap("查询白名单条目失败");
  }
  auto set = clients_.GetClientFactory(node_ip);
  auto enable = [&](bool v) -> Status {
    if (!set) return Status::Failf("no agent client for node {}", node_ip);
    nnw::EnableContainerNetworkProcessWhitelistRequest req;
    req.set_container_id(docker_id);
    req.set_enabled(v);
    return set->NodeNetworkWhitelistClient->EnableContainerNetworkProcessWhitelist(client::Ctx::ForOperator(), req)
        .Err();
  };
  bool restore = false;
  if (!on) {
    // The database is switched first and the node second. If the first write fails the node has
    // not been touched; if the node then refuses, the database is put back to off, so the two
    // agree again.
    if (Status st = set_switch(true); !st.Ok()) {
      if (gone) {
        // Nothing left to remove: the uninstall took the container off the
        // node before it deleted the row.
        logger::Infof("容器%s已卸载，不再移除网络进程白名单: nodeID=%d", name, node_id);
        return Status::OK();
      }
      clear_ids();
      return st.Wrap("临时启用白名单失败(数据库)");
    }
    if (Status st = enable(true); !st.Ok()) {
      if (Status s2 = set_switch(false); !s2.Ok() && !gone)
        logger::Errorf("恢复白名单状态失败(数据库): %s", s2.Message());
      clear_ids();
      return st.Wrap("临时启用白名单失败(节点)");
    }
    // Set only once both sides are on. A whitelist that was on from the start leaves this false
    // and stays on.
    restore = true;
  }
  Status result;
  for (const auto& it : *items) {
    nnw::DeleteContainerNetworkProcessRuleRequest req;
    req.set_process_path(it.ProcessPath);
    req.set_container_id(docker_id);
    Status st =
        set ? set->NodeNetworkWhitelistClient->DeleteContainerNetworkProcessRule(client::Ctx::ForOperator(), req).Err()
            : Status::Fail("no agent client");
    if (!st.Ok()) {
      result = Status::Failf("删除节点白名单规则失败(路径:{}): {}", it.ProcessPath, st.Message());
      // The first failed deletion ends the loop and the remaining items are not tried. The steps
      // below still run, so the switch is restored and the ids are cleared before the error is
      // returned.
      break;
    }
  }
  // The failures here are only logged and do not change the result, which reports on the rule
  // deletions alone.
  if (restore) {
    if (Status st = set_switch(false); !st.Ok() && !gone)
      logger::Errorf("恢复白名单状态失败(数据库): %s", st.Message());
    if (Status st = enable(false); !st.Ok()) logger::Errorf("恢复白名单状态失败(节点): %s", st.Message());
  }
  // Last on purpose: set_switch(false) has just written the Docker id again.
  clear_ids();
  return result;
}

// Works on the caller's executor, which has to be the transaction that deletes the container row.
// ForLiveRun relies on that: a start or stop still running then either commits before the
// deletion, and its rows go with it, or finds no container row and writes nothing.
Status RunSteps::CleanWhitelistOnContainerUninstall(storage::db::Executor& tx, const std::string& name,
                                                    uint64_t node_id) const {
  // The lambda gathers the two exits so that the outcome is logged in one place. When the first
  // delete fails the second is not tried, and the returned error lets the caller abandon its
  // transaction.
  Status st = [&]() -> Status {
    auto a = storage::db::HardDelete(tx, Statement::Of<models::ContainerNetworkProcessWhitelistConfig>()
                                             .Unscoped()
                                             .Eq("node_id", node_id)
                                             .Eq("container_name", name));
    if (!a) return a.Err().Wrap("物理删除白名单配置失败");
    auto b = storage::db::HardDelete(tx, Statement::Of<models::ContainerNetworkProcessWhitelistItem>()
                                             .Unscoped()
                                             .Eq("node_id", node_id)
                                             .Eq("container_name", name));
    return b.Err().Wrap("物理删除白名单条目失败");
  }();
  if (!st.Ok())
    logger::Errorf("清理容器%s的白名单数据失败: nodeID=%d, error=%s", name, node_id, st.Message());
  else
    logger::Infof("成功清理容器%s的白名单数据: nodeID=%d", name, node_id);
  return st;
}

void RunSteps::DeleteNetworkConfig(uint64_t node_id, const std::string& name) const {
  // Node and name together identify the container, since another node may have one of the same
  // name. A failure is only logged, and the rows then remain.
  auto r = storage::db::HardDelete(
      db_, Statement::Of<models::ContainerNetwork>().Unscoped().Eq("node_id", node_id).Eq("container_name", name));
  if (!r)
    logger::Errorf("[Container] Async delete network configs  failed (node=%d, container=%s): %s", node_id, name,
                   r.Message());
}

}  // namespace server::service::network
