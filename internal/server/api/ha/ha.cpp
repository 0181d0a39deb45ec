#include "internal/server/api/ha/ha.h"

#include "internal/server/api/handler.h"
#include "internal/server/service/ha/ha.h"

namespace server::api::ha {

namespace svc = service::ha;

void Ha::UpdateHaConfig(web::Context& c) const {
  Call call(c, "UpdateHaConfig error: %s");
  auto node_id = call.PathID("node_id", "Node ID");
  if (!node_id) return;
  auto name = call.Path("name", "name");
  if (!name) return;
  http_common::HaConfig req;
  if (!call.Bind(req)) return;
  // A container that does not exist is a failure of the request as a
  // whole, as the other container routes answer it.
  errcode::Status st = svc::Service(db_).UpdateHaConfig(*node_id, *name, req);
  if (!st.Ok() && !st.Coded()) return call.Fail(errcode::ServerError);
  call.Reply(st);
}

void Ha::GetHaConfig(web::Context& c) const {
  Call call(c, "GetHaConfig error: %s");
  auto node_id = call.PathID("node_id", "Node ID");
  if (!node_id) return;
  auto name = call.Path("name", "name");
  if (!name) return;
  call.Reply(svc::Service(db_).GetHaConfig(*node_id, *name));
}

}  // namespace server::api::ha
