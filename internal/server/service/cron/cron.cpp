/*
 * Puts the server's periodic work on a Scheduler and lets the metrics part run only where the
 * monitoring address is held. A job is a closure that goes through ScheduleTask, which turns a
 * number and a unit into seconds; metrics closures are first wrapped so that each run looks up the
 * host's addresses. The closures share ownership of their service but refer to the database and
 * configuration, so both must outlive the scheduled jobs.
 */
#include "internal/server/service/cron/cron.h"

#include "internal/server/service/monitor/monitor.h"
#include "internal/server/service/node/node.h"
#include "internal/server/service/user/user.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/command.h"
#include "pkg/utils/net.h"

namespace server::service::cron {

using errcode::Status;

namespace {

// Nodes pulled at once: a slow node holds one worker, never the others'
// samples.
constexpr size_t kPullWorkers = 8;
// Pulls waiting for a worker. A node's pull is never queued twice, so only a
// fleet of this many nodes, all slow at once, fills it.
constexpr size_t kPullQueue = 10000;

}  // namespace

Status ScheduleTask(Scheduler& s, std::string name, int interval, int unit, Scheduler::Task task) {
  std::chrono::seconds every;
  switch (unit) {
    case kSeconds:
      every = std::chrono::seconds(interval);
      break;
    case kMinutes:
      every = std::chrono::minutes(interval);
      break;
    case kHours:
      every = std::chrono::hours(interval);
      break;
    default:
      // An unknown unit returns before the scheduler is touched, so no job is added. A bad
      // interval is left for Every to refuse.
      return Status::Fail("不支持的时间单位");
  }
  return s.Every(std::move(name), every, std::move(task));
}

Status StartCron(Scheduler& s, const Deps& deps, int interval, const MetricsJobs& metrics) {
  // The pull goes first so that a bad Interval ends start-up before any
  // job has run, metrics jobs or not.
  if (interval <= 0) return Status::Failf("the interval must be greater than 0, not {}s", interval);
  struct {
    const char* name;
    int every;
    int unit;
    // A reference into the caller's metrics, good only during this call; OnVipHolder takes its own
    // copy of the task.
    const Scheduler::Task& work;
  } metric_jobs[] = {
      {"ScheduleExporter", interval, kSeconds, metrics.pull},
      {"AggregationMetrics", 5, kMinutes, metrics.aggregate},
      {"DeleteOldRecords", 23, kHours, metrics.retention},
  };
  for (const auto& j : metric_jobs) {
    // Calling an empty std::function would throw on every run, so a job that was not given is
    // skipped here.
    if (!j.work) continue;
    if (Status st = ScheduleTask(s, j.name, j.every, j.unit, OnVipHolder(deps.cfg.Monitor, j.work)); !st.Ok())
      return st;
  }
  auto svc = std::make_shared<node::Service>(deps.db, deps.cfg, deps.clients);
  if (Status st = ScheduleTask(s, "UpdateNodeStatus", interval + 7, kSeconds, [svc] { svc->UpdateNodeStatus(); });
      !st.Ok())
    return st;
  // Binds the database itself and not deps, which may be gone when the job runs.
  return ScheduleTask(s, "DeleteExpiredCaptchas", 1, kMinutes, [&db = deps.db] {
    if (Status st = user::PurgeExpiredCaptchas(db); !st.Ok())
      logger::Errorf("delete expired captchas failed: %s", st.Message());
  });
}

MetricsJobs MonitorJobs(const Deps& deps) {
  // One monitor is shared by the three closures below and lives until the last of them is dropped.
  auto m = std::make_shared<monitor::Monitor>(deps.db, deps.clients);
  m->PullInParallel(kPullWorkers, kPullQueue);
  return {[m] { m->StartPullMetrics(); }, [m] { m->AggregationMetrics(); }, [m] { m->DeleteOldRecords(); }};
}

Status VerifyContainers(Scheduler& s, const Deps& deps, int interval) {
  auto svc = std::make_shared<node::Service>(deps.db, deps.cfg, deps.clients);
  return ScheduleTask(s, "VerifyContainers", interval, kSeconds, [svc] { svc->VerifyContainers(); });
}

bool HoldsVip(const std::string& vip, const std::string& ip_addr_output) {
  // This goes before the test for an empty vip, so a host whose addresses could not be listed
  // holds nothing, even with no address configured.
  if (ip_addr_output.empty()) return false;
  if (vip.empty()) return true;
  for (const auto& addr : utils::AddressesOfIPAddr(ip_addr_output))
    if (utils::SameIP(addr, vip)) return true;
  return false;
}

bool CheckVip(const std::string& vip) {
  auto r = utils::RunCommand({"ip", "-o", "addr", "show"}, {.timeout = std::chrono::seconds(10)});
  // Two failures are told apart: the command could not be run, or it ran and did not succeed. Only
  // the second has an exit text and error output to log.
  if (!r.Ok() || !r->Success()) {
    logger::Errorf("Error executing command ip -o addr show: %s", r.Ok() ? r->ExitText() + ": " + r->err : r.Message());
    return false;
  }
  return HoldsVip(vip, r->out);
}

Scheduler::Task OnVipHolder(const config::MonitorSection& monitor, Scheduler::Task work) {
  // The section is captured by reference and Vip is read at each run, so the configuration must
  // stay alive as long as the task.
  return [&monitor, work = std::move(work)] {
    if (CheckVip(monitor.Vip)) work();
  };
}

}  // namespace server::service::cron
