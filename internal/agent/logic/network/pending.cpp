// Calls of service Network whose work is not in this build yet. Each answers
// a failure, never success; the work replaces its line here.
#include "internal/agent/logic/network/logic.h"

namespace agent::logic::network {

grpc::Status GetNetworkInfoLogic::GetNetworkInfo(const ::network::Empty&, ::network::NetworkInfoResponse*) {
  return NotBuilt("GetNetworkInfo");
}

}  // namespace agent::logic::network
