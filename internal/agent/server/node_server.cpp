#include "internal/agent/server/node_server.h"

#include "internal/agent/logic/node/logic.h"

namespace agent::server {

// Whatever the request holds: the server counts a node as reachable only on
// exactly "pong".
grpc::Status NodeServer::Ping(grpc::ServerContext* ctx, const ::node::Request* req, ::node::Response* reply) {
  return Inline(ctx, "Ping", req, reply, [](::node::Response& out) { out.set_pong("pong"); });
}

grpc::Status NodeServer::AddNodeKeyFile(grpc::ServerContext* ctx, const ::node::NodeKeyFileRequest* req,
                                        ::node::NodeBaseResponse* reply) {
  return Delegate(ctx, "AddNodeKeyFile", req, reply, &logic::node::AddNodeKeyFileLogic::AddNodeKeyFile);
}

// The server changes a key file by adding the new one and deleting the old,
// so there is nothing to do here.
grpc::Status NodeServer::UpdateNodeKeyFile(grpc::ServerContext* ctx, const ::node::NodeKeyFileRequest* req,
                                           ::node::NodeBaseResponse* reply) {
  return Inline(ctx, "UpdateNodeKeyFile", req, reply);
}

grpc::Status NodeServer::DeleteNodeKeyFile(grpc::ServerContext* ctx, const ::node::NodeKeyFileRequest* req,
                                           ::node::NodeBaseResponse* reply) {
  return Delegate(ctx, "DeleteNodeKeyFile", req, reply, &logic::node::DeleteNodeKeyFileLogic::DeleteNodeKeyFile);
}

grpc::Status NodeServer::VerifyContainers(grpc::ServerContext* ctx, const ::node::VerifyCrisRequest* req,
                                          ::node::NodeBaseResponse* reply) {
  return Delegate(ctx, "VerifyContainers", req, reply, &logic::node::VerifyContainersLogic::VerifyContainers);
}

}  // namespace agent::server
