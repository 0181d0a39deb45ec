// The server's periodic jobs: the node status cycle, the removal of
// expired captchas and the verification of allowed containers on every
// server host, and the metrics jobs (pull, roll-up, retention) only on the
// host that holds the monitoring address `Vip` of section Monitor. Each job runs once when it is scheduled and
// then at its interval; a failure inside one run is the run's own and never
// ends the server.
#pragma once

#include <functional>
#include <string>

#include "internal/server/service/cron/scheduler.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/config/config.h"
#include "pkg/errcode/status.h"

namespace storage::db {
class DB;
}  // namespace storage::db

namespace server::service::cron {

// The interval units of ScheduleTask.
enum Unit : int { kSeconds = 0, kMinutes = 1, kHours = 2 };

// Schedules `task` every `interval` units. An interval of zero or less
// fails ("the interval must be greater than 0"), and so does a unit
// outside the table ("不支持的时间单位"); start-up ends on either.
errcode::Status ScheduleTask(Scheduler& s, std::string name, int interval, int unit, Scheduler::Task task);

// What the jobs work on: start-up's pool, configuration and cache.
struct Deps {
  storage::db::DB& db;
  const config::ServerConfig& cfg;
  service_common::Clients& clients;
};

// The metrics jobs, each one run of its work; an empty one is not
// scheduled.
struct MetricsJobs {
  Scheduler::Task pull;       // every Interval seconds
  Scheduler::Task aggregate;  // every 5 minutes
  Scheduler::Task retention;  // every 23 hours
};

// The pull, roll-up and retention of one monitor service, made once: its
// pending threshold alerts live as long as the jobs.
MetricsJobs MonitorJobs(const Deps& deps);

// In order: the metrics jobs that are given (each on the Vip holder only),
// the node status cycle every `interval` + 7 seconds, then the removal of
// expired captchas every minute.
errcode::Status StartCron(Scheduler& s, const Deps& deps, int interval, const MetricsJobs& metrics = {});

// The verification of allowed containers every `interval` seconds.
errcode::Status VerifyContainers(Scheduler& s, const Deps& deps, int interval);

// Whether this host holds `vip`: one of the addresses that `ip -o addr
// show` lists equals it as an address (so 10.0.0.1 is not held on a host
// that has 10.0.0.12). An empty `vip` is held wherever the command lists
// something; a failing command holds nothing.
bool CheckVip(const std::string& vip);
// The same on the command's output.
bool HoldsVip(const std::string& vip, const std::string& ip_addr_output);

// A run that does `work` only while this host holds the configured Vip,
// looked at anew at the start of each run so the jobs follow the address.
Scheduler::Task OnVipHolder(const config::MonitorSection& monitor, Scheduler::Task work);

}  // namespace server::service::cron
