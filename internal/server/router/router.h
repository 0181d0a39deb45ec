// The server's web engine: the global chain, the API group with the
// login-token step, and the route table. The table below is the one list of
// the web API's routes; each area fills in its handlers here as it lands.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/server/api/deps.h"
#include "internal/server/docs/docs.h"
#include "pkg/errcode/status.h"
#include "pkg/web/web.h"

namespace server::router {

// One value of each handler group of the web API, made from the server's
// dependencies when the router is built and kept alive by its routes.
struct Handlers;
using HandlersPtr = std::shared_ptr<const Handlers>;

// A route's handler: the operation and its handler type, and how to take
// the handler from the router's handler groups once the area that owns it
// is built (empty until then).
struct Target {
  std::string_view name;  // "CreateNode of Node"
  std::function<web::Handler(const HandlersPtr&)> bind;
  // The URL query the handler reads, as it declares it; null: none.
  const api::QuerySpec& (*query)() = nullptr;
};

// One row of the route table.
struct Route {
  std::string_view method;
  std::string_view path;  // below the group; "" is the group's own path
  Target handler;
  api::AuditSpec audit;  // the route's audit tag and recorder; no tag: not audited
  // kNever: the handler reads no database and calls no agent, so with a
  // cached user status the whole chain runs on the I/O thread.
  web::Blocking blocking = web::Blocking::kMay;
};

struct RouteGroup {
  std::string_view path;  // below "/api/v1"; "" is "/api/v1" itself
  std::vector<Route> routes;
};

// The table: the greeting route of "/api/v1", then the ten groups in order.
const std::vector<RouteGroup>& Table();

// The table's rows as the REST description lists them, with the full
// pattern below "/api/v1" and whether the login token is needed.
std::vector<docs::Operation> Operations();

// The steps of a row, the handler last: NewRouter gives every row its
// audit step and its handler. Tests may give a row a stand-in.
using Binder = std::function<web::HandlersChain(const RouteGroup& group, const Route& route)>;

// Builds the engine: request log and recovery, Cors, the group "/api/v1"
// with Auth (built from `deps`), then every row of the table that `bind`
// gives steps, with the check of its path parameters before the handler
// (api::PathTextsStorable), and with DevMode the REST description page
// "/swagger/*any".
// Fails when Auth cannot be built or a route is refused.
errcode::Expected<web::EnginePtr> BuildEngine(const api::Deps& deps, const Binder& bind);

// The handler groups built from `deps`: what a row's Target binds to. For
// binders that serve some rows with stand-ins and the others as NewRouter
// does.
HandlersPtr NewHandlers(const api::Deps& deps);

// The page "/swagger/*any": the REST description as "doc.json" and the
// packaged Swagger UI's files from `ui_dir`, set to show that document.
web::Handler SwaggerPage(std::string ui_dir);

// The server's engine, built once at start-up from its dependencies; it
// needs the database, the configuration, the agent connection cache, the
// user check and the container hooks.
errcode::Expected<web::EnginePtr> NewRouter(const api::Deps& deps);

// The steps the container life cycle hands over to the networks and the
// volumes (Deps::container_hooks).
std::shared_ptr<const service::container::Hooks> ContainerHooks(storage::db::DB& db,
                                                                service::service_common::Clients& clients,
                                                                utils::TaskPool* background);

}  // namespace server::router
