#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/network/network.unimplemented.h"

namespace agent::server {

class NetworkServer : public ::network::UnimplementedNetworkServer, public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
};

}  // namespace agent::server
