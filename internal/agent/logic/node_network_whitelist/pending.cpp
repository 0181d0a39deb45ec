// Calls of service NodeNetworkWhitelist whose work is not in this build yet. Each answers
// a failure, never success; the work replaces its line here.
#include "internal/agent/logic/node_network_whitelist/logic.h"

namespace agent::logic::node_network_whitelist {

grpc::Status AddNodeNetworkRuleLogic::AddNodeNetworkRule(const ::node_network_whitelist::AddNodeNetworkRuleRequest&,
                                                         ::node_network_whitelist::AddNodeNetworkRuleResponse*) {
  return NotBuilt("AddNodeNetworkRule");
}
grpc::Status UpdateNodeNetworkRuleLogic::UpdateNodeNetworkRule(
    const ::node_network_whitelist::UpdateNodeNetworkRuleRequest&,
    ::node_network_whitelist::UpdateNodeNetworkRuleResponse*) {
  return NotBuilt("UpdateNodeNetworkRule");
}
grpc::Status DeleteNodeNetworkRuleLogic::DeleteNodeNetworkRule(
    const ::node_network_whitelist::DeleteNodeNetworkRuleRequest&,
    ::node_network_whitelist::DeleteNodeNetworkRuleResponse*) {
  return NotBuilt("DeleteNodeNetworkRule");
}
grpc::Status AddContainerNetworkRuleLogic::AddContainerNetworkRule(
    const ::node_network_whitelist::AddContainerNetworkRuleRequest&,
    ::node_network_whitelist::AddContainerNetworkRuleResponse*) {
  return NotBuilt("AddContainerNetworkRule");
}
grpc::Status UpdateContainerNetworkRuleLogic::UpdateContainerNetworkRule(
    const ::node_network_whitelist::UpdateContainerNetworkRuleRequest&,
    ::node_network_whitelist::UpdateContainerNetworkRuleResponse*) {
  return NotBuilt("UpdateContainerNetworkRule");
}
grpc::Status DeleteContainerNetworkRuleLogic::DeleteContainerNetworkRule(
    const ::node_network_whitelist::DeleteContainerNetworkRuleRequest&,
    ::node_network_whitelist::DeleteContainerNetworkRuleResponse*) {
  return NotBuilt("DeleteContainerNetworkRule");
}
grpc::Status AddNodeNetworkProcessRuleLogic::AddNodeNetworkProcessRule(
    const ::node_network_whitelist::AddNodeNetworkProcessRuleRequest&,
    ::node_network_whitelist::AddNodeNetworkProcessRuleResponse*) {
  return NotBuilt("AddNodeNetworkProcessRule");
}
grpc::Status DeleteNodeNetworkProcessRuleLogic::DeleteNodeNetworkProcessRule(
    const ::node_network_whitelist::DeleteNodeNetworkProcessRuleRequest&,
    ::node_network_whitelist::DeleteNodeNetworkProcessRuleResponse*) {
  return NotBuilt("DeleteNodeNetworkProcessRule");
}
grpc::Status UpdateNodeNetworkProcessRuleLogic::UpdateNodeNetworkProcessRule(
    const ::node_network_whitelist::UpdateNodeNetworkProcessRuleRequest&,
    ::node_network_whitelist::UpdateNodeNetworkProcessRuleResponse*) {
  return NotBuilt("UpdateNodeNetworkProcessRule");
}
grpc::Status EnableNodeNetworkProcessWhitelistLogic::EnableNodeNetworkProcessWhitelist(
    const ::node_network_whitelist::EnableNodeNetworkProcessWhitelistRequest&,
    ::node_network_whitelist::EnableNodeNetworkProcessWhitelistResponse*) {
  return NotBuilt("EnableNodeNetworkProcessWhitelist");
}
grpc::Status GetNodeNetworkProcessWhitelistStatusLogic::GetNodeNetworkProcessWhitelistStatus(
    const ::node_network_whitelist::GetNodeNetworkProcessWhitelistStatusRequest&,
    ::node_network_whitelist::GetNodeNetworkProcessWhitelistStatusResponse*) {
  return NotBuilt("GetNodeNetworkProcessWhitelistStatus");
}
grpc::Status AddContainerNetworkProcessRuleLogic::AddContainerNetworkProcessRule(
    const ::node_network_whitelist::AddContainerNetworkProcessRuleRequest&,
    ::node_network_whitelist::AddContainerNetworkProcessRuleResponse*) {
  return NotBuilt("AddContainerNetworkProcessRule");
}
grpc::Status DeleteContainerNetworkProcessRuleLogic::DeleteContainerNetworkProcessRule(
    const ::node_network_whitelist::DeleteContainerNetworkProcessRuleRequest&,
    ::node_network_whitelist::DeleteContainerNetworkProcessRuleResponse*) {
  return NotBuilt("DeleteContainerNetworkProcessRule");
}
grpc::Status UpdateContainerNetworkProcessRuleLogic::UpdateContainerNetworkProcessRule(
    const ::node_network_whitelist::UpdateContainerNetworkProcessRuleRequest&,
    ::node_network_whitelist::UpdateContainerNetworkProcessRuleResponse*) {
  return NotBuilt("UpdateContainerNetworkProcessRule");
}
grpc::Status EnableContainerNetworkProcessWhitelistLogic::EnableContainerNetworkProcessWhitelist(
    const ::node_network_whitelist::EnableContainerNetworkProcessWhitelistRequest&,
    ::node_network_whitelist::EnableContainerNetworkProcessWhitelistResponse*) {
  return NotBuilt("EnableContainerNetworkProcessWhitelist");
}
grpc::Status GetContainerNetworkProcessWhitelistStatusLogic::GetContainerNetworkProcessWhitelistStatus(
    const ::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusRequest&,
    ::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusResponse*) {
  return NotBuilt("GetContainerNetworkProcessWhitelistStatus");
}
grpc::Status RealCreateContainerNetworkLogic::RealCreateContainerNetwork(
    const ::node_network_whitelist::RealCreateContainerNetworkRequest&,
    ::node_network_whitelist::RealCreateContainerNetworkResponse*) {
  return NotBuilt("RealCreateContainerNetwork");
}
grpc::Status RealDeleteContainerNetworkLogic::RealDeleteContainerNetwork(
    const ::node_network_whitelist::RealDeleteContainerNetworkRequest&,
    ::node_network_whitelist::RealDeleteContainerNetworkResponse*) {
  return NotBuilt("RealDeleteContainerNetwork");
}
grpc::Status EnableContainerNetworkAccessLogic::EnableContainerNetworkAccess(
    const ::node_network_whitelist::EnableContainerNetworkAccessRequest&,
    ::node_network_whitelist::EnableContainerNetworkAccessResponse*) {
  return NotBuilt("EnableContainerNetworkAccess");
}
grpc::Status SetRateLimitLogic::SetRateLimit(const ::node_network_whitelist::RateLimitRequest&,
                                             ::node_network_whitelist::QoSResponse*) {
  return NotBuilt("SetRateLimit");
}
grpc::Status ClearRateLimitLogic::ClearRateLimit(const ::node_network_whitelist::ClearRateLimitRequest&,
                                                 ::node_network_whitelist::QoSResponse*) {
  return NotBuilt("ClearRateLimit");
}

}  // namespace agent::logic::node_network_whitelist
