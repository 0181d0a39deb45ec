// The logic classes of service ContainerVolume: <Call>Logic with the method <Call>,
// built fresh for every call by the generated service class and dropped
// when the call returns. A call without a class here answers UNIMPLEMENTED.
#pragma once

#include "internal/agent/logic/logic.h"
#include "pkg/proto/container_volume/container_volume.pb.h"

namespace agent::logic::container_volume {

}  // namespace agent::logic::container_volume
