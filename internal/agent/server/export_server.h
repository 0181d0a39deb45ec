/*
 * Declares the gRPC service for node metrics, container metrics and container processes, built
 * from the proto interface and ServiceBase.
 */
#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/exporter/export.unimplemented.h"

namespace agent::server {

class ExportServer : public ::export_::UnimplementedExportServer, public ServiceBase {
 public:
  // The namespace is export_ because export is a C++ keyword. The service name is taken from the
  // generated class, so no spelling of it is repeated here.
  explicit ExportServer(const svc::ServiceContext* svc_ctx)
      : ServiceBase(svc_ctx, ::export_::Export::service_full_name()) {}

  grpc::Status GetNodeMetrics(grpc::ServerContext* ctx, const ::export_::GetNodeMetricsReq* req,
                              ::export_::GetNodeMetricsRes* reply) override;
  grpc::Status GetContainerMetrics(grpc::ServerContext* ctx, const ::export_::GetContainerMetricsReq* req,
                                   ::export_::GetContainerMetricsRes* reply) override;
  grpc::Status GetContainerProcess(grpc::ServerContext* ctx, const ::export_::ProcessDetailReq* req,
                                   ::export_::ProcessDetailRes* reply) override;
};

}  // namespace agent::server
