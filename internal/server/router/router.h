// The server's web engine: the global chain, the API group with the
// login-token step, and the route table. The table below is the one list of
// the web API's routes; each area fills in its handlers here as it lands.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "pkg/web/web.h"

namespace server::router {

// A route's handler: the operation and its handler type, and the function
// once the area that owns it is built (empty until then).
struct Target {
  std::string_view name;  // "CreateNode of Node"
  web::Handler fn;
};

// One row of the route table.
struct Route {
  std::string_view method;
  std::string_view path;  // below the group; "" is the group's own path
  Target handler;
  std::string_view audit_tag;  // the route's audit tag ("TagCreateNode"); "" for none
};

struct RouteGroup {
  std::string_view path;  // below "/api/v1"; "" is "/api/v1" itself
  std::vector<Route> routes;
};

// The table: the greeting route of "/api/v1", then the ten groups in order.
const std::vector<RouteGroup>& Table();

// The steps a row gets: NewRouter gives a row its handler and leaves out rows
// whose handler is not built yet. Tests give every row a stand-in.
using Binder = std::function<web::HandlersChain(const RouteGroup& group, const Route& route)>;

// Builds the engine: request log and recovery, Cors, the group "/api/v1"
// with Auth, then every row of the table that `bind` gives steps. A
// registration fault is kept in the engine's Err().
web::EnginePtr BuildEngine(const Binder& bind);

// The server's engine, built once at start-up.
web::EnginePtr NewRouter();

}  // namespace server::router
