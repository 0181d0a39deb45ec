// The server's start-up after configuration and logger: each step in order,
// owned by the package that builds it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/api/deps.h"
#include "internal/server/service/cron/scheduler.h"
#include "internal/server/service/service-common/clients.h"
#include "internal/server/service/user/status_cache.h"
#include "pkg/errcode/status.h"
#include "pkg/registry/registry.h"
#include "pkg/utils/task_pool.h"
#include "pkg/web/server.h"

namespace startup {

struct Step {
  std::string name;
  // Runs the step. A failure ends start-up.
  std::function<errcode::Status()> run;
};

// What start-up builds and owns until the end. The router is built from
// `deps`, whose members point into this record or to the process-wide
// database holder and configuration.
struct Runtime {
  std::unique_ptr<server::service::service_common::Clients> clients;  // the agent connection cache
  registry::Clients registry;                                         // the image registry's clients
  std::unique_ptr<utils::TaskPool> background;                        // short work after the reply; drained at shutdown
  std::unique_ptr<utils::TaskPool> long_calls;  // agent calls that may last minutes; drained at shutdown
  std::unique_ptr<utils::TaskPool> jobs;        // the periodic jobs' runs; drained after the scheduler stops
  std::unique_ptr<server::service::cron::Scheduler> scheduler;          // stopped before the pool drains
  std::unique_ptr<server::service::user::UserStatusCache> user_status;  // the login-token step's cache
  server::api::Deps deps;
  web::EnginePtr engine;               // the router's engine
  std::unique_ptr<web::Server> https;  // the HTTPS listener once it serves
};

// The steps from the database holder to the HTTPS listener.
std::vector<Step> Steps(Runtime& rt);

// Blocks SIGINT in the calling thread and every thread started after it, so
// that only WaitForInterrupt receives it. Call first thing in main.
void BlockInterrupt();
// Waits for SIGINT; other signals keep their default effect.
void WaitForInterrupt();
// The graceful end: "Shutdown Server ...", the HTTPS server stops within
// five seconds (or the process ends through the fatal log), the background
// work queued so far runs to its end, "Server exiting".
void Shutdown(Runtime& rt);

// Runs the steps in order; a failing step ends the process through the
// fatal log. Returns once every step has run or been skipped.
void Run(const std::vector<Step>& steps);

}  // namespace startup
