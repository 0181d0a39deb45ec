#include "internal/agent/server/node_network_whitelist_server.h"

namespace agent::server {

namespace nnw = ::node_network_whitelist;

grpc::Status NodeNetworkWhitelistServer::ListNodeNetworkRules(grpc::ServerContext*,
                                                              const nnw::ListNodeNetworkRulesRequest*,
                                                              nnw::ListNodeNetworkRulesResponse*) {
  return grpc::Status::OK;
}

grpc::Status NodeNetworkWhitelistServer::GetNodeNetworkBridges(grpc::ServerContext*,
                                                               const nnw::GetNodeNetworkBridgesRequest*,
                                                               nnw::GetNodeNetworkBridgesResponse*) {
  return grpc::Status::OK;
}

grpc::Status NodeNetworkWhitelistServer::ListContainerNetworkRules(grpc::ServerContext*,
                                                                   const nnw::ListContainerNetworkRulesRequest*,
                                                                   nnw::ListContainerNetworkRulesResponse*) {
  return grpc::Status::OK;
}

grpc::Status NodeNetworkWhitelistServer::ListNodeNetworkProcessRules(grpc::ServerContext*,
                                                                     const nnw::ListNodeNetworkProcessRulesRequest*,
                                                                     nnw::ListNodeNetworkProcessRulesResponse*) {
  return grpc::Status::OK;
}

grpc::Status NodeNetworkWhitelistServer::ListContainerNetworkProcessRules(
    grpc::ServerContext*, const nnw::ListContainerNetworkProcessRulesRequest*,
    nnw::ListContainerNetworkProcessRulesResponse*) {
  return grpc::Status::OK;
}

}  // namespace agent::server
