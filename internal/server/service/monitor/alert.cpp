// Threshold alerts: a node's CPU, memory or disk use, or a container's
// memory use, over its limit for longer than kAlertPending becomes one
// alert row per episode, keyed by the time the condition was first seen;
// later samples of the same episode refresh the row's update time.
#include <ctime>

#include <fmt/format.h>

#include "internal/server/service/monitor/monitor.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/alert.h"

namespace server::service::monitor {

namespace models = storage::db::models;

std::string AlertTimeText(storage::db::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

namespace {

// Writes the alert of one episode: the row of the same object, message and
// first-seen text is saved again (its update time follows the samples),
// or a new one is inserted with `updated_at` when it is set. False when the
// database failed (logged).
bool WriteAlert(storage::db::DB& db, models::Alert a) {
  models::Alert found = a;
  Status st = found.GetByAlert(db);
  if (st.Ok()) {
    if (Status up = found.Update(db); !up.Ok()) {
      logger::Errorf("failed to update alert: %s", up.Message());
      return false;
    }
    return true;
  }
  if (!storage::db::IsRecordNotFound(st)) {
    logger::Errorf("failed to get alert: %s", st.Message());
    return false;
  }
  if (Status c = a.Create(db); !c.Ok()) {
    logger::Errorf("failed to create alert: %s", c.Message());
    return false;
  }
  return true;
}

}  // namespace

void Alerts::CheckNode(storage::db::DB& db, const AlertThreshold& t, const http_common::VySysStats& s) {
  const storage::db::Time now = db.Now();
  // Only a limit of exactly 0 takes the default of 80 % of the total; a
  // negative one stays, and is always exceeded.
  struct Kind {
    const char* prefix;
    double value;
    double limit;
    const char* message;
    bool updated_at_first_seen;
  } kinds[] = {
      {"CPU-", s.VyCpuUsed, t.Cpu == 0 ? 0.8 * s.VyCputotal : t.Cpu, "CPU超出阈值", false},
      {"Memory-", s.VyMemUsed * 1000, t.Mem == 0 ? 0.8 * s.VyMem * 1000 : t.Mem, "内存超出阈值", true},
      {"Disk-", s.VyDiskUsed, t.Disk == 0 ? 0.8 * s.VyDiskTotal : t.Disk, "磁盘超出阈值", true},
  };
  for (const auto& k : kinds) {
    const std::string key = k.prefix + t.NodeName;
    NodeEntry entry;
    {
      std::lock_guard lock(node_mu_);
      if (!(k.value > k.limit)) {
        alert_info_.erase(key);
        continue;
      }
      auto it = alert_info_.find(key);
      if (it == alert_info_.end()) {
        alert_info_[key] = NodeEntry{t.NodeName, t.NodeId, now, now};
        continue;
      }
      // The stored update time lags one sample behind, so a lasting
      // condition is raised one sample after it has been seen for longer
      // than the pending time.
      if (it->second.UpdateTime - it->second.CreateTime <= kAlertPending) {
        it->second.UpdateTime = now;
        continue;
      }
      entry = it->second;
    }
    models::Alert a;
    a.AlertType = "node";
    a.NodeId = entry.NodeId;
    a.NodeName = entry.NodeName;
    a.AlertObject = t.NodeName;
    a.CreateT = AlertTimeText(entry.CreateTime);
    a.Message = k.message;
    a.UpdatedAt = k.updated_at_first_seen ? entry.CreateTime : now;
    // A database failure ends the check: the next sample tries again.
    if (!WriteAlert(db, std::move(a))) return;
  }
}

void Alerts::CheckContainer(storage::db::DB& db, const export_::ContainerStats& item, const std::string& node_name,
                            const models::Cri& cri) {
  const storage::db::Time now = db.Now();
  const std::string key = std::to_string(cri.ID);
  ContainerEntry entry;
  {
    std::lock_guard lock(container_mu_);
    if (!(item.mem() > static_cast<double>(cri.MemoryReservation))) {
      container_alert_info_.erase(key);
      return;
    }
    auto it = container_alert_info_.find(key);
    if (it == container_alert_info_.end()) {
      container_alert_info_[key] = ContainerEntry{cri.ID, cri.Name, cri.NodeID, now, now, "pending"};
      return;
    }
    it->second.UpdateTime = now;
    it->second.Status = "alerting";
    if (now - it->second.CreateTime <= kAlertPending) return;
    entry = it->second;
  }
  // Keyed by the time first seen, as host alerts are: one row per episode,
  // not one per pull while the container stays over its limit.
  models::Alert a;
  a.AlertType = "container";
  a.NodeId = entry.NodeID;
  a.NodeName = node_name;
  a.AlertObject = entry.ContainerName;
  a.CreateT = AlertTimeText(entry.CreateTime);
  a.Message = "容器内存超出软限额";
  a.CreatedAt = now;
  a.UpdatedAt = now;
  WriteAlert(db, std::move(a));
}

Status CreateContainerCustomMessageNotpending(uint64_t node_id, uint64_t container_id, const std::string& node_name,
                                              const std::string& container_name, const std::string& image_name,
                                              storage::db::DB& db, const std::string& image_tag) {
  const storage::db::Time now = db.Now();
  models::Alert a;
  a.AlertType = "container";
  a.NodeId = node_id;
  a.NodeName = node_name;
  a.AlertObject = container_name;
  a.ContainerId = container_id;
  a.CreateT = AlertTimeText(now);
  a.Message = fmt::format("镜像被篡改, 镜像名: {}, 版本: {}", image_name, image_tag);
  a.CreatedAt = now;
  a.UpdatedAt = now;
  logger::Debugf("image tamper alert: node %d (%s), container %d (%s), %s", node_id, node_name, container_id,
                 container_name, a.Message);
  if (Status st = a.Create(db); !st.Ok()) {
    logger::Errorf("failed to update alert: %s", st.Message());
    return st;
  }
  return Status::OK();
}

}  // namespace server::service::monitor
