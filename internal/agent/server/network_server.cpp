/*
 * Routes the network service's single call to GetNetworkInfoLogic through Delegate and adds no
 * checks or state of its own.
 */
#include "internal/agent/server/network_server.h"

#include "internal/agent/logic/network/logic.h"

namespace agent::server {

grpc::Status NetworkServer::GetNetworkInfo(grpc::ServerContext* ctx, const ::network::Empty* req,
                                           ::network::NetworkInfoResponse* reply) {
  return Delegate(ctx, "GetNetworkInfo", req, reply, &logic::network::GetNetworkInfoLogic::GetNetworkInfo);
}

}  // namespace agent::server
