// The metrics pull: one host sample and one container sample per node and
// cycle, stored as "30s" rows under the node row's address.
#include <cmath>
#include <thread>
#include <unordered_map>

#include "internal/server/service/monitor/monitor.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/net.h"

namespace server::service::monitor {

namespace models = storage::db::models;
namespace client = service_common::client;

namespace {

constexpr const char* kSampleType = "30s";

// A rate: a counter that went down (a reset, a new container of the same
// name) gives a negative difference, which is no traffic. NaN stays NaN,
// so that a host sample with one still fails to encode.
double Rate(double x) { return x < 0 ? 0 : x; }

// A container figure: one that is not a number is stored as 0.
double Figure(double x) { return std::isfinite(x) ? x : 0; }

// Logs when the agent names another address than the node row has: its
// rows still go under the row's address, where every reader looks for
// them, and never into another node's history.
void CheckReportedAddress(const models::Node& node, const std::string& reported, const char* what) {
  if (utils::SameIP(reported, node.IP)) return;
  logger::Warnf("node %s at %s reports the address %s in its %s; the sample is stored under %s", node.Name, node.IP,
                reported, what, node.IP);
}

}  // namespace

http_common::VySysStats SampleOf(const export_::SysStats& s) {
  http_common::VySysStats v;
  v.VyDiskTotal = s.disktotal();
  v.VyDiskUsed = s.diskused();
  v.VyDiskPct = s.diskpct();
  v.VyDiskReadPs = Rate(s.diskreadps());
  v.VyDiskWritePs = Rate(s.diskwriteps());
  v.VyDiskIoReadPs = Rate(s.diskreadio());
  v.VyDiskIoWritePs = Rate(s.diskwriteio());
  v.VyMaxDiskReadPs = Rate(s.maxdiskreadps());
  v.VyMaxDiskWritePs = Rate(s.maxdiskwriteps());
  v.VyMem = s.mem();
  v.VyMemUsed = s.memused();
  v.VyMemPct = s.mempct();
  v.VyMemBuffCache = s.membuffcache();
  v.VyMemZfsArc = s.memzfsarc();
  v.VyCpu = s.cpu();
  v.VyCpuUsed = s.cpuused();
  v.VyCputotal = s.cputotal();
  v.VyMaxCpu = s.cpumax();
  for (const auto& d : s.dockervolumes()) v.VyDockerVolumes.push_back({d.path(), d.disk_total(), d.disk_used()});
  v.NetworkSent = Rate(s.networksent());
  v.NetworkRecv = Rate(s.networkrecv());
  for (const auto& [name, t] : s.temperatures()) v.Temperatures[name] = t;
  return v;
}

http_common::ContainerStat ContainerSampleOf(const export_::ContainerStats& item, const models::Cri& cri) {
  http_common::ContainerStat c;
  c.ContainerID = cri.ID;
  c.UUID = cri.UUID.String();
  c.IDSort = item.idsort();
  c.Name = item.name();
  c.Cpu = Figure(item.cpu());
  c.Mem = Figure(item.mem());
  c.MemTotal = Figure(item.memtotal());
  c.MemPct = Figure(item.mempct());
  c.VyNetworkSent = Rate(Figure(item.networksent()));
  c.VyNetworkRecv = Rate(Figure(item.networkrecv()));
  c.VyDiskUsed = Figure(item.diskused());
  c.VyDiskTotal = Figure(item.disktotal());
  c.VyDiskRead = Rate(Figure(item.diskread()));
  c.VyDiskWired = Rate(Figure(item.diskwired()));
  c.VyDiskIoRead = Rate(Figure(item.diskioread()));
  c.VyDiskIoWrite = Rate(Figure(item.diskiowrite()));
  return c;
}

bool PullGuard::Begin(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (running_.insert(ip).second) return true;
  const utils::TimePoint now = now_();
  auto [it, first] = logged_.try_emplace(ip, now);
  if (first || now - it->second >= std::chrono::minutes(1)) {
    it->second = now;
    logger::Warnf("metrics pull of node %s skipped: its previous pull is still running", ip);
  }
  return false;
}

void PullGuard::End(const std::string& ip) {
  std::lock_guard lock(mu_);
  running_.erase(ip);
}

void Monitor::PullInParallel(size_t workers, size_t queue) {
  pull_pool_ =
      std::make_unique<utils::TaskPool>("metrics-pull", std::max<size_t>(workers, 1), std::max<size_t>(queue, 1));
}

void Monitor::PullNode(const service_common::ClientFactory& set, const models::Node& node) {
  // The two steps share only the database and the pending alerts.
  std::thread containers([&] {
    if (Status st = GetContainerMetrics(set, node); !st.Ok())
      logger::Errorf("Error getting container metrics: %s", st.Message());
  });
  if (Status st = GetNodeMetrics(set, node); !st.Ok()) logger::Errorf("Error getting node metrics: %s", st.Message());
  containers.join();
}

void Monitor::StartPullMetrics() {
  auto nodes = models::Node().ListEntity(db_);
  if (!nodes) {
    logger::Errorf("failed to list node: %s", nodes.Message());
    return;
  }
  size_t refused = 0;
  std::string first_refused;
  for (auto& node : *nodes) {
    auto set = clients_.GetClientFactory(node.IP);
    if (!set) {
      logger::Errorf("failed to get client for node: %s", node.IP);
      continue;
    }
    if (!pulls_->Begin(node.IP)) continue;
    // The guard is shared, so a pull that ends after this Monitor's last
    // cycle still clears its node.
    auto pull = [this, set, node, guard = pulls_] {
      PullNode(*set, node);
      guard->End(node.IP);
    };
    if (!pull_pool_) {
      pull();
      continue;
    }
    if (!pull_pool_->TrySubmit(pull)) {
      // Tried again next cycle; a queue that waited for room would hold the
      // job's worker and pile up cycles behind it.
      pulls_->End(node.IP);
      if (refused++ == 0) first_refused = node.IP;
    }
  }
  if (refused > 0)
    logger::Errorf("metrics pull of %d nodes not started this cycle (the first: %s): the pull's queue is full", refused,
                   first_refused);
}

Status Monitor::GetNodeMetrics(const service_common::ClientFactory& set, const models::Node& node) {
  export_::GetNodeMetricsReq req;
  req.set_sessionid(node.Name);
  auto reply = set.ExportClient->GetNodeMetrics(client::Ctx::WithTimeout(kNodeMetricsTimeout), req);
  if (!reply) {
    logger::Errorf("failed to get node metrics: %s", reply.Message());
    return reply.Err();
  }
  if (!reply->has_stats()) return Status::OK();
  CheckReportedAddress(node, reply->ip(), "host sample");
  http_common::VySysStats sample = SampleOf(reply->stats());
  auto text = http_common::MarshalSysStats(sample);
  if (!text) {
    logger::Errorf("failed to marshal node stats: %s", text.Message());
    return text.Err();
  }
  models::SystemStats row;
  row.Ip = node.IP;
  row.Metrics = std::move(*text);
  row.Type = kSampleType;
  if (Status st = row.Create(db_); !st.Ok()) {
    logger::Errorf("failed to create system stats: %s", st.Message());
    return st;
  }
  alerts_->CheckNode(db_, {node.Name, node.ID, node.CPUThreshold, node.MemoryThreshold, node.DiskThreshold}, sample);
  return Status::OK();
}

Status Monitor::GetContainerMetrics(const service_common::ClientFactory& set, const models::Node& node) {
  auto cris = models::Cri().ListByMonitor(db_, node.ID);
  if (!cris) logger::Errorf("failed to list cri: %s", cris.Message());
  if (!cris || cris->empty()) return Status::OK();

  export_::GetContainerMetricsReq req;
  req.set_sessionid(node.Name);
  auto reply = set.ExportClient->GetContainerMetrics(client::Ctx::WithTimeout(kContainerMetricsTimeout), req);
  if (!reply) {
    logger::Errorf("failed to get container metrics: %s", reply.Message());
    return reply.Err();
  }
  if (reply->stats().empty()) return Status::OK();
  CheckReportedAddress(node, reply->ip(), "container sample");

  std::unordered_map<std::string, const models::Cri*> by_name;
  for (const auto& c : *cris) by_name.emplace(c.Name, &c);
  std::vector<http_common::ContainerStat> list;
  for (const auto& item : reply->stats()) {
    auto it = by_name.find(item.name());
    if (it == by_name.end()) continue;
    alerts_->CheckContainer(db_, item, node.Name, *it->second);
    list.push_back(ContainerSampleOf(item, *it->second));
  }
  if (list.empty()) return Status::OK();
  auto text = http_common::MarshalContainerStats(list);
  if (!text) {
    logger::Errorf("failed to marshal container stats: %s", text.Message());
    return text.Err();
  }
  models::ContainerStats row;
  row.Ip = node.IP;
  row.Metrics = std::move(*text);
  row.Type = kSampleType;
  if (Status st = row.Create(db_); !st.Ok()) {
    logger::Errorf("failed to create container: %s", st.Message());
    return st;
  }
  return Status::OK();
}

}  // namespace server::service::monitor
