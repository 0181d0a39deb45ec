#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.unimplemented.h"

namespace agent::server {

class NodeNetworkWhitelistServer : public ::node_network_whitelist::UnimplementedNodeNetworkWhitelistServer,
                                   public ServiceBase {
 public:
  using ServiceBase::ServiceBase;

  // The agent keeps no rule lists of its own; the server's database is the
  // record, so these answer empty.
  grpc::Status ListNodeNetworkRules(grpc::ServerContext* ctx,
                                    const ::node_network_whitelist::ListNodeNetworkRulesRequest* req,
                                    ::node_network_whitelist::ListNodeNetworkRulesResponse* reply) override;
  grpc::Status GetNodeNetworkBridges(grpc::ServerContext* ctx,
                                     const ::node_network_whitelist::GetNodeNetworkBridgesRequest* req,
                                     ::node_network_whitelist::GetNodeNetworkBridgesResponse* reply) override;
  grpc::Status ListContainerNetworkRules(grpc::ServerContext* ctx,
                                         const ::node_network_whitelist::ListContainerNetworkRulesRequest* req,
                                         ::node_network_whitelist::ListContainerNetworkRulesResponse* reply) override;
  grpc::Status ListNodeNetworkProcessRules(
      grpc::ServerContext* ctx, const ::node_network_whitelist::ListNodeNetworkProcessRulesRequest* req,
      ::node_network_whitelist::ListNodeNetworkProcessRulesResponse* reply) override;
  grpc::Status ListContainerNetworkProcessRules(
      grpc::ServerContext* ctx, const ::node_network_whitelist::ListContainerNetworkProcessRulesRequest* req,
      ::node_network_whitelist::ListContainerNetworkProcessRulesResponse* reply) override;
};

}  // namespace agent::server
