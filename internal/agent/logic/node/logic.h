// The logic objects of service Node: one per call, built fresh for every
// call by the service's delegation and dropped when the call returns.
#pragma once

#include "internal/agent/logic/logic.h"
#include "pkg/proto/node/node.pb.h"

namespace agent::logic::node {

class AddNodeKeyFileLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status AddNodeKeyFile(const ::node::NodeKeyFileRequest& in, ::node::NodeBaseResponse* out);
};

class DeleteNodeKeyFileLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status DeleteNodeKeyFile(const ::node::NodeKeyFileRequest& in, ::node::NodeBaseResponse* out);
};

class VerifyContainersLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status VerifyContainers(const ::node::VerifyCrisRequest& in, ::node::NodeBaseResponse* out);
};

}  // namespace agent::logic::node
