// Calls of service Node whose work is not in this build yet. Each answers
// a failure, never success; the work replaces its line here.
#include "internal/agent/logic/node/logic.h"

namespace agent::logic::node {

grpc::Status AddNodeKeyFileLogic::AddNodeKeyFile(const ::node::NodeKeyFileRequest&, ::node::NodeBaseResponse*) {
  return NotBuilt("AddNodeKeyFile");
}
grpc::Status DeleteNodeKeyFileLogic::DeleteNodeKeyFile(const ::node::NodeKeyFileRequest&, ::node::NodeBaseResponse*) {
  return NotBuilt("DeleteNodeKeyFile");
}
grpc::Status VerifyContainersLogic::VerifyContainers(const ::node::VerifyCrisRequest&, ::node::NodeBaseResponse*) {
  return NotBuilt("VerifyContainers");
}

}  // namespace agent::logic::node
