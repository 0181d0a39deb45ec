#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/docker/docker.unimplemented.h"

namespace agent::server {

class DockerServer : public ::docker::UnimplementedDockerServer, public ServiceBase {
 public:
  using ServiceBase::ServiceBase;

  grpc::Status SetCriSecBlackList(grpc::ServerContext* ctx, const ::docker::CriSecBlackListRequest* req,
                                  ::docker::DockerBaseResponse* reply) override;
};

}  // namespace agent::server
