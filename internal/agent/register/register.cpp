/*
 * Fills the agent's RPC server with its service objects, all built around one ServiceContext
 * pointer. The services keep that raw pointer, so the context has to outlive the server.
 */
#include "internal/agent/register/register.h"

#include "internal/agent/server/container_volume_server.h"
#include "internal/agent/server/docker_server.h"
#include "internal/agent/server/export_server.h"
#include "internal/agent/server/network_server.h"
#include "internal/agent/server/node_network_whitelist_server.h"
#include "internal/agent/server/node_server.h"
#include "pkg/rpcserver/server.h"

namespace agent::register_ {

void RegisterServer(const svc::ServiceContext* svc_ctx, rpcserver::Server& server) {
  // Services() on the server lists the objects in this order, and register_test compares it
  // position by position.
  server.RegisterService(std::make_unique<server::NodeServer>(svc_ctx));
  server.RegisterService(std::make_unique<server::ExportServer>(svc_ctx));
  server.RegisterService(std::make_unique<server::NetworkServer>(svc_ctx));
  server.RegisterService(std::make_unique<server::DockerServer>(svc_ctx));
  server.RegisterService(std::make_unique<server::NodeNetworkWhitelistServer>(svc_ctx));
  server.RegisterService(std::make_unique<server::ContainerVolumeServer>(svc_ctx));
}

}  // namespace agent::register_
