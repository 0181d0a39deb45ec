// The logic classes of service Network: <Call>Logic with the method <Call>,
// built fresh for every call by the generated service class and dropped
// when the call returns. A call without a class here answers UNIMPLEMENTED.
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
