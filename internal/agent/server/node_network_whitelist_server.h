/*
 * Declares the gRPC service through which a node's network rules, process whitelists, container
 * networks and rate limits are managed. gRPC enters through the virtual methods of the generated
 * base, and each override passes the call to the shared handling in ServiceBase. The object holds
 * no rules and no per-call data, which matters because gRPC may run several calls on it at once. A
 * field added here would need its own locking.
 */
#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.unimplemented.h"

namespace agent::server {

// The first base supplies the virtual RPC methods and the second the call handling and the service
// context. An RPC of the schema that is not overridden here keeps the first base's UNIMPLEMENTED
// answer, so a missing override shows up when the call is made and not when the class is compiled.
class NodeNetworkWhitelistServer : public ::node_network_whitelist::UnimplementedNodeNetworkWhitelistServer,
                                   public ServiceBase {
 public:
  // Takes the service name from the generated code, so it follows the schema: package
  // node_network_whitelist and service NodeNetworkWhitelist give
  // "node_network_whitelist.NodeNetworkWhitelist". The context is not owned and must outlive the
  // service.
  explicit NodeNetworkWhitelistServer(const svc::ServiceContext* svc_ctx)
      : ServiceBase(svc_ctx, ::node_network_whitelist::NodeNetworkWhitelist::service_full_name()) {}

  // The override keyword ties each signature to the generated base: if a message type changes in
  // the schema, the build stops here instead of leaving a method that gRPC never calls.
  grpc::Status AddNodeNetworkRule(grpc::ServerContext* ctx,
                                  const ::node_network_whitelist::AddNodeNetworkRuleRequest* req,
                                  ::node_network_whitelist::AddNodeNetworkRuleResponse* reply) override;
  // Answers empty by design, so callers must not use it to check whether an add succeeded.
  grpc::Status ListNodeNetworkRules(grpc::ServerContext* ctx,
                                    const ::node_network_whitelist::ListNodeNetworkRulesRequest* req,
                                    ::node_network_whitelist::ListNodeNetworkRulesResponse* reply) override;
  // Works on node rules only; container rules have their own update call below.
  grpc::Status UpdateNodeNetworkRule(grpc::ServerContext* ctx,
                                     const ::node_network_whitelist::UpdateNodeNetworkRuleRequest* req,
                                     ::node_network_whitelist::UpdateNodeNetworkRuleResponse* reply) override;
  grpc::Status DeleteNodeNetworkRule(grpc::ServerContext* ctx,
                                     const ::node_network_whitelist::DeleteNodeNetworkRuleRequest* req,
                                     ::node_network_whitelist::DeleteNodeNetworkRuleResponse* reply) override;
  // Also answers empty, although its name does not mark it as a listing.
  grpc::Status GetNodeNetworkBridges(grpc::ServerContext* ctx,
                                     const ::node_network_whitelist::GetNodeNetworkBridgesRequest* req,
                                     ::node_network_whitelist::GetNodeNetworkBridgesResponse* reply) override;
  // Node and container rules share no message types, so a request of one kind cannot be passed to
  // the other by mistake.
  grpc::Status AddContainerNetworkRule(grpc::ServerContext* ctx,
                                       const ::node_network_whitelist::AddContainerNetworkRuleRequest* req,
                                       ::node_network_whitelist::AddContainerNetworkRuleResponse* reply) override;
  // Empty like the node listing, whatever container the request names.
  grpc::Status ListContainerNetworkRules(grpc::ServerContext* ctx,
                                         const ::node_network_whitelist::ListContainerNetworkRulesRequest* req,
                                         ::node_network_whitelist::ListContainerNetworkRulesResponse* reply) override;
  grpc::Status UpdateContainerNetworkRule(grpc::ServerContext* ctx,
                                          const ::node_network_whitelist::UpdateContainerNetworkRuleRequest* req,
                                          ::node_network_whitelist::UpdateContainerNetworkRuleResponse* reply) override;
  grpc::Status DeleteContainerNetworkRule(grpc::ServerContext* ctx,
                                          const ::node_network_whitelist::DeleteContainerNetworkRuleRequest* req,
                                          ::node_network_whitelist::DeleteContainerNetworkRuleResponse* reply) override;
  // Process rules for the node itself; those for containers are declared further down with
  // separate messages.
  grpc::Status AddNodeNetworkProcessRule(grpc::ServerContext* ctx,
                                         const ::node_network_whitelist::AddNodeNetworkProcessRuleRequest* req,
                                         ::node_network_whitelist::AddNodeNetworkProcessRuleResponse* reply) override;
  grpc::Status DeleteNodeNetworkProcessRule(
      grpc::ServerContext* ctx, const ::node_network_whitelist::DeleteNodeNetworkProcessRuleRequest* req,
      ::node_network_whitelist::DeleteNodeNetworkProcessRuleResponse* reply) override;
  grpc::Status UpdateNodeNetworkProcessRule(
      grpc::ServerContext* ctx, const ::node_network_whitelist::UpdateNodeNetworkProcessRuleRequest* req,
      ::node_network_whitelist::UpdateNodeNetworkProcessRuleResponse* reply) override;
  // Returns no rules even when process rules have been added.
  grpc::Status ListNodeNetworkProcessRules(
      grpc::ServerContext* ctx, const ::node_network_whitelist::ListNodeNetworkProcessRulesRequest* req,
      ::node_network_whitelist::ListNodeNetworkProcessRulesResponse* reply) override;
  // Acts on the whitelist as a whole, while the add, update and delete calls act on its rules.
  grpc::Status EnableNodeNetworkProcessWhitelist(
      grpc::ServerContext* ctx, const ::node_network_whitelist::EnableNodeNetworkProcessWhitelistRequest* req,
      ::node_network_whitelist::EnableNodeNetworkProcessWhitelistResponse* reply) override;
  // One of the two reads in this class that reach a logic class; the other is the container
  // status.
  grpc::Status GetNodeNetworkProcessWhitelistStatus(
      grpc::ServerContext* ctx, const ::node_network_whitelist::GetNodeNetworkProcessWhitelistStatusRequest* req,
      ::node_network_whitelist::GetNodeNetworkProcessWhitelistStatusResponse* reply) override;
  // From here on, the process calls repeat the node set for containers, one for one.
  grpc::Status AddContainerNetworkProcessRule(
      grpc::ServerContext* ctx, const ::node_network_whitelist::AddContainerNetworkProcessRuleRequest* req,
      ::node_network_whitelist::AddContainerNetworkProcessRuleResponse* reply) override;
  grpc::Status DeleteContainerNetworkProcessRule(
      grpc::ServerContext* ctx, const ::node_network_whitelist::DeleteContainerNetworkProcessRuleRequest* req,
      ::node_network_whitelist::DeleteContainerNetworkProcessRuleResponse* reply) override;
  grpc::Status UpdateContainerNetworkProcessRule(
      grpc::ServerContext* ctx, const ::node_network_whitelist::UpdateContainerNetworkProcessRuleRequest* req,
      ::node_network_whitelist::UpdateContainerNetworkProcessRuleResponse* reply) override;
  // The last of the calls that answer empty.
  grpc::Status ListContainerNetworkProcessRules(
      grpc::ServerContext* ctx, const ::node_network_whitelist::ListContainerNetworkProcessRulesRequest* req,
      ::node_network_whitelist::ListContainerNetworkProcessRulesResponse* reply) override;
  grpc::Status EnableContainerNetworkProcessWhitelist(
      grpc::ServerContext* ctx, const ::node_network_whitelist::EnableContainerNetworkProcessWhitelistRequest* req,
      ::node_network_whitelist::EnableContainerNetworkProcessWhitelistResponse* reply) override;
  // Use this call, not the process rule listing, to learn about a container's whitelist from the
  // agent.
  grpc::Status GetContainerNetworkProcessWhitelistStatus(
      grpc::ServerContext* ctx, const ::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusRequest* req,
      ::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusResponse* reply) override;
  // Create and delete are independent calls; the object remembers no network between them.
  grpc::Status RealCreateContainerNetwork(grpc::ServerContext* ctx,
                                          const ::node_network_whitelist::RealCreateContainerNetworkRequest* req,
                                          ::node_network_whitelist::RealCreateContainerNetworkResponse* reply) override;
  grpc::Status RealDeleteContainerNetwork(grpc::ServerContext* ctx,
                                          const ::node_network_whitelist::RealDeleteContainerNetworkRequest* req,
                                          ::node_network_whitelist::RealDeleteContainerNetworkResponse* reply) override;
  grpc::Status EnableContainerNetworkAccess(
      grpc::ServerContext* ctx, const ::node_network_whitelist::EnableContainerNetworkAccessRequest* req,
      ::node_network_whitelist::EnableContainerNetworkAccessResponse* reply) override;
  // Shares its reply type with ClearRateLimit but not its request type.
  grpc::Status SetRateLimit(grpc::ServerContext* ctx, const ::node_network_whitelist::RateLimitRequest* req,
                            ::node_network_whitelist::QoSResponse* reply) override;
  grpc::Status ClearRateLimit(grpc::ServerContext* ctx, const ::node_network_whitelist::ClearRateLimitRequest* req,
                              ::node_network_whitelist::QoSResponse* reply) override;
};

}  // namespace agent::server
