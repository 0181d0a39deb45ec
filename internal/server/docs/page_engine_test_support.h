// For the page's tests: the router's engine with no route of the table
// served, in development mode or not. It keeps the configuration and the
// agent connection cache that the engine's steps point at.
#pragma once

#include "internal/server/router/router.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/config/config.h"
#include "pkg/storage/db/db.h"

namespace server::docs {

struct PageEngine {
  explicit PageEngine(bool dev_mode) : cfg(Config(dev_mode)), clients(cfg.Server) {
    static const auto db = storage::db::DB::Unconnected({});
    api::Deps d;
    d.db = db.get();
    d.config = &cfg;
    d.clients = &clients;
    d.user_check = [](uint64_t) { return errcode::Status::OK(); };
    auto e =
        router::BuildEngine(d, [](const router::RouteGroup&, const router::Route&) { return web::HandlersChain{}; });
    if (e.Ok())
      engine = *e;
    else
      error = e.Message();
  }

  static config::ServerConfig Config(bool dev_mode) {
    config::ServerConfig c;
    c.Token.SigningKey = "page-test-key";
    c.DevMode = dev_mode;
    return c;
  }

  config::ServerConfig cfg;
  service::service_common::Clients clients;
  web::EnginePtr engine;  // null when it could not be built; see error
  std::string error;
};

}  // namespace server::docs
