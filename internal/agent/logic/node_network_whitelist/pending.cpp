// Calls of service NodeNetworkWhitelist whose work is not in this build yet. Each answers
// a failure, never success; the work replaces its line here.
#include "internal/agent/logic/node_network_whitelist/logic.h"

namespace agent::logic::node_network_whitelist {

// Gives twelve methods of the service a body that only passes the method's own name to NotBuilt
// and returns the status it gets back. The request and response parameters are unnamed, so no body
// can read a request or write a reply. The methods share no state and may be called in any order.
// C++ allows one definition of a member function per program, so a working body for one of them
// can be linked only in place of the one here.
grpc::Status AddNodeNetworkProcessRuleLogic::AddNodeNetworkProcessRule(
    const ::node_network_whitelist::AddNodeNetworkProcessRuleRequest&,
    ::node_network_whitelist::AddNodeNetworkProcessRuleResponse*) {
  // The name is a plain string that the compiler does not tie to the method, so renaming a method
  // means changing its string by hand.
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
  // A status query answers with a failure too, not with a reply whose enabled field is false, so a
  // caller cannot mistake it for a whitelist that is switched off.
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
  // The request is not checked first, so an empty container id gets the same answer as a filled
  // one.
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
grpc::Status SetRateLimitLogic::SetRateLimit(const ::node_network_whitelist::RateLimitRequest&,
                                             ::node_network_whitelist::QoSResponse*) {
  // The reply stays as the caller passed it in, with no applied rules added, so the returned
  // status is the whole answer.
  return NotBuilt("SetRateLimit");
}
grpc::Status ClearRateLimitLogic::ClearRateLimit(const ::node_network_whitelist::ClearRateLimitRequest&,
                                                 ::node_network_whitelist::QoSResponse*) {
  return NotBuilt("ClearRateLimit");
}

}  // namespace agent::logic::node_network_whitelist
