/*
 * Declares the gRPC service for network information, tying the generated protocol base to the
 * shared call handling in ServiceBase.
 */
#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/network/network.unimplemented.h"

namespace agent::server {

class NetworkServer : public ::network::UnimplementedNetworkServer, public ServiceBase {
 public:
  // svc_ctx is kept as a plain pointer, so it must outlive this object.
  explicit NetworkServer(const svc::ServiceContext* svc_ctx)
      : ServiceBase(svc_ctx, ::network::Network::service_full_name()) {}

  grpc::Status GetNetworkInfo(grpc::ServerContext* ctx, const ::network::Empty* req,
                              ::network::NetworkInfoResponse* reply) override;
};

}  // namespace agent::server
