// The monitor service: the server's history of host and container metrics.
// The pull asks every node's agent for one host sample and one sample of
// its containers and stores them as "30s" rows; the roll-up condenses them
// into "5m", "10m" and "20m" rows; the retention prunes old rows; the
// threshold checks raise alert rows; the metric queries read the rows back
// for the console's charts.
//
// Every time the service takes (row times, alert times, windows and
// cut-offs) is the database pool's clock, so tests set one clock for both.
//
// The pull keeps only containers the server has a row of on that node,
// and does not ask a node that has none. The threshold checks compare a
// node's CPU, memory and disk with its row's limits (80 % of the total for
// a limit of 0) and a container's memory in use with its reservation; one
// episode is one alert row keyed by the time first seen, whose update time
// follows the samples. The roll-up and retention windows are the tables in
// rollup.cpp. The stored texts are those of pkg/http-common/metrics.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/server/service/service-common/clients.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/metrics.h"
#include "pkg/proto/exporter/export.pb.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/stats.h"
#include "pkg/utils/task_pool.h"
#include "pkg/utils/utils.h"

namespace server::service::monitor {

using errcode::Expected;
using errcode::Status;

// How long the pull waits for a host sample and for a container sample (a
// container sample runs commands in every container, seconds with many of
// them; the agent's own limit for it is 30 seconds). A hung agent costs one
// pull this long, never the job's worker for good.
inline constexpr std::chrono::seconds kNodeMetricsTimeout{30};
inline constexpr std::chrono::seconds kContainerMetricsTimeout{40};

// A condition has to last longer than this before it is raised.
inline constexpr std::chrono::seconds kAlertPending{60};
// Retention removes at most this many rows per statement.
inline constexpr int64_t kDeleteBatch = 10000;

// What the pull hands the host check for one node: the node row's limits.
struct AlertThreshold {
  std::string NodeName;
  uint64_t NodeId = 0;
  double Cpu = 0, Mem = 0, Disk = 0;
};

// The pending threshold conditions, shared by every pull (pulls may
// overlap): host conditions keyed "CPU-", "Memory-" or "Disk-" and the
// node's name, container conditions keyed by the container row's id. Each
// map has its own lock, held only while an entry is read or changed, never
// across a database call.
class Alerts {
 public:
  // The host check of one stored sample.
  void CheckNode(storage::db::DB& db, const AlertThreshold& t, const http_common::VySysStats& s);
  // The container check of one item of an agent's reply.
  void CheckContainer(storage::db::DB& db, const export_::ContainerStats& item, const std::string& node_name,
                      const storage::db::models::Cri& cri);

 private:
  struct NodeEntry {
    std::string NodeName;
    uint64_t NodeId = 0;
    storage::db::Time CreateTime{}, UpdateTime{};
  };
  struct ContainerEntry {
    uint64_t ContainerId = 0;
    std::string ContainerName;
    uint64_t NodeID = 0;
    storage::db::Time CreateTime{}, UpdateTime{};
    std::string Status;  // "pending", then "alerting"
  };

  std::mutex node_mu_;
  std::map<std::string, NodeEntry> alert_info_;  // guarded by node_mu_
  std::mutex container_mu_;
  std::map<std::string, ContainerEntry> container_alert_info_;  // guarded by container_mu_
};

// The image-tamper alert: a container alert written at once, with no
// pending stage; every call adds a row.
Status CreateContainerCustomMessageNotpending(uint64_t node_id, uint64_t container_id, const std::string& node_name,
                                              const std::string& container_name, const std::string& image_name,
                                              storage::db::DB& db, const std::string& image_tag);

// An alert row's create_t text: local time "2006-01-02 15:04:05".
std::string AlertTimeText(storage::db::Time t);

// One roll-up or retention run over the tables.
class RecordManager {
 public:
  explicit RecordManager(storage::db::DB& db) : db_(db) {}
  // The roll-up over all nodes; fails only when the node list cannot be
  // read.
  Status AggregateLongerRecords();
  // The JSON text of the rows' host average; empty when none can be formed.
  std::string AverageSystemStats(const std::vector<storage::db::models::SystemStats>& rows) const;
  std::string AverageContainerStats(const std::vector<storage::db::models::ContainerStats>& rows) const;
  // The retention over both tables.
  void DeleteOldRecords();

 private:
  void AggregateNode(const storage::db::models::Node& node);

  storage::db::DB& db_;
  storage::db::models::SystemStats system_;
  storage::db::models::ContainerStats container_;
};

// The metrics pull of one node never overlaps itself: a busy node answers
// slowly, and pulls piling up on it would fill the calls its agent serves
// under load, which the operator's calls need. A pull that finds the
// node's previous one still running is skipped, with a log line at most
// once a minute per node.
class PullGuard {
 public:
  explicit PullGuard(utils::Clock now = utils::SystemNow) : now_(std::move(now)) {}
  // Whether the node's pull may start now; it is then the node's running
  // pull until End.
  bool Begin(const std::string& ip);
  void End(const std::string& ip);

 private:
  const utils::Clock now_;
  std::mutex mu_;
  std::unordered_set<std::string> running_;                   // guarded by mu_
  std::unordered_map<std::string, utils::TimePoint> logged_;  // guarded by mu_: the last skip line per node
};

class Monitor {
 public:
  // Queries need no pending state; the pull keeps one Monitor (and so one
  // Alerts) for the life of the process.
  Monitor(storage::db::DB& db, service_common::Clients& clients,
          std::shared_ptr<Alerts> alerts = std::make_shared<Alerts>())
      : db_(db), clients_(clients), alerts_(std::move(alerts)) {}

  // ---- the periodic jobs ----
  // One pull cycle: every live node that has a client set and no pull
  // running (PullGuard), its host and container steps side by side. The
  // nodes are pulled one at a time on the caller's thread, or, once
  // PullInParallel was called, each on a worker of the pull's own pool
  // while this returns: a slow node then delays no other node's samples.
  void StartPullMetrics();
  // Gives the pull `workers` workers of its own (the periodic job's Monitor)
  // and room for `queue` pulls waiting for one; a node whose pull finds no
  // room is left for the next cycle, with one log line for the cycle.
  void PullInParallel(size_t workers, size_t queue);
  void AggregationMetrics();
  void DeleteOldRecords();

  // The two steps of one node. Samples are stored under the node row's
  // address whatever address the agent names.
  Status GetNodeMetrics(const service_common::ClientFactory& set, const storage::db::models::Node& node);
  Status GetContainerMetrics(const service_common::ClientFactory& set, const storage::db::models::Node& node);

  // ---- the metric queries ----
  Expected<http_common::QueryRange> QueryRangeBySystem(uint64_t node_id, const std::string& interval_type,
                                                       int64_t start, int64_t end);
  Expected<http_common::QueryRange> QueryRangeByContainer(uint64_t node_id, const std::string& interval_type,
                                                          const std::string& container_name, uint64_t container_id,
                                                          int64_t start, int64_t end);
  Expected<export_::ProcessDetailRes> GetContainerProcess(uint64_t node_id, const std::string& container_name);
  Expected<http_common::DockerVolumes> GetContainerVolumes(uint64_t node_id, const std::string& container_name);

 private:
  void PullNode(const service_common::ClientFactory& set, const storage::db::models::Node& node);

  storage::db::DB& db_;
  service_common::Clients& clients_;
  std::shared_ptr<Alerts> alerts_;
  std::shared_ptr<PullGuard> pulls_ = std::make_shared<PullGuard>();
  // Last, so it is drained first: its pulls use the members above.
  std::unique_ptr<utils::TaskPool> pull_pool_;
};

// The stored forms of an agent's figures. Rates below zero (counters that
// went down) are 0; so is a container figure that is not a number.
http_common::VySysStats SampleOf(const export_::SysStats& s);
http_common::ContainerStat ContainerSampleOf(const export_::ContainerStats& item, const storage::db::models::Cri& cri);

}  // namespace server::service::monitor
