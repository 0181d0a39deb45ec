// Registration of the agent's six services on its gRPC server. The
// namespace is register_ because register is a C++ keyword.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <memory>
#include <vector>

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace agent::svc {
struct ServiceContext;
}  // namespace agent::svc

namespace agent::register_ {

// The service objects, in the order they were registered. gRPC keeps only
// pointers to them, so they must outlive the server built from the builder.
using Services = std::vector<std::unique_ptr<grpc::Service>>;

// Creates one service object per service, each holding svc_ctx, and
// registers them on builder in the order Node, Export, Network, Docker,
// NodeNetworkWhitelist, ContainerVolume.
Services RegisterServer(svc::ServiceContext* svc_ctx, grpc::ServerBuilder& builder);

}  // namespace agent::register_
