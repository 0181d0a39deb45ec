/*
 * Links templates and containers over HTTP: applies a template to a container, creates a container
 * from a template, and makes a template out of a container. Path values and the JSON body are read
 * first, then a template service is built for the request with the list of reserved container
 * names, and its result becomes the answer. Failures mostly go through one shared mapping, with
 * name conflicts picked out before it.
 */
#include "internal/server/api/container-template/container_template.h"

#include "internal/server/api/handler.h"
#include "internal/server/service/container-template/container_template.h"
#include "pkg/logger/logger.h"

namespace server::api::container_template {

namespace svc = service::container_template;

namespace {

// Failures of these operations: a coded one as it is, any other
// ServerError with its text.
void Failed(Call& call, const errcode::Status& st) {
  // The coded case returns without a log line; what follows logs the text and also sends it to the
  // client as the detail.
  if (const errcode::Error* e = st.Coded()) return call.Fail(*e);
  logger::Errorf("internal error: %s", st.Message());
  call.Fail(errcode::ServerError.WithDetails(st.Message()));
}

}  // namespace

void ContainerTemplate::ApplyTemplate(web::Context& c) const {
  Call call(c, "internal error: %s");
  auto node_id = call.PathID("node_id", "Node ID");
  if (!node_id) return;
  auto name = call.Path("name", "name");
  if (!name) return;
  http_common::ApplyTemplateRequest req;
  if (!call.Bind(req)) return;
  // The service is a temporary living for this one call, so the call's result must not refer back
  // to it.
  errcode::Status st = svc::Service(db_, clients_, background_, cfg_.CriNameList).ApplyTemplate(*node_id, *name, req);
  if (!st.Ok()) return Failed(call, st);
  call.Reply(st);
}

void ContainerTemplate::CreateContainerFromTemplate(web::Context& c) const {
  Call call(c, "internal error: %s");
  auto node_id = call.PathID("node_id", "Node ID");
  if (!node_id) return;
  http_common::CreateContainerFromTemplateRequest req;
  if (!call.Bind(req)) return;
  auto id = svc::Service(db_, clients_, background_, cfg_.CriNameList).CreateContainerFromTemplate(*node_id, req);
  if (!id) {
    const errcode::Status st = id.Err();
    // Has to come before Failed, which would answer a duplicate without a code as ServerError
    // instead of IsExistsError.
    if (st.Is(errcode::ErrorKind::kDuplicate)) {
      logger::Errorf("internal server error: %s", st.Message());
      return call.Fail(errcode::IsExistsError);
    }
    return Failed(call, st);
  }
  call.Data(http_common::CreateResponse{*id});
}

void ContainerTemplate::GenerateTemplateFromContainer(web::Context& c) const {
  Call call(c, "internal error: %s");
  auto node_id = call.PathID("node_id", "Node ID");
  if (!node_id) return;
  auto name = call.Path("container_name", "name");
  if (!name) return;
  http_common::GenerateTemplateRequest req;
  if (!call.Bind(req)) return;
  svc::Service s(db_, clients_, background_, cfg_.CriNameList);
  // The new template's name is checked before the container is read. Of the coded errors,
  // IsExistsError alone keeps its code here; others become ServerError with their text, unlike in
  // Failed.
  if (errcode::Status st = s.ValidateGenerateTemplateRequest(req.Name); !st.Ok()) {
    if (st.Coded() && *st.Coded() == errcode::IsExistsError) return call.Fail(*st.Coded());
    return call.Fail(errcode::ServerError.WithDetails(st.Message()));
  }
  auto id = s.GenerateTemplateFromContainer(*node_id, *name, req.Name, req.Description);
  if (!id) return Failed(call, id.Err());
  call.Data(http_common::CreateResponse{*id});
}

}  // namespace server::api::container_template
