#include "cmd/server/startup.h"

#include "internal/server/service/service-common/long_calls.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "internal/server/api/middleware/middleware.h"
#include "internal/server/router/router.h"
#include "internal/server/service/backup/backup.h"
#include "internal/server/service/container/cri.h"
#include "internal/server/service/cron/cron.h"
#include "internal/server/service/image/upload.h"
#include "internal/server/service/monitor/monitor.h"
#include "internal/server/service/service-common/service_common.h"
#include "internal/server/service/user/user.h"
#include "pkg/config/config.h"
#include "pkg/logger/exit.h"
#include "pkg/logger/logger.h"
#include "pkg/registry/registry.h"
#include "pkg/storage/db/dbinit/dbinit.h"

namespace startup {

namespace {

// The periodic jobs (pull, roll-up, retention, status cycle, verification)
// run at most once each at a time.
constexpr size_t kJobWorkers = 8;

// Every connection is a file. As Go programs do, the server lifts its soft
// limit of open files to the hard one; connections then get what the
// database pool, the agents' channels, logs and uploads leave.
size_t ConnectionCap() {
  size_t want =
      config::Config.Server.MaxConnections > 0 ? static_cast<size_t>(config::Config.Server.MaxConnections) : 4096;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return want;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised{rl.rlim_max, rl.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return want;
  size_t files = static_cast<size_t>(rl.rlim_cur);
  size_t reserve = static_cast<size_t>(std::max(config::Config.DB.MaxOpenConn, 0)) + 512;
  size_t room = files > 2 * reserve ? files - reserve : files / 2;
  if (room < want) {
    logger::Warnf("HTTPS connections limited to %d by the open-file limit of %d", room, files);
    return room;
  }
  return want;
}

// Handlers mostly wait for the database, and no more of them can use it at
// once than the pool has connections: further workers would only queue on
// the pool, each with its stack and allocator arena. Two more per core
// serve the handlers that wait on agents or the network instead. Chains
// that never block run on the I/O threads and need no worker, and the
// agents' WebSockets hold none between their messages.
size_t Workers() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t db = config::Config.DB.MaxOpenConn > 0 ? static_cast<size_t>(config::Config.DB.MaxOpenConn) : 4 * cores;
  return std::clamp<size_t>(db + 2 * cores, 8, 256);
}

web::ServerOptions ListenerOptions() {
  web::ServerOptions o;
  o.port = config::Config.Server.Port;
  o.cert_file = config::Config.Server.CertFile;
  o.key_file = config::Config.Server.CertKeyFile;
  o.io_threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
  o.workers = Workers();
  o.max_connections = ConnectionCap();
  size_t per_address = config::Config.Server.MaxConnectionsPerAddress > 0
                           ? static_cast<size_t>(config::Config.Server.MaxConnectionsPerAddress)
                           : 512;
  o.max_connections_per_address = o.max_connections > 0 ? std::min(per_address, o.max_connections) : per_address;
  auto handshake = config::Config.Server.HandshakeTimeout;
  if (handshake > config::Duration::zero())
    o.handshake_timeout =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(handshake), std::chrono::milliseconds(1));
  return o;
}

// The dependencies of the web API. A token stays good only while its user
// exists and is not locked: the login-token step asks the user-status cache
// on every request, which our own user writes keep true and which reads the
// database again after a second (ahead of time for a user who keeps
// sending requests).
errcode::Status MakeDeps(Runtime& rt) {
  storage::db::DB* db = server::service::service_common::SharedDB();
  if (!db) return errcode::Status::Fail("the database is not open");
  // Audit writes, rollbacks and other short work after a reply: bounded,
  // and drained before the process ends. Agent calls that may last minutes
  // have a pool of their own, so they never hold these workers.
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);
  rt.background = std::make_unique<utils::TaskPool>("background", threads, 10000);
  rt.long_calls = std::make_unique<utils::TaskPool>("long-calls", server::service::service_common::kLongCallWorkers,
                                                    server::service::service_common::kLongCallQueue);
  // A busy user's status is read again on the background pool before it
  // runs out, so that the requests of that moment need no worker each. A
  // request waits for a read it shares no longer than the database's time
  // limit for a statement of its own.
  rt.user_status = std::make_unique<server::service::user::UserStatusCache>(
      [db](uint64_t id) { return server::service::user::Service(*db, config::Config).TokenUserActive(id); },
      std::chrono::seconds(1), std::chrono::steady_clock::now,
      [pool = rt.background.get()](std::function<void()> task) { return pool->TrySubmit(std::move(task)); },
      std::chrono::minutes(5), std::chrono::seconds(2), db->options().io_timeout);
  rt.deps.db = db;
  rt.deps.config = &config::Config;
  rt.deps.clock = utils::SystemNow;
  rt.deps.background = rt.background.get();
  rt.deps.long_calls = rt.long_calls.get();
  auto* cache = rt.user_status.get();
  rt.deps.user_check = [cache](uint64_t id) { return cache->Check(id); };
  rt.deps.user_peek = [cache](uint64_t id) { return cache->Peek(id); };
  rt.deps.user_changed = [cache](uint64_t id) { cache->Invalidate(id); };
  rt.deps.clients = rt.clients.get();
  rt.deps.registry = rt.registry.registry;
  rt.deps.harbor = rt.registry.harbor;
  // The steps the container life cycle hands over to the other areas.
  auto hooks = server::router::ContainerHooks(*db, *rt.clients, rt.background.get());
  rt.deps.container_hooks = hooks;
  // A restore ends by running the container as the run route does.
  rt.deps.run_container = [db, clients = rt.clients.get(), background = rt.background.get(), hooks](
                              uint64_t node_id, const std::string& name, const std::string& client_ip) {
    return server::service::container::Cri(*db, config::Config, *clients, background, *hooks)
        .RunContainer(node_id, name, client_ip);
  };
  return {};
}

// The registry connection and the Harbor client, the approval project and
// the work directories; any failure ends start-up.
Step ImageRegistry(Runtime& rt) {
  return {"image registry", [&rt]() -> errcode::Status {
            auto clients = registry::InitHarborRegistry(config::Config.Registry);
            if (!clients) return clients.Err();
            rt.registry = std::move(*clients);
            return {};
          }};
}

// An install, backup, restore or image upload that was under way when the
// server stopped never ends: its container or image is marked failed, so it
// can be tried again. A read-only database keeps its rows as they are: the
// server runs with what it holds.
Step InterruptedBackups() {
  return {"interrupted installs, backups, restores and uploads", []() -> errcode::Status {
            auto* common = server::service::service_common::ServiceCommon.load();
            if (!common || !common->DBEngine || !common->DBEngine->DB)
              return errcode::Status::Fail("the database is not open");
            if (common->DBEngine->read_only) return {};
            if (auto st = server::service::backup::FailInterrupted(*common->DBEngine->DB); !st.Ok()) return st;
            return server::service::image::FailInterrupted(*common->DBEngine->DB);
          }};
}

// The files that uploads cut by the stop left in the upload directory. A
// failure here costs only disk space: it is logged and start-up goes on.
// A read-only server (a replica) may share the directory with a primary
// whose uploads are under way, and failed no rows of its own: it leaves
// the directory alone.
Step UploadLeftovers(Runtime& rt) {
  return {"image upload leftovers", [&rt]() -> errcode::Status {
            auto* common = server::service::service_common::ServiceCommon.load();
            if (!common || !common->DBEngine || !common->DBEngine->DB || !rt.registry.registry)
              return errcode::Status::Fail("the database or the registry is not open");
            if (common->DBEngine->read_only) return {};
            storage::db::DB* db = common->DBEngine->DB.get();
            if (auto st = server::service::image::SweepUploadDir(*db, rt.registry.registry->UploadDir); !st.Ok())
              logger::Warnf("image upload leftovers: %s", st.Message());
            return {};
          }};
}

// One client set per stored node; none dials before its first call.
Step AgentClients(Runtime& rt) {
  return {"agent client sets", [&rt]() -> errcode::Status {
            storage::db::DB* db = server::service::service_common::SharedDB();
            if (!db) return errcode::Status::Fail("the database is not open");
            rt.clients = std::make_unique<server::service::service_common::Clients>(config::Config.Server);
            return server::service::service_common::InitGrpcClient(*db, *rt.clients);
          }};
}

// The metrics jobs and the status cycle at once and then at their
// intervals, and the verification when it is enabled.
Step PeriodicJobs(Runtime& rt) {
  return {
      "periodic jobs", [&rt]() -> errcode::Status {
        namespace cron = server::service::cron;
        // The jobs have workers of their own: nothing else can hold them,
        // so each job keeps its cadence whatever runs after replies.
        rt.jobs = std::make_unique<utils::TaskPool>("jobs", kJobWorkers, kJobWorkers);
        rt.scheduler = std::make_unique<cron::Scheduler>(*rt.jobs);
        cron::Deps deps{*rt.deps.db, config::Config, *rt.clients};
        if (auto st = cron::StartCron(*rt.scheduler, deps, config::Config.Monitor.Interval, cron::MonitorJobs(deps));
            !st.Ok())
          return st;
        if (config::Config.Verify.Enable) {
          if (auto st = cron::VerifyContainers(*rt.scheduler, deps, config::Config.Verify.Interval); !st.Ok())
            return st;
        }
        rt.scheduler->Start();
        return {};
      }};
}

Step Router(Runtime& rt) {
  return {"router", [&rt]() -> errcode::Status {
            if (auto st = MakeDeps(rt); !st.Ok()) return st;
            // Every audited route records through the steps this factory
            // makes from the finished record.
            rt.deps.audit = server::api::middleware::AuditSteps(rt.deps);
            auto engine = server::router::NewRouter(rt.deps);
            if (!engine) return engine.Err();
            rt.engine = std::move(*engine);
            return {};
          }};
}

Step Listener(Runtime& rt) {
  return {"HTTPS listener", [&rt]() -> errcode::Status {
            rt.https = std::make_unique<web::Server>(rt.engine, ListenerOptions());
            if (auto st = rt.https->Start(); !st.Ok()) logger::Exitf("listen: %s", st.Message());
            logger::Infof("HTTPS server listening on :%d", rt.https->Port());
            return {};
          }};
}

}  // namespace

std::vector<Step> Steps(Runtime& rt) {
  return {
      Step{"database holder and audit retention", server::service::service_common::Init},
      Step{"database seeding", storage::db::dbinit::Init},
      InterruptedBackups(),
      AgentClients(rt),
      ImageRegistry(rt),
      UploadLeftovers(rt),
      Router(rt),
      PeriodicJobs(rt),
      Listener(rt),
  };
}

void BlockInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  int sig = 0;
  while (sigwait(&set, &sig) != 0 || sig != SIGINT) {
  }
}

void Shutdown(Runtime& rt) {
  // A second interrupt stays pending and blocked: it changes nothing.
  logger::Infof("Shutdown Server ...");
  if (rt.https) {
    if (auto st = rt.https->Shutdown(std::chrono::seconds(5)); !st.Ok())
      logger::Fatalf("Server Shutdown: %s", st.Message());
  }
  // No new runs once the pool drains; runs under way finish.
  if (rt.scheduler) rt.scheduler->Stop();
  if (rt.jobs) rt.jobs->Shutdown();
  if (rt.long_calls) rt.long_calls->Shutdown();
  if (rt.background) rt.background->Shutdown();
  logger::Infof("Server exiting");
}

void Run(const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    // A step fails for causes its message names (a database that does not
    // answer, a port in use, a bad setting): one line, no trace.
    if (auto st = step.run(); !st.Ok()) logger::Exitf("%s: %s", step.name, st.Message());
  }
}

}  // namespace startup
