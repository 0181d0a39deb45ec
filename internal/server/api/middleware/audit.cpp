#include <memory>

#include "internal/server/api/middleware/middleware.h"
#include "internal/server/service/audit/service.h"
#include "internal/server/service/audit/writer.h"
#include "pkg/logger/logger.h"

namespace server::api::middleware {

namespace svc = service::audit;

namespace {

// Writes the records of one request; runs after the reply.
void Record(storage::db::DB& db, const svc::AuditSnapshot& snap) {
  if (errcode::Status st = svc::Service(db).Record(snap); !st.Ok())
    logger::Errorf("audit.Record error: %s", st.Message());
}

}  // namespace

web::Handler Audit(const Deps& deps, const AuditSpec& route, std::shared_ptr<svc::Writer> writer) {
  // Every tag is bound to its recorder here, while the router is built, so
  // that no request waits for a binding.
  const svc::TagDetail* detail = svc::FindTagByVariable(route.tag);
  if (!detail || !svc::FactoryFor(detail->tag) || !deps.db || !deps.config) {
    logger::Errorf("audit: no audit tag %s; its route is not recorded", std::string(route.tag));
    return [](web::Context&) {};
  }
  return [db = deps.db, cfg = deps.config, writer, tag = detail->tag](web::Context& c) {
    // A client that polls asks not to flood the trail, whatever the method.
    if (c.Query("polling") == "true") return;
    if (c.Method() == "GET" && cfg->Audit.IgnoreGetMethod) return;
    auto rec = svc::Service(*db).GetAuditLogInfo(c, tag);
    if (!rec) {
      logger::Errorf("audit.GetAuditLogInfo error: %s", rec.Message());
      return;
    }
    c.Next();
    // The handler has answered; a handler that threw left through the
    // recovery step and is not recorded.
    auto snap = std::make_shared<svc::AuditSnapshot>();
    const web::Reply& reply = c.ReplyState();
    snap->method = c.Method();
    snap->signature = c.Header("X-Signature");
    snap->client_ip = c.ClientIP();
    snap->status = reply.status;
    snap->content_type = c.ReplyHeader("Content-Type");
    if (!reply.streamed && reply.file.empty() && svc::IsJSON(snap->content_type) && (*rec)->ReadsReply(reply.status) &&
        reply.body.size() <= svc::kMaxCapturedBytes)
      snap->body = reply.body;
    snap->row_before = svc::TakeRowBefore(c);
    snap->recorder = std::move(*rec);
    if (!writer) return Record(*db, *snap);
    // The writer's queue is bounded: when it is full the request waits a
    // while for room rather than lose its record at once. Records dropped
    // after that wait are counted in the writer's own line a minute.
    if (errcode::Status st = writer->Submit(std::move(snap)); !st.Ok() && !st.Is(errcode::ErrorKind::kTimedOut))
      logger::Errorf("audit.Record error: %s", st.Message());
  };
}

AuditStepFactory AuditSteps(const Deps& deps) {
  std::shared_ptr<svc::Writer> writer;
  if (deps.background && deps.db) writer = std::make_shared<svc::Writer>(*deps.db);
  return [deps, writer](const AuditSpec& route) { return Audit(deps, route, writer); };
}

}  // namespace server::api::middleware
