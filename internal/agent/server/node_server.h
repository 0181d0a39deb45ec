/*
 * Declares the gRPC service for node checks and key files, in which some calls run logic classes
 * and others are answered directly.
 */
#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/node/node.unimplemented.h"

namespace agent::server {

class NodeServer : public ::node::UnimplementedNodeServer, public ServiceBase {
 public:
  // The context pointer is borrowed and has to stay valid while calls can arrive.
  explicit NodeServer(const svc::ServiceContext* svc_ctx) : ServiceBase(svc_ctx, ::node::Node::service_full_name()) {}

  // Succeeds without running any logic class, so a good answer proves only that the agent is
  // serving calls.
  grpc::Status Ping(grpc::ServerContext* ctx, const ::node::Request* req, ::node::Response* reply) override;
  grpc::Status AddNodeKeyFile(grpc::ServerContext* ctx, const ::node::NodeKeyFileRequest* req,
                              ::node::NodeBaseResponse* reply) override;
  // Accepts the request but changes no key file.
  grpc::Status UpdateNodeKeyFile(grpc::ServerContext* ctx, const ::node::NodeKeyFileRequest* req,
                                 ::node::NodeBaseResponse* reply) override;
  grpc::Status DeleteNodeKeyFile(grpc::ServerContext* ctx, const ::node::NodeKeyFileRequest* req,
                                 ::node::NodeBaseResponse* reply) override;
  grpc::Status VerifyContainers(grpc::ServerContext* ctx, const ::node::VerifyCrisRequest* req,
                                ::node::NodeBaseResponse* reply) override;
};

}  // namespace agent::server
