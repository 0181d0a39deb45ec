/*
 * Answers the metrics and process calls by delegating each to its own logic class and returning
 * that status as it is. Nothing is collected or cached here.
 */
#include "internal/agent/server/export_server.h"

#include "internal/agent/logic/export/logic.h"

namespace agent::server {

grpc::Status ExportServer::GetNodeMetrics(grpc::ServerContext* ctx, const ::export_::GetNodeMetricsReq* req,
                                          ::export_::GetNodeMetricsRes* reply) {
  return Delegate(ctx, "GetNodeMetrics", req, reply, &logic::export_::GetNodeMetricsLogic::GetNodeMetrics);
}

grpc::Status ExportServer::GetContainerMetrics(grpc::ServerContext* ctx, const ::export_::GetContainerMetricsReq* req,
                                               ::export_::GetContainerMetricsRes* reply) {
  return Delegate(ctx, "GetContainerMetrics", req, reply,
                  &logic::export_::GetContainerMetricsLogic::GetContainerMetrics);
}

// The messages are named ProcessDetail rather than after the call, so the method name, not the
// message type, links this RPC to its logic class and its log line.
grpc::Status ExportServer::GetContainerProcess(grpc::ServerContext* ctx, const ::export_::ProcessDetailReq* req,
                                               ::export_::ProcessDetailRes* reply) {
  return Delegate(ctx, "GetContainerProcess", req, reply,
                  &logic::export_::GetContainerProcessLogic::GetContainerProcess);
}

}  // namespace agent::server
