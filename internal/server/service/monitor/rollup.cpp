// Roll-up and retention: "30s" samples become "5m" rows, those "10m" and
// those "20m" (every run, with overlapping windows), and old rows go in
// batches.
#include <algorithm>
#include <cmath>

#include "internal/server/service/monitor/monitor.h"
#include "pkg/logger/logger.h"

namespace server::service::monitor {

namespace models = storage::db::models;
using namespace std::chrono_literals;

namespace {

struct RollupStep {
  const char* source;
  const char* target;
  size_t min_rows;              // of either table
  std::chrono::seconds window;  // rows younger than this are averaged
  std::chrono::seconds fresh;   // 0, or a row of the source must be younger than this
};

// In this order, so that each step sees the rows the step before it has
// just written.
constexpr RollupStep kSteps[] = {
    {"30s", "5m", 9, 5min, 0s},
    {"5m", "10m", 2, 10min, 9min},
    {"10m", "20m", 2, 20min, 19min},
};

struct Retention {
  const char* type;
  std::chrono::hours age;
};
// "20m" rows are kept for good.
constexpr Retention kRetention[] = {{"30s", 72h}, {"5m", 168h}, {"10m", 336h}};

// One decimal place, halves away from zero.
double Round1(double x) { return std::round(x * 10) / 10; }

template <class Row>
bool AnyAfter(const std::vector<Row>& rows, storage::db::Time after) {
  return std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.CreatedAt > after; });
}

// The rows of one read, or none when the read failed (logged).
template <class Row>
std::vector<Row> RowsOrNone(errcode::Expected<std::vector<Row>> rows) {
  if (rows) return std::move(*rows);
  logger::Errorf("err: %s", rows.Message());
  return {};
}

}  // namespace

std::string RecordManager::AverageSystemStats(const std::vector<models::SystemStats>& rows) const {
  if (rows.empty()) return "";
  using S = http_common::VySysStats;
  static constexpr double S::*kMeans[] = {
      &S::VyDiskTotal,    &S::VyDiskUsed,      &S::VyDiskPct,   &S::VyDiskReadPs, &S::VyDiskWritePs,
      &S::VyDiskIoReadPs, &S::VyDiskIoWritePs, &S::VyMem,       &S::VyMemUsed,    &S::VyMemPct,
      &S::VyMemBuffCache, &S::VyMemZfsArc,     &S::VyCpu,       &S::VyCpuUsed,    &S::VyCputotal,
      &S::VySwap,         &S::VySwapUsed,      &S::NetworkSent, &S::NetworkRecv,  &S::Bandwidth,
  };
  // Each peak is the greatest of the rows' peaks and of their values.
  static constexpr std::pair<double S::*, double S::*> kPeaks[] = {
      {&S::VyMaxCpu, &S::VyCpu},
      {&S::VyMaxDiskReadPs, &S::VyDiskReadPs},
      {&S::VyMaxDiskWritePs, &S::VyDiskWritePs},
      {&S::MaxNetworkSent, &S::NetworkSent},
      {&S::MaxNetworkRecv, &S::NetworkRecv},
  };
  const double n = static_cast<double>(rows.size());
  S avg;
  std::vector<http_common::DockerVolume> volumes;  // in the order first met
  for (const auto& row : rows) {
    auto s = http_common::UnmarshalSysStats(row.Metrics);
    if (!s) {
      logger::Errorf("err: %s", s.Message());
      return "";
    }
    for (auto m : kMeans) avg.*m += (*s).*m;
    for (auto [peak, value] : kPeaks) avg.*peak = std::max({avg.*peak, (*s).*peak, (*s).*value});
    for (const auto& v : s->VyDockerVolumes) {
      auto it = std::find_if(volumes.begin(), volumes.end(), [&](const auto& e) { return e.Path == v.Path; });
      if (it == volumes.end()) it = volumes.insert(volumes.end(), {v.Path, 0, 0});
      it->DiskTotal += v.DiskTotal;
      it->DiskUsed += v.DiskUsed;
    }
  }
  for (auto m : kMeans) avg.*m = Round1(avg.*m / n);
  for (auto [peak, value] : kPeaks) avg.*peak = Round1(avg.*peak);
  // A path's sums are over the rows that list it, divided by all rows.
  for (auto& v : volumes) {
    v.DiskTotal = Round1(v.DiskTotal / n);
    v.DiskUsed = Round1(v.DiskUsed / n);
  }
  avg.VyDockerVolumes = std::move(volumes);
  auto text = http_common::MarshalSysStats(avg);
  if (!text) {
    logger::Errorf("err: %s", text.Message());
    return "";
  }
  return std::move(*text);
}

std::string RecordManager::AverageContainerStats(const std::vector<models::ContainerStats>& rows) const {
  if (rows.empty()) return "";
  using C = http_common::ContainerStat;
  static constexpr double C::*kMeans[] = {
      &C::Cpu,        &C::Mem,         &C::MemTotal,   &C::MemPct,      &C::VyNetworkSent, &C::VyNetworkRecv,
      &C::VyDiskUsed, &C::VyDiskTotal, &C::VyDiskRead, &C::VyDiskWired, &C::VyDiskIoRead,  &C::VyDiskIoWrite,
  };
  std::vector<C> out;  // by name, in the order first met
  for (const auto& row : rows) {
    auto list = http_common::UnmarshalContainerStats(row.Metrics);
    if (!list) {
      logger::Errorf("err: %s", list.Message());
      return "";
    }
    for (const auto& e : *list) {
      auto it = std::find_if(out.begin(), out.end(), [&](const C& c) { return c.Name == e.Name; });
      if (it == out.end()) {
        C first;
        first.ContainerID = e.ContainerID;
        first.UUID = e.UUID;
        first.IDSort = e.IDSort;
        first.Name = e.Name;
        it = out.insert(out.end(), std::move(first));
      }
      for (auto m : kMeans) (*it).*m += e.*m;
    }
  }
  if (out.empty()) return "";
  // Divided by all rows, also those that do not list the container.
  const double n = static_cast<double>(rows.size());
  for (auto& c : out)
    for (auto m : kMeans) c.*m = Round1(c.*m / n);
  auto text = http_common::MarshalContainerStats(out);
  if (!text) {
    logger::Errorf("err: %s", text.Message());
    return "";
  }
  return std::move(*text);
}

void RecordManager::AggregateNode(const models::Node& node) {
  for (const auto& step : kSteps) {
    const storage::db::Time now = db_.Now();
    // The freshness rows lie inside the window, so one read serves both.
    auto hosts = RowsOrNone(system_.AggregateBySystem(db_, node.IP, step.source, now - step.window));
    auto containers = RowsOrNone(container_.AggregateByContainer(db_, node.IP, step.source, now - step.window));
    if (step.fresh > 0s && !AnyAfter(hosts, now - step.fresh) && !AnyAfter(containers, now - step.fresh)) continue;
    if (hosts.size() < step.min_rows && containers.size() < step.min_rows) continue;
    // Without a host average neither table gets a row.
    std::string host = AverageSystemStats(hosts);
    if (host.empty()) continue;
    models::SystemStats h;
    h.Ip = node.IP;
    h.Metrics = std::move(host);
    h.Type = step.target;
    if (Status st = h.Create(db_); !st.Ok()) logger::Errorf("err: %s", st.Message());
    std::string avg = AverageContainerStats(containers);
    if (avg.empty()) continue;
    models::ContainerStats c;
    c.Ip = node.IP;
    c.Metrics = std::move(avg);
    c.Type = step.target;
    if (Status st = c.Create(db_); !st.Ok()) logger::Errorf("err: %s", st.Message());
  }
}

Status RecordManager::AggregateLongerRecords() {
  auto nodes = models::Node().ListEntity(db_);
  if (!nodes) {
    logger::Errorf("failed to get nodes");
    return nodes.Err();
  }
  for (const auto& node : *nodes) AggregateNode(node);
  return Status::OK();
}

void RecordManager::DeleteOldRecords() {
  for (const auto& r : kRetention) {
    const storage::db::Time cutoff = db_.Now() - r.age;
    auto prune = [&](const auto& table) {
      for (;;) {
        auto n = table.DeleteOldRecordsBatch(db_, r.type, cutoff, kDeleteBatch);
        if (!n) {
          logger::Errorf("error deleting old records %s", n.Message());
          return;
        }
        if (*n < kDeleteBatch) return;
      }
    };
    prune(container_);
    prune(system_);
  }
}

void Monitor::AggregationMetrics() {
  RecordManager rm(db_);
  if (Status st = rm.AggregateLongerRecords(); !st.Ok())
    logger::Errorf("failed to aggregate metrics: %s", st.Message());
}

void Monitor::DeleteOldRecords() { RecordManager(db_).DeleteOldRecords(); }

}  // namespace server::service::monitor
