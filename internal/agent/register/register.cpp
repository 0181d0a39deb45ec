#include "internal/agent/register/register.h"

#include <grpcpp/server_builder.h>

#include "internal/agent/server/container_volume_server.h"
#include "internal/agent/server/docker_server.h"
#include "internal/agent/server/export_server.h"
#include "internal/agent/server/network_server.h"
#include "internal/agent/server/node_network_whitelist_server.h"
#include "internal/agent/server/node_server.h"

namespace agent::register_ {

Services RegisterServer(svc::ServiceContext* svc_ctx, grpc::ServerBuilder& builder) {
  Services services;
  services.push_back(std::make_unique<server::NodeServer>(svc_ctx));
  services.push_back(std::make_unique<server::ExportServer>(svc_ctx));
  services.push_back(std::make_unique<server::NetworkServer>(svc_ctx));
  services.push_back(std::make_unique<server::DockerServer>(svc_ctx));
  services.push_back(std::make_unique<server::NodeNetworkWhitelistServer>(svc_ctx));
  services.push_back(std::make_unique<server::ContainerVolumeServer>(svc_ctx));
  for (const auto& s : services) builder.RegisterService(s.get());
  return services;
}

}  // namespace agent::register_
