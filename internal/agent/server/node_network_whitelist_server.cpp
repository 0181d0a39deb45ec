/*
 * Answers the RPCs that manage network rules, process whitelists, container networks and rate
 * limits on a node. Each handler does one of two things. Calls that act on the node or ask for a
 * whitelist's status go through Delegate to a method of a logic class, while the rule listings and
 * the bridge query use Inline and reach no logic class. The handlers share no data beyond the
 * service context held by the base, and none of them calls another, so this layer imposes no order
 * between calls.
 */
#include "internal/agent/server/node_network_whitelist_server.h"

#include "internal/agent/logic/node_network_whitelist/logic.h"

namespace agent::server {

// The member pointer selects both the logic class and the method that does the work. The string
// beside it is passed on as the call's name, and the compiler does not compare it with the method,
// so a rename has to change both.
grpc::Status NodeNetworkWhitelistServer::AddNodeNetworkRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::AddNodeNetworkRuleRequest* req,
    ::node_network_whitelist::AddNodeNetworkRuleResponse* reply) {
  return Delegate(ctx, "AddNodeNetworkRule", req, reply,
                  &logic::node_network_whitelist::AddNodeNetworkRuleLogic::AddNodeNetworkRule);
}

// The agent keeps no rule lists of its own; the server's database is the
// record, so the list and bridge calls answer empty.
grpc::Status NodeNetworkWhitelistServer::ListNodeNetworkRules(
    grpc::ServerContext* ctx, const ::node_network_whitelist::ListNodeNetworkRulesRequest* req,
    ::node_network_whitelist::ListNodeNetworkRulesResponse* reply) {
  // No callback is passed to fill the reply, unlike NodeServer::Ping, which sets its field that
  // way. An empty answer therefore says nothing about which rules were added earlier.
  return Inline(ctx, "ListNodeNetworkRules", req, reply);
}

// An update has its own logic class; it is not composed here from the delete and add handlers.
grpc::Status NodeNetworkWhitelistServer::UpdateNodeNetworkRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::UpdateNodeNetworkRuleRequest* req,
    ::node_network_whitelist::UpdateNodeNetworkRuleResponse* reply) {
  return Delegate(ctx, "UpdateNodeNetworkRule", req, reply,
                  &logic::node_network_whitelist::UpdateNodeNetworkRuleLogic::UpdateNodeNetworkRule);
}

// The status from Delegate is returned unchanged. Whether the rule exists is not checked at this
// level, so handling of an unknown rule belongs in the logic class.
grpc::Status NodeNetworkWhitelistServer::DeleteNodeNetworkRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::DeleteNodeNetworkRuleRequest* req,
    ::node_network_whitelist::DeleteNodeNetworkRuleResponse* reply) {
  return Delegate(ctx, "DeleteNodeNetworkRule", req, reply,
                  &logic::node_network_whitelist::DeleteNodeNetworkRuleLogic::DeleteNodeNetworkRule);
}

// The host is not asked for its bridges here: no logic class is named, so the request's fields
// have no effect on the answer.
grpc::Status NodeNetworkWhitelistServer::GetNodeNetworkBridges(
    grpc::ServerContext* ctx, const ::node_network_whitelist::GetNodeNetworkBridgesRequest* req,
    ::node_network_whitelist::GetNodeNetworkBridgesResponse* reply) {
  return Inline(ctx, "GetNodeNetworkBridges", req, reply);
}

// Container rules use their own messages and logic classes. A change made in the handler for node
// rules does not carry over to this one.
grpc::Status NodeNetworkWhitelistServer::AddContainerNetworkRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::AddContainerNetworkRuleRequest* req,
    ::node_network_whitelist::AddContainerNetworkRuleResponse* reply) {
  return Delegate(ctx, "AddContainerNetworkRule", req, reply,
                  &logic::node_network_whitelist::AddContainerNetworkRuleLogic::AddContainerNetworkRule);
}

// Empty for the same reason as the node listing: the record of container rules is the server's
// database, so a caller wanting the rules has to read them there.
grpc::Status NodeNetworkWhitelistServer::ListContainerNetworkRules(
    grpc::ServerContext* ctx, const ::node_network_whitelist::ListContainerNetworkRulesRequest* req,
    ::node_network_whitelist::ListContainerNetworkRulesResponse* reply) {
  return Inline(ctx, "ListContainerNetworkRules", req, reply);
}

// The request type must be the container variant, since the member pointer's parameter types have
// to fit req and reply.
grpc::Status NodeNetworkWhitelistServer::UpdateContainerNetworkRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::UpdateContainerNetworkRuleRequest* req,
    ::node_network_whitelist::UpdateContainerNetworkRuleResponse* reply) {
  return Delegate(ctx, "UpdateContainerNetworkRule", req, reply,
                  &logic::node_network_whitelist::UpdateContainerNetworkRuleLogic::UpdateContainerNetworkRule);
}

// Takes the same path as the node rule's deletion but ends in a separate class, so the two can
// differ in how they treat a missing rule.
grpc::Status NodeNetworkWhitelistServer::DeleteContainerNetworkRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::DeleteContainerNetworkRuleRequest* req,
    ::node_network_whitelist::DeleteContainerNetworkRuleResponse* reply) {
  return Delegate(ctx, "DeleteContainerNetworkRule", req, reply,
                  &logic::node_network_whitelist::DeleteContainerNetworkRuleLogic::DeleteContainerNetworkRule);
}

// Process rules are a third family beside the node and container rules, with their own messages.
// Adding one does not pass through AddNodeNetworkRule.
grpc::Status NodeNetworkWhitelistServer::AddNodeNetworkProcessRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::AddNodeNetworkProcessRuleRequest* req,
    ::node_network_whitelist::AddNodeNetworkProcessRuleResponse* reply) {
  return Delegate(ctx, "AddNodeNetworkProcessRule", req, reply,
                  &logic::node_network_whitelist::AddNodeNetworkProcessRuleLogic::AddNodeNetworkProcessRule);
}

// Only the process rule's logic runs here; this handler does not touch the whitelist switch that
// EnableNodeNetworkProcessWhitelist controls.
grpc::Status NodeNetworkWhitelistServer::DeleteNodeNetworkProcessRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::DeleteNodeNetworkProcessRuleRequest* req,
    ::node_network_whitelist::DeleteNodeNetworkProcessRuleResponse* reply) {
  return Delegate(ctx, "DeleteNodeNetworkProcessRule", req, reply,
                  &logic::node_network_whitelist::DeleteNodeNetworkProcessRuleLogic::DeleteNodeNetworkProcessRule);
}

// Nothing here compares the new rule with the old one, so any such comparison has to happen in the
// logic class.
grpc::Status NodeNetworkWhitelistServer::UpdateNodeNetworkProcessRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::UpdateNodeNetworkProcessRuleRequest* req,
    ::node_network_whitelist::UpdateNodeNetworkProcessRuleResponse* reply) {
  return Delegate(ctx, "UpdateNodeNetworkProcessRule", req, reply,
                  &logic::node_network_whitelist::UpdateNodeNetworkProcessRuleLogic::UpdateNodeNetworkProcessRule);
}

// Process rules follow the listing convention too: the answer is empty even after successful calls
// to AddNodeNetworkProcessRule.
grpc::Status NodeNetworkWhitelistServer::ListNodeNetworkProcessRules(
    grpc::ServerContext* ctx, const ::node_network_whitelist::ListNodeNetworkProcessRulesRequest* req,
    ::node_network_whitelist::ListNodeNetworkProcessRulesResponse* reply) {
  return Inline(ctx, "ListNodeNetworkProcessRules", req, reply);
}

// Switching the whitelist is a call apart from editing its rules. This class has no separate
// disable call, and the handler does not require that rules were added first.
grpc::Status NodeNetworkWhitelistServer::EnableNodeNetworkProcessWhitelist(
    grpc::ServerContext* ctx, const ::node_network_whitelist::EnableNodeNetworkProcessWhitelistRequest* req,
    ::node_network_whitelist::EnableNodeNetworkProcessWhitelistResponse* reply) {
  return Delegate(
      ctx, "EnableNodeNetworkProcessWhitelist", req, reply,
      &logic::node_network_whitelist::EnableNodeNetworkProcessWhitelistLogic::EnableNodeNetworkProcessWhitelist);
}

// Unlike the listings, this read goes to a logic class, so turning it into an Inline call would
// lose the status and answer empty.
grpc::Status NodeNetworkWhitelistServer::GetNodeNetworkProcessWhitelistStatus(
    grpc::ServerContext* ctx, const ::node_network_whitelist::GetNodeNetworkProcessWhitelistStatusRequest* req,
    ::node_network_whitelist::GetNodeNetworkProcessWhitelistStatusResponse* reply) {
  return Delegate(
      ctx, "GetNodeNetworkProcessWhitelistStatus", req, reply,
      &logic::node_network_whitelist::GetNodeNetworkProcessWhitelistStatusLogic::GetNodeNetworkProcessWhitelistStatus);
}

// The container counterpart of AddNodeNetworkProcessRule, with a logic class of its own; a new
// field wanted for both needs both request messages changed.
grpc::Status NodeNetworkWhitelistServer::AddContainerNetworkProcessRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::AddContainerNetworkProcessRuleRequest* req,
    ::node_network_whitelist::AddContainerNetworkProcessRuleResponse* reply) {
  return Delegate(ctx, "AddContainerNetworkProcessRule", req, reply,
                  &logic::node_network_whitelist::AddContainerNetworkProcessRuleLogic::AddContainerNetworkProcessRule);
}

// Deletes by way of the container class only, so node process rules are left to
// DeleteNodeNetworkProcessRule.
grpc::Status NodeNetworkWhitelistServer::DeleteContainerNetworkProcessRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::DeleteContainerNetworkProcessRuleRequest* req,
    ::node_network_whitelist::DeleteContainerNetworkProcessRuleResponse* reply) {
  return Delegate(
      ctx, "DeleteContainerNetworkProcessRule", req, reply,
      &logic::node_network_whitelist::DeleteContainerNetworkProcessRuleLogic::DeleteContainerNetworkProcessRule);
}

// As with the other updates, the handler forwards the request as received and leaves checking of
// its fields to the logic class.
grpc::Status NodeNetworkWhitelistServer::UpdateContainerNetworkProcessRule(
    grpc::ServerContext* ctx, const ::node_network_whitelist::UpdateContainerNetworkProcessRuleRequest* req,
    ::node_network_whitelist::UpdateContainerNetworkProcessRuleResponse* reply) {
  return Delegate(
      ctx, "UpdateContainerNetworkProcessRule", req, reply,
      &logic::node_network_whitelist::UpdateContainerNetworkProcessRuleLogic::UpdateContainerNetworkProcessRule);
}

// Answers empty like the node version. To make it return rules, name a logic class here and use
// Delegate in place of Inline.
grpc::Status NodeNetworkWhitelistServer::ListContainerNetworkProcessRules(
    grpc::ServerContext* ctx, const ::node_network_whitelist::ListContainerNetworkProcessRulesRequest* req,
    ::node_network_whitelist::ListContainerNetworkProcessRulesResponse* reply) {
  return Inline(ctx, "ListContainerNetworkProcessRules", req, reply);
}

// Separate from the node switch: enabling one does not call the other's handler.
grpc::Status NodeNetworkWhitelistServer::EnableContainerNetworkProcessWhitelist(
    grpc::ServerContext* ctx, const ::node_network_whitelist::EnableContainerNetworkProcessWhitelistRequest* req,
    ::node_network_whitelist::EnableContainerNetworkProcessWhitelistResponse* reply) {
  return Delegate(ctx, "EnableContainerNetworkProcessWhitelist", req, reply,
                  &logic::node_network_whitelist::EnableContainerNetworkProcessWhitelistLogic::
                      EnableContainerNetworkProcessWhitelist);
}

// Goes to a logic class for its answer, as the node status does, although the container process
// rules themselves are listed as empty.
grpc::Status NodeNetworkWhitelistServer::GetContainerNetworkProcessWhitelistStatus(
    grpc::ServerContext* ctx, const ::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusRequest* req,
    ::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusResponse* reply) {
  return Delegate(ctx, "GetContainerNetworkProcessWhitelistStatus", req, reply,
                  &logic::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusLogic::
                      GetContainerNetworkProcessWhitelistStatus);
}

// The RPC name, the string and the logic class share the "Real" prefix, and the string must keep
// it to name this call.
grpc::Status NodeNetworkWhitelistServer::RealCreateContainerNetwork(
    grpc::ServerContext* ctx, const ::node_network_whitelist::RealCreateContainerNetworkRequest* req,
    ::node_network_whitelist::RealCreateContainerNetworkResponse* reply) {
  return Delegate(ctx, "RealCreateContainerNetwork", req, reply,
                  &logic::node_network_whitelist::RealCreateContainerNetworkLogic::RealCreateContainerNetwork);
}

// Not paired with the create call by any state in this class, so a delete can arrive without an
// earlier create and is still forwarded.
grpc::Status NodeNetworkWhitelistServer::RealDeleteContainerNetwork(
    grpc::ServerContext* ctx, const ::node_network_whitelist::RealDeleteContainerNetworkRequest* req,
    ::node_network_whitelist::RealDeleteContainerNetworkResponse* reply) {
  return Delegate(ctx, "RealDeleteContainerNetwork", req, reply,
                  &logic::node_network_whitelist::RealDeleteContainerNetworkLogic::RealDeleteContainerNetwork);
}

// Stands apart from the container rule calls: no rule is added or removed by this handler itself.
grpc::Status NodeNetworkWhitelistServer::EnableContainerNetworkAccess(
    grpc::ServerContext* ctx, const ::node_network_whitelist::EnableContainerNetworkAccessRequest* req,
    ::node_network_whitelist::EnableContainerNetworkAccessResponse* reply) {
  return Delegate(ctx, "EnableContainerNetworkAccess", req, reply,
                  &logic::node_network_whitelist::EnableContainerNetworkAccessLogic::EnableContainerNetworkAccess);
}

// Replies with QoSResponse, which ClearRateLimit uses too, so a change to that message affects
// both calls.
grpc::Status NodeNetworkWhitelistServer::SetRateLimit(grpc::ServerContext* ctx,
                                                      const ::node_network_whitelist::RateLimitRequest* req,
                                                      ::node_network_whitelist::QoSResponse* reply) {
  return Delegate(ctx, "SetRateLimit", req, reply, &logic::node_network_whitelist::SetRateLimitLogic::SetRateLimit);
}

// Clearing has its own request type rather than a RateLimitRequest with a zero limit, so no
// special limit value has to be recognised in this handler.
grpc::Status NodeNetworkWhitelistServer::ClearRateLimit(grpc::ServerContext* ctx,
                                                        const ::node_network_whitelist::ClearRateLimitRequest* req,
                                                        ::node_network_whitelist::QoSResponse* reply) {
  return Delegate(ctx, "ClearRateLimit", req, reply,
                  &logic::node_network_whitelist::ClearRateLimitLogic::ClearRateLimit);
}

}  // namespace agent::server
