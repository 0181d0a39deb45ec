#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/node/node.unimplemented.h"

namespace agent::server {

class NodeServer : public ::node::UnimplementedNodeServer, public ServiceBase {
 public:
  using ServiceBase::ServiceBase;

  grpc::Status Ping(grpc::ServerContext* ctx, const ::node::Request* req, ::node::Response* reply) override;
  grpc::Status UpdateNodeKeyFile(grpc::ServerContext* ctx, const ::node::NodeKeyFileRequest* req,
                                 ::node::NodeBaseResponse* reply) override;
};

}  // namespace agent::server
