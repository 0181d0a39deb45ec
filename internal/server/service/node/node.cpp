#include "internal/server/service/node/node.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/server/service/node/samples.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/stats.h"
#include "pkg/utils/json_parse.h"
#include "pkg/utils/task_pool.h"

namespace server::service::node {

namespace models = storage::db::models;
namespace client = service_common::client;

namespace {

// Whether the agent answered the ping. An agent that shed it under CPU load
// answered too: it is there, behind its certificate, only busy; dropping
// its set would fail the operator's next calls as if the node were gone.
bool Pong(client::Node& c, const client::Ctx& ctx) {
  ::node::Request req;
  req.set_ping("ping");
  auto r = c.Ping(ctx, req);
  if (!r.Ok()) {
    if (!client::IsShed(r.Err())) return false;
    logger::Warnf("node busy, its ping was shed: %s", r.Message());
    return true;
  }
  return r->pong() == "pong";
}

// Fills the metric members of the item from the node's newest host sample;
// false when there is none or it does not decode.
bool FillSystemMetrics(storage::db::DB& db, http_common::NodeItem& item) {
  models::SystemStats row;
  if (!row.Get(db, item.IP).Ok()) return false;
  auto j = utils::ParseJSONOrDiscarded(row.Metrics);
  if (!j.is_object()) return false;
  struct Member {
    const char* key;
    double* out;
  } members[] = {
      {"cpuu", &item.CPUUsage},   {"ctotal", &item.CPUCores},  {"mu", &item.MemoryUsage},
      {"m", &item.MemoryTotal},   {"d", &item.FilesystemSize}, {"du", &item.FilesystemUsage},
      {"dr", &item.DiskReadIops}, {"dw", &item.DiskWriteIops}, {"ns", &item.NetworkSent},
      {"nr", &item.NetworkRecv},
  };
  double values[std::size(members)];
  for (size_t i = 0; i < std::size(members); ++i) {
    auto v = SampleNumber(j, members[i].key);
    if (!v) return false;
    values[i] = *v;
  }
  for (size_t i = 0; i < std::size(members); ++i) *members[i].out = values[i];
  return true;
}

// The number of containers in the node's newest container sample; 0 when
// there is none or it does not decode.
int64_t RunningContainers(storage::db::DB& db, const std::string& ip) {
  models::ContainerStats row;
  if (!row.Get(db, ip).Ok()) return 0;
  auto j = utils::ParseJSONOrDiscarded(row.Metrics);
  if (!j.is_array()) return 0;
  for (const auto& e : j)
    if (!e.is_object()) return 0;
  return static_cast<int64_t>(j.size());
}

}  // namespace

bool Service::PingNodeGrpcClient(const std::string& ip) {
  auto channel = service_common::DialAgent(ip, cfg_.Server, std::chrono::seconds(30));
  if (!channel.Ok()) {
    logger::Errorf("Connect node erros: %s", channel.Message());
    return false;
  }
  auto c = client::NewNodeClient(*channel);
  return Pong(*c, client::Ctx::WithTimeout(kProbeTimeout));
}

bool Service::GetNodeStatus(const std::string& ip) {
  if (auto set = clients_.GetClientFactory(ip); set && Pong(*set->NodeClient, client::Ctx::WithTimeout(kProbeTimeout)))
    return true;
  if (!PingNodeGrpcClient(ip)) return false;
  // Replaced in one step: no look-up in between finds the node without a set.
  (void)clients_.AddClientFactory(ip);
  return true;
}

Expected<uint64_t> Service::Create(const std::string& name, const std::string& description, const std::string& ip) {
  models::Node n;
  n.Name = name;
  n.IP = ip;
  auto by_name = n.GetNodeCountByName(db_);
  if (!by_name) return by_name.Err();
  auto by_ip = n.GetNodeCountByIP(db_);
  if (!by_ip) return by_ip.Err();
  if (*by_name > 0 || *by_ip > 0) return errcode::IsExistsError;
  if (!PingNodeGrpcClient(ip)) return errcode::NodePingError;
  n.Description = description;
  Status st = n.Create(db_);
  (void)clients_.AddClientFactory(ip);
  if (!st.Ok()) return st;
  return n.ID;
}

Status Service::UpdateNode(uint64_t id, const std::string& name, const std::string& ip,
                           const std::string& description) {
  models::Node n;
  n.ID = id;
  if (Status st = n.Get(db_); !st.Ok()) return st;
  n.Description = description;
  if (name != n.Name) {
    n.Name = name;
    auto count = n.GetNodeCountByName(db_);
    if (!count) return count.Err();
    if (*count > 0) return errcode::IsExistsError;
  }
  if (ip != n.IP) {
    std::string old_ip = n.IP;
    n.IP = ip;
    auto count = n.GetNodeCountByIP(db_);
    if (!count) return count.Err();
    if (*count > 0) return errcode::IsExistsError;
    if (!PingNodeGrpcClient(ip)) return errcode::NodePingError;
    (void)clients_.AddClientFactory(ip);
    clients_.Remove(old_ip);
  }
  return n.Update(db_);
}

Status Service::DeleteNode(uint64_t id) {
  models::Node n;
  n.ID = id;
  if (Status st = n.Get(db_); !st.Ok()) return st;
  auto containers = n.GetContainerCount(db_);
  if (!containers) return containers.Err();
  if (*containers > 0) return errcode::NodeHasContainerError;
  clients_.Remove(n.IP);
  return n.Delete(db_);
}

Expected<http_common::NodeList> Service::List(const http_common::Queries& q) {
  http_common::NodeList out;
  out.Page = q.pager->Page;
  out.PageSize = q.pager->PageSize;
  models::Node n;
  auto items = n.ListWithQuery(db_, q);
  if (!items) return items.Err();
  for (auto& item : *items) {
    // Containers and alerts are counted whether or not the node has
    // metrics yet: a node the metrics pull has not reached still has them.
    if (FillSystemMetrics(db_, item)) item.RunningContainer = RunningContainers(db_, item.IP);
    models::Cri cri;
    cri.NodeID = item.ID;
    item.AllContainer = cri.CountByNodeID(db_).ValueOr(0);
    models::Alert alert;
    alert.NodeId = item.ID;
    for (const auto& group : alert.AlertCountByNodeAndNotReaded(db_)) {
      if (group.AlertType == "node") item.NodeAlert = group.Count;
      if (group.AlertType == "container") item.ContainerAlert = group.Count;
    }
  }
  out.Nodes = std::move(*items);
  auto total = n.Count(db_, q.query);
  if (!total) return total.Err().Wrap("dbNode.Count");
  out.TotalRows = *total;
  return out;
}

Expected<http_common::NodeItem> Service::GetNodeDetail(uint64_t id) {
  models::Node n;
  n.ID = id;
  if (Status st = n.Get(db_); !st.Ok()) return st;
  http_common::NodeItem item;
  item.Name = n.Name;
  item.IP = n.IP;
  item.Description = n.Description;
  item.MaxContainer = n.MaxContainer;
  item.Status = GetNodeStatus(n.IP);
  return item;
}

Expected<uint64_t> Service::GetNodeIDByName(const std::string& name) {
  models::Node n;
  n.Name = name;
  if (Status st = n.GetNodeByName(db_); !st.Ok()) return st;
  return n.ID;
}

Status Service::UpdateNodeMaxContainers(uint64_t id, int64_t max_container) {
  models::Node n;
  n.ID = id;
  n.MaxContainer = max_container;
  return n.UpdateMaxContainers(db_);
}

Expected<int64_t> Service::GetNodeMaxContainers(uint64_t id) {
  models::Node n;
  n.ID = id;
  if (Status st = n.Get(db_); !st.Ok()) return st;
  return n.MaxContainer;
}

void Service::UpdateNodeStatus() {
  auto nodes = models::Node().ListEntity(db_);
  if (!nodes) return;
  const std::vector<std::string> cached = clients_.IPs();
  if (!nodes->empty()) {
    std::mutex write_mu;  // one status write at a time, as each probe ends
    // The queue holds the cycle's own list and nothing else, so it has room
    // for every node of it: no probe waits for room, and none is left out.
    utils::TaskPool slots("node-status", std::min(kStatusSlots, nodes->size()), nodes->size());
    for (auto& n : *nodes) {
      utils::SubmitOrRun(&slots, [this, &n, &write_mu] {
        // The fresh probe decides; only then does the node's entry change,
        // so a healthy node keeps a working set for the whole cycle.
        n.Status = PingNodeGrpcClient(n.IP);
        if (n.Status)
          (void)clients_.AddClientFactory(n.IP);
        else
          clients_.Remove(n.IP);
        std::lock_guard lock(write_mu);
        (void)n.UpdateStatus(db_);
      });
    }
    slots.Shutdown();
  }
  // Sets of addresses that no live node had when the cycle began (a node
  // deleted meanwhile) go too; sets added during the cycle stay.
  std::set<std::string> live;
  for (const auto& n : *nodes) live.insert(n.IP);
  for (const auto& ip : cached)
    if (!live.count(ip)) clients_.Remove(ip);
}

}  // namespace server::service::node
