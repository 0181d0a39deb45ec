/*
 * Declares the gRPC service for container volumes, which joins the call interface of the proto
 * package with the shared ServiceBase. The constructor gives ServiceBase the context and the
 * service name, and each override then uses its Delegate helper to reach a logic class. The class
 * adds no fields, so what it holds comes from its bases.
 */
#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/container_volume/container_volume.unimplemented.h"

namespace agent::server {

class ContainerVolumeServer : public ::container_volume::UnimplementedContainerVolumeServer, public ServiceBase {
 public:
  // The name comes from the generated service class, so it follows the proto definition.
  // register_test looks it up in the descriptor pool, which fails if the two differ.
  explicit ContainerVolumeServer(const svc::ServiceContext* svc_ctx)
      : ServiceBase(svc_ctx, ::container_volume::ContainerVolume::service_full_name()) {}

  // The override keyword makes a signature that drifts from the proto interface a compile error
  // instead of a separate, unreachable method.
  grpc::Status AddContainerVolume(grpc::ServerContext* ctx, const ::container_volume::AddContainerVolumeRequest* req,
                                  ::container_volume::AddContainerVolumeResponse* reply) override;
  grpc::Status RemoveContainerAllVolume(grpc::ServerContext* ctx,
                                        const ::container_volume::RemoveContainerAllVolumeRequest* req,
                                        ::container_volume::RemoveContainerAllVolumeResponse* reply) override;
  grpc::Status DeleteContainerVolume(grpc::ServerContext* ctx,
                                     const ::container_volume::DeleteContainerVolumeRequest* req,
                                     ::container_volume::DeleteContainerVolumeResponse* reply) override;
  grpc::Status GetContainerVolume(grpc::ServerContext* ctx, const ::container_volume::GetContainerVolumeRequest* req,
                                  ::container_volume::GetContainerVolumeResponse* reply) override;
  grpc::Status ListContainerVolume(grpc::ServerContext* ctx, const ::container_volume::ListContainerVolumeRequest* req,
                                   ::container_volume::ListContainerVolumeResponse* reply) override;
  grpc::Status ResizeContainerVolume(grpc::ServerContext* ctx,
                                     const ::container_volume::ResizeContainerVolumeRequest* req,
                                     ::container_volume::ResizeContainerVolumeResponse* reply) override;
  grpc::Status CheckContainerVolume(grpc::ServerContext* ctx,
                                    const ::container_volume::CheckContainerVolumeRequest* req,
                                    ::container_volume::CheckContainerVolumeResponse* reply) override;
};

}  // namespace agent::server
