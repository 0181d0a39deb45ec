/*
 * Names the call in an UNIMPLEMENTED status, for logic without an implementation.
 */
#include "internal/agent/logic/logic.h"

#include <string>

namespace agent::logic {

grpc::Status NotBuilt(std::string_view call) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + std::string(call) + " not implemented");
}

}  // namespace agent::logic
