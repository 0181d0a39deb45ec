// The calls of service Export: a host sample, a sample of every running
// container, and the process tree of one container, each taken afresh by
// the exporter of the service context.
#include "internal/agent/exporter/exporter.h"
#include "internal/agent/logic/export/logic.h"
#include "internal/agent/svc/service_context.h"
#include "pkg/agent/exporter/container_handler.h"
#include "pkg/proto/rpcstatus/rpcstatus.h"

namespace agent::logic::export_ {

namespace {

// The exporter is built before any call can arrive; a context without one
// (a test's) answers a failure rather than an empty sample.
exporter::AgentExporter* Exporter(const svc::ServiceContext* ctx) { return ctx ? ctx->AgentExporter.get() : nullptr; }

grpc::Status NoExporter() {
  return proto::rpcstatus::FromStatus(errcode::Status::Fail("the metrics exporter is not running"));
}

}  // namespace

grpc::Status GetNodeMetricsLogic::GetNodeMetrics(const ::export_::GetNodeMetricsReq& in,
                                                 ::export_::GetNodeMetricsRes* out) {
  auto* exp = Exporter(svc_ctx_);
  if (!exp) return NoExporter();
  out->set_ip(exp->Ip);
  *out->mutable_stats() = exp->GatherSystemStats(in.sessionid());
  return grpc::Status::OK;
}

grpc::Status GetContainerMetricsLogic::GetContainerMetrics(const ::export_::GetContainerMetricsReq& in,
                                                           ::export_::GetContainerMetricsRes* out) {
  auto* exp = Exporter(svc_ctx_);
  if (!exp) return NoExporter();
  auto stats = exp->GatherContainerStats(in.sessionid());
  if (!stats.Ok()) return proto::rpcstatus::FromStatus(stats.Err());
  out->set_ip(exp->Ip);
  for (auto& s : *stats) *out->add_stats() = std::move(s);
  return grpc::Status::OK;
}

grpc::Status GetContainerProcessLogic::GetContainerProcess(const ::export_::ProcessDetailReq& in,
                                                           ::export_::ProcessDetailRes* out) {
  if (in.containername().empty())
    return proto::rpcstatus::FromStatus(errcode::Status::Fail("container Name cannot be empty"));
  // The name becomes an argument of "docker exec"; one the engine could not
  // have made (say "-e...") would be read as an option.
  if (auto st = exporter::CheckContainerName(in.containername()); !st.Ok()) return proto::rpcstatus::FromStatus(st);
  auto* exp = Exporter(svc_ctx_);
  if (!exp) return NoExporter();
  for (auto& p : exp->GatherProgressStats(in.sessionid(), in.containername())) *out->add_process() = std::move(p);
  return grpc::Status::OK;
}

}  // namespace agent::logic::export_
