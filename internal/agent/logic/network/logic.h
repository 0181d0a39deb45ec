// The logic objects of service Network: one per call, built fresh for every
// call by the service's delegation and dropped when the call returns.
#pragma once

#include "internal/agent/logic/logic.h"
#include "pkg/proto/network/network.pb.h"

namespace agent::logic::network {

class GetNetworkInfoLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status GetNetworkInfo(const ::network::Empty& in, ::network::NetworkInfoResponse* out);
};

}  // namespace agent::logic::network
