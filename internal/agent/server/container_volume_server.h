#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/container_volume/container_volume.unimplemented.h"

namespace agent::server {

class ContainerVolumeServer : public ::container_volume::UnimplementedContainerVolumeServer, public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
};

}  // namespace agent::server
