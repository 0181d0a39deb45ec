#include "cmd/server/startup.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/server/router/router.h"
#include "internal/server/service/user/user.h"
#include "internal/server/service/service-common/service_common.h"
#include "pkg/config/config.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/dbinit/dbinit.h"

namespace startup {

namespace {
Step Pending(std::string name) { return Step{std::move(name), nullptr, false}; }

// Handlers block on the database and on agents, and each WebSocket of an
// agent holds a worker for its whole life: many workers, few I/O threads.
web::ServerOptions ListenerOptions() {
  web::ServerOptions o;
  o.port = config::Config.Server.Port;
  o.cert_file = config::Config.Server.CertFile;
  o.key_file = config::Config.Server.CertKeyFile;
  o.io_threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
  o.workers = 256;
  return o;
}

// The dependencies of the web API. A token stays good only while its user
// exists and is not locked: the login-token step asks the user service on
// every request, sharing reads between requests of one user that arrive
// together.
errcode::Status MakeDeps(Runtime& rt) {
  storage::db::DB* db = server::service::service_common::SharedDB();
  if (!db) return errcode::Status::Fail("the database is not open");
  // Audit writes, rollbacks, installs, backups and restores: bounded, and
  // drained before the process ends.
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);
  rt.background = std::make_unique<utils::TaskPool>("background", threads, 10000);
  rt.user_check = std::make_unique<server::service::user::SharedUserCheck>([db](uint64_t id) {
    return server::service::user::Service(*db, config::Config).CheckTokenUser(id);
  });
  rt.deps.db = db;
  rt.deps.config = &config::Config;
  rt.deps.clock = utils::SystemNow;
  rt.deps.background = rt.background.get();
  rt.deps.user_check = [check = rt.user_check.get()](uint64_t id) { return check->Check(id); };
  return {};
}

Step Router(Runtime& rt) {
  return {"router", [&rt]() -> errcode::Status {
            if (auto st = MakeDeps(rt); !st.Ok()) return st;
            auto engine = server::router::NewRouter(rt.deps);
            if (!engine) return engine.Err();
            rt.engine = std::move(*engine);
            return {};
          }};
}

Step Listener(Runtime& rt) {
  return {"HTTPS listener", [&rt]() -> errcode::Status {
            rt.https = std::make_unique<web::Server>(rt.engine, ListenerOptions());
            if (auto st = rt.https->Start(); !st.Ok()) logger::Fatalf("listen: %s\n", st.Message());
            logger::Infof("HTTPS server listening on :%d", rt.https->Port());
            return {};
          }};
}

}  // namespace

std::vector<Step> Steps(Runtime& rt) {
  return {
      Step{"database holder and audit retention", server::service::service_common::Init},
      Step{"database seeding", storage::db::dbinit::Init},
      Pending("agent client sets"),
      Pending("image registry"),
      Router(rt),
      Pending("periodic jobs"),
      Pending("alert defaults"),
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
    if (auto st = rt.https->Shutdown(std::chrono::seconds(5)); !st.Ok()) logger::Fatalf("Server Shutdown: %s", st.Message());
  }
  if (rt.background) rt.background->Shutdown();
  logger::Infof("Server exiting");
}

void Run(const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    if (!step.available) {
      logger::Infof("start-up skips the %s: not in this build yet", step.name);
      continue;
    }
    if (auto st = step.run(); !st.Ok()) logger::Fatalf("%s: %s", step.name, st.Message());
  }
}

}  // namespace startup
