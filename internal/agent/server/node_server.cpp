#include "internal/agent/server/node_server.h"

namespace agent::server {

// Whatever the request holds: the server counts a node as reachable only on
// exactly "pong".
grpc::Status NodeServer::Ping(grpc::ServerContext*, const ::node::Request*, ::node::Response* reply) {
  reply->set_pong("pong");
  return grpc::Status::OK;
}

// The server changes a key file by adding the new one and deleting the old,
// so there is nothing to do here.
grpc::Status NodeServer::UpdateNodeKeyFile(grpc::ServerContext*, const ::node::NodeKeyFileRequest*,
                                           ::node::NodeBaseResponse*) {
  return grpc::Status::OK;
}

}  // namespace agent::server
