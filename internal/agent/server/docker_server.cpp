#include "internal/agent/server/docker_server.h"

namespace agent::server {

// The server never sends this call; it is answered empty and changes nothing.
grpc::Status DockerServer::SetCriSecBlackList(grpc::ServerContext*, const ::docker::CriSecBlackListRequest*,
                                              ::docker::DockerBaseResponse*) {
  return grpc::Status::OK;
}

}  // namespace agent::server
