#include "cmd/server/startup.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/server/api/middleware/middleware.h"
#include "internal/server/router/router.h"
#include "internal/server/service/user/token_check.h"
#include "internal/server/service/user/user.h"
#include "internal/server/service/service-common/service_common.h"
#include "pkg/config/config.h"
#include "pkg/logger/logger.h"
#include "pkg/registry/registry.h"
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

// A token stays good only while its user exists and is not locked: the
// login-token step asks the user service on every request, sharing reads
// between requests of one user that arrive together.
void InstallTokenUserCheck() {
  static server::service::user::SharedUserCheck shared([](uint64_t id) -> errcode::Status {
    storage::db::DB* db = server::service::service_common::SharedDB();
    if (!db) return errcode::ServerError;
    return server::service::user::Service(*db).CheckTokenUser(id);
  });
  server::api::middleware::SetUserCheck(
      [](const server::service::auth::UserClaims& claims) { return shared.Check(claims.ID); });
}

Step Router(Runtime& rt) {
  return {"router", [&rt] {
            InstallTokenUserCheck();
            rt.engine = server::router::NewRouter();
            return rt.engine->Err();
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
      Step{"image registry", registry::InitHarborRegistry},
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
