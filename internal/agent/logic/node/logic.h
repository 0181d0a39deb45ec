// The logic classes of service Node: <Call>Logic with the method <Call>,
// built fresh for every call by the generated service class and dropped
// when the call returns. A call without a class here answers UNIMPLEMENTED.
#pragma once

#include "internal/agent/logic/logic.h"
#include "pkg/proto/node/node.pb.h"

namespace agent::logic::node {

// Whatever the request holds: the server counts a node as reachable only on
// exactly "pong".
class PingLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status Ping(const ::node::Request&, ::node::Response* out) {
    out->set_pong("pong");
    return grpc::Status::OK;
  }
};

class AddNodeKeyFileLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status AddNodeKeyFile(const ::node::NodeKeyFileRequest& in, ::node::NodeBaseResponse* out);
};

// The server changes a key file by adding the new one and deleting the old,
// so there is nothing to do here.
using UpdateNodeKeyFileLogic = EmptyAnswer;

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
