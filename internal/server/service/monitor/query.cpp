// The metric queries: a host's or a container's samples over a time range,
// a container's live process tree, and the disk use of its volumes.
#include "internal/server/service/monitor/monitor.h"
#include "pkg/http-common/container.h"
#include "pkg/logger/logger.h"

namespace server::service::monitor {

namespace models = storage::db::models;
namespace client = service_common::client;

namespace {

int64_t UnixSeconds(storage::db::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Expected<models::Node> LoadNode(storage::db::DB& db, uint64_t id) {
  models::Node node;
  node.ID = id;
  if (Status st = node.Get(db); !st.Ok()) {
    logger::Errorf("failed to query node: %s", st.Message());
    return st;
  }
  return node;
}

// The second-to-last part of a path split at "/" ("" when it has one).
std::string SecondToLast(const std::string& path) {
  auto last = path.rfind('/');
  if (last == std::string::npos) return "";
  auto before = last == 0 ? std::string::npos : path.rfind('/', last - 1);
  return before == std::string::npos ? path.substr(0, last) : path.substr(before + 1, last - before - 1);
}

// Answered when no row lies in the range: the times are 0 too.
http_common::QueryRange Empty() { return {}; }

// The answer when rows lie in the range; rows without the container answer
// null, not [].
http_common::QueryRange ContainerRange(int64_t start, int64_t end, std::vector<http_common::ContainerStat> kept) {
  http_common::QueryRange out;
  out.Start = start;
  out.End = end;
  if (kept.empty())
    out.ContainerStats.reset();
  else
    out.ContainerStats = std::move(kept);
  return out;
}

}  // namespace

Expected<http_common::QueryRange> Monitor::QueryRangeBySystem(uint64_t node_id, const std::string& interval_type,
                                                              int64_t start, int64_t end) {
  auto node = LoadNode(db_, node_id);
  if (!node) return node.Err();
  auto rows = models::SystemStats().QueryRangeSamples(db_, node->IP, interval_type, start, end);
  if (!rows) {
    logger::Errorf("failed to query system stats: %s", rows.Message());
    return rows.Err();
  }
  if (rows->empty()) return Empty();
  http_common::QueryRange out;
  out.Start = start;
  out.End = end;
  for (const auto& row : *rows) {
    auto s = http_common::UnmarshalSysStats(row.Metrics);
    if (!s) {
      logger::Errorf("failed to unmarshal metrics: %s", s.Message());
      return s.Err();
    }
    // The chart's keys only: the peaks, storage and temperatures stay out.
    http_common::VySysStats e;
    e.VyDiskTotal = s->VyDiskTotal;
    e.VyDiskUsed = s->VyDiskUsed;
    e.VyDiskPct = s->VyDiskPct;
    e.VyDiskReadPs = s->VyDiskReadPs;
    e.VyDiskWritePs = s->VyDiskWritePs;
    e.VyDiskIoReadPs = s->VyDiskIoReadPs;
    e.VyDiskIoWritePs = s->VyDiskIoWritePs;
    e.VyMem = s->VyMem;
    e.VyMemUsed = s->VyMemUsed;
    e.VyMemPct = s->VyMemPct;
    e.VyCpu = s->VyCpu;
    e.VyCpuUsed = s->VyCpuUsed;
    e.VyCputotal = s->VyCputotal;
    e.NetworkSent = s->NetworkSent;
    e.NetworkRecv = s->NetworkRecv;
    e.Bandwidth = s->Bandwidth;
    e.Created = UnixSeconds(row.CreatedAt);
    out.SysStats.push_back(std::move(e));
  }
  return out;
}

Expected<http_common::QueryRange> Monitor::QueryRangeByContainer(uint64_t node_id, const std::string& interval_type,
                                                                 const std::string& container_name,
                                                                 uint64_t container_id, int64_t start, int64_t end) {
  auto node = LoadNode(db_, node_id);
  if (!node) return node.Err();
  // The whole texts cross the wire and only the asked container's entries
  // are built here. Having the database take the arrays apart (JSON_TABLE)
  // moved far fewer bytes but was measured slower at fleet size
  // (bench/metrics-bench.sh).
  auto rows = models::ContainerStats().QueryRangeSamples(db_, node->IP, interval_type, start, end);
  if (!rows) {
    logger::Errorf("query container stats err: %s", rows.Message());
    return rows.Err();
  }
  if (rows->empty()) return Empty();
  std::vector<http_common::ContainerStat> kept;
  for (const auto& row : *rows) {
    const size_t from = kept.size();
    if (Status st = http_common::UnmarshalContainerStatsOf(row.Metrics, container_id, container_name, kept); !st.Ok()) {
      logger::Errorf("unmarshal container stats err: %s", st.Message());
      return st;
    }
    for (size_t i = from; i < kept.size(); ++i) kept[i].VyCreated = UnixSeconds(row.CreatedAt);
  }
  return ContainerRange(start, end, std::move(kept));
}

Expected<export_::ProcessDetailRes> Monitor::GetContainerProcess(uint64_t node_id, const std::string& container_name) {
  auto node = LoadNode(db_, node_id);
  if (!node) return node.Err();
  auto set = clients_.GetClientFactory(node->IP);
  if (!set) return errcode::GetGrpcClientError;
  export_::ProcessDetailReq req;
  req.set_sessionid(node->IP);
  req.set_containername(container_name);
  auto reply = set->ExportClient->GetContainerProcess(client::Ctx::Background(), req);
  if (!reply) logger::Errorf("get container process err: %s", reply.Message());
  return reply;
}

Expected<http_common::DockerVolumes> Monitor::GetContainerVolumes(uint64_t node_id, const std::string& container_name) {
  models::Cri cri;
  cri.NodeID = node_id;
  cri.Name = container_name;
  if (Status st = cri.GetByNodeIDAndName(db_); !st.Ok()) {
    logger::Errorf("failed to query cri: %s", st.Message());
    return st;
  }
  auto node = LoadNode(db_, node_id);
  if (!node) return node.Err();
  models::SystemStats host;
  if (Status st = host.Get(db_, node->IP); !st.Ok()) {
    logger::Errorf("failed to query node metrics: %s", st.Message());
    return st;
  }
  auto sample = http_common::UnmarshalSysStats(host.Metrics);
  if (!sample) {
    logger::Errorf("unmarshal system stats err: %s", sample.Message());
    return sample.Err();
  }
  http_common::DockerVolumes out;
  if (sample->VyDockerVolumes.empty()) {
    out.Volumes.emplace();
    return out;
  }
  // The container's own root file system comes from its newest sample;
  // without one the volumes are still answered.
  std::vector<http_common::ContainerStat> containers;
  models::ContainerStats row;
  if (Status st = row.Get(db_, node->IP); !st.Ok()) {
    logger::Errorf("GRPC: List container metrics error: %s \n", st.Message());
  } else if (auto list = http_common::UnmarshalContainerStats(row.Metrics); !list) {
    logger::Errorf("GRPC: List container metrics error: %s \n", list.Message());
  } else {
    containers = std::move(*list);
  }
  std::vector<http_common::DockerVolume> volumes;
  const std::string uuid = cri.UUID.String();
  for (const auto& v : sample->VyDockerVolumes) {
    if (v.Path.find(uuid) == std::string::npos) continue;
    // ".../<container UUID>/<volume name>/mount": the volume's name.
    volumes.push_back({SecondToLast(v.Path), v.DiskTotal, v.DiskUsed});
  }
  if (cri.Status == http_common::CRIStatusRunning) {
    http_common::DockerVolume root{"/", 0, 0};
    for (const auto& c : containers)
      if (c.Name == cri.Name) {
        root.DiskTotal = c.VyDiskTotal;
        root.DiskUsed = c.VyDiskUsed;
        break;
      }
    volumes.push_back(root);
  }
  if (!volumes.empty()) out.Volumes = std::move(volumes);
  return out;
}

}  // namespace server::service::monitor
