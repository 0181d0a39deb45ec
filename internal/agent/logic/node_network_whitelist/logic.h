// The logic classes of service NodeNetworkWhitelist: <Call>Logic with the method <Call>,
// built fresh for every call by the generated service class and dropped
// when the call returns. A call without a class here answers UNIMPLEMENTED.
#pragma once

#include "internal/agent/logic/logic.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"

namespace agent::logic::node_network_whitelist {

// The agent keeps no rule lists of its own; the server's database is the
// record, so the list and bridge calls answer empty.
using ListNodeNetworkRulesLogic = EmptyAnswer;
using GetNodeNetworkBridgesLogic = EmptyAnswer;
using ListContainerNetworkRulesLogic = EmptyAnswer;
using ListNodeNetworkProcessRulesLogic = EmptyAnswer;
using ListContainerNetworkProcessRulesLogic = EmptyAnswer;

// Checks the rule's values before taking the bridge lock, then confirms that the bridge exists and
// writes the flows with the lock held. Like its neighbours it declares no fields: the logger and
// call context come from Logic, and whatever must outlast the call, such as the bridge locks, has
// to live elsewhere.
class AddNodeNetworkRuleLogic : public Logic {
 public:
  using Logic::Logic;
  // Answers OK even for a refused rule, so a caller must read success and msg. A request without a
  // network is refused as a parameter error; a network with neither ip nor cidr gets its own text.
  // The number in msg counts a repeated flow each time, so with ICMP it exceeds the number of
  // distinct flows.
  grpc::Status AddNodeNetworkRule(const ::node_network_whitelist::AddNodeNetworkRuleRequest& in,
                                  ::node_network_whitelist::AddNodeNetworkRuleResponse* out);
};

// Replaces a rule by deleting the old flows and then adding the new ones under one hold of the
// bridge lock, so no other locked change comes between them. Both rules must name at least one
// protocol and a network, and they share the node address and bridge of the request.
class UpdateNodeNetworkRuleLogic : public Logic {
 public:
  using Logic::Logic;
  // Old flows that are already gone do not stop the update; any other delete failure does, before
  // the new rule is tried. If adding the new rule fails, the old one is written back without the
  // call context, because a passed deadline would otherwise stop the restore as well. The reply
  // tells whether that restore succeeded.
  grpc::Status UpdateNodeNetworkRule(const ::node_network_whitelist::UpdateNodeNetworkRuleRequest& in,
                                     ::node_network_whitelist::UpdateNodeNetworkRuleResponse* out);
};

// Finds the flows by building them again from the request, not from a stored record. The request
// must therefore carry the same address, port, protocols and bridge as the add, or the strict
// matches name other flows.
class DeleteNodeNetworkRuleLogic : public Logic {
 public:
  using Logic::Logic;
  // A strict match that occurs twice is sent once, and a flow that is already absent is passed
  // over. Success needs at least one removed flow: with none, the reply is the not-found text that
  // UpdateNodeNetworkRule compares against.
  grpc::Status DeleteNodeNetworkRule(const ::node_network_whitelist::DeleteNodeNetworkRuleRequest& in,
                                     ::node_network_whitelist::DeleteNodeNetworkRuleResponse* out);
};

class AddContainerNetworkRuleLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status AddContainerNetworkRule(const ::node_network_whitelist::AddContainerNetworkRuleRequest& in,
                                       ::node_network_whitelist::AddContainerNetworkRuleResponse* out);
};

class UpdateContainerNetworkRuleLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status UpdateContainerNetworkRule(const ::node_network_whitelist::UpdateContainerNetworkRuleRequest& in,
                                          ::node_network_whitelist::UpdateContainerNetworkRuleResponse* out);
};

class DeleteContainerNetworkRuleLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status DeleteContainerNetworkRule(const ::node_network_whitelist::DeleteContainerNetworkRuleRequest& in,
                                          ::node_network_whitelist::DeleteContainerNetworkRuleResponse* out);
};

// The list call for node process rules is an EmptyAnswer above, so a caller cannot read back from
// the agent what this call or its update and delete counterparts did.
class AddNodeNetworkProcessRuleLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status AddNodeNetworkProcessRule(const ::node_network_whitelist::AddNodeNetworkProcessRuleRequest& in,
                                         ::node_network_whitelist::AddNodeNetworkProcessRuleResponse* out);
};

class DeleteNodeNetworkProcessRuleLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status DeleteNodeNetworkProcessRule(const ::node_network_whitelist::DeleteNodeNetworkProcessRuleRequest& in,
                                            ::node_network_whitelist::DeleteNodeNetworkProcessRuleResponse* out);
};

class UpdateNodeNetworkProcessRuleLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status UpdateNodeNetworkProcessRule(const ::node_network_whitelist::UpdateNodeNetworkProcessRuleRequest& in,
                                            ::node_network_whitelist::UpdateNodeNetworkProcessRuleResponse* out);
};

class EnableNodeNetworkProcessWhitelistLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status EnableNodeNetworkProcessWhitelist(
      const ::node_network_whitelist::EnableNodeNetworkProcessWhitelistRequest& in,
      ::node_network_whitelist::EnableNodeNetworkProcessWhitelistResponse* out);
};

class GetNodeNetworkProcessWhitelistStatusLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status GetNodeNetworkProcessWhitelistStatus(
      const ::node_network_whitelist::GetNodeNetworkProcessWhitelistStatusRequest& in,
      ::node_network_whitelist::GetNodeNetworkProcessWhitelistStatusResponse* out);
};

// As with the node process rules, the list call for container process rules answers empty, so it
// cannot confirm the outcome of this call.
class AddContainerNetworkProcessRuleLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status AddContainerNetworkProcessRule(const ::node_network_whitelist::AddContainerNetworkProcessRuleRequest& in,
                                              ::node_network_whitelist::AddContainerNetworkProcessRuleResponse* out);
};

class DeleteContainerNetworkProcessRuleLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status DeleteContainerNetworkProcessRule(
      const ::node_network_whitelist::DeleteContainerNetworkProcessRuleRequest& in,
      ::node_network_whitelist::DeleteContainerNetworkProcessRuleResponse* out);
};

class UpdateContainerNetworkProcessRuleLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status UpdateContainerNetworkProcessRule(
      const ::node_network_whitelist::UpdateContainerNetworkProcessRuleRequest& in,
      ::node_network_whitelist::UpdateContainerNetworkProcessRuleResponse* out);
};

class EnableContainerNetworkProcessWhitelistLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status EnableContainerNetworkProcessWhitelist(
      const ::node_network_whitelist::EnableContainerNetworkProcessWhitelistRequest& in,
      ::node_network_whitelist::EnableContainerNetworkProcessWhitelistResponse* out);
};

class GetContainerNetworkProcessWhitelistStatusLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status GetContainerNetworkProcessWhitelistStatus(
      const ::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusRequest& in,
      ::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusResponse* out);
};

class RealCreateContainerNetworkLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status RealCreateContainerNetwork(const ::node_network_whitelist::RealCreateContainerNetworkRequest& in,
                                          ::node_network_whitelist::RealCreateContainerNetworkResponse* out);
};

class RealDeleteContainerNetworkLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status RealDeleteContainerNetwork(const ::node_network_whitelist::RealDeleteContainerNetworkRequest& in,
                                          ::node_network_whitelist::RealDeleteContainerNetworkResponse* out);
};

// Handles both directions in spite of its name: access_control true adds a flow that drops what
// the container's address sends, and false removes that flow. The flow depends on the address
// alone; the container name is required but is used only in the log.
class EnableContainerNetworkAccessLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status EnableContainerNetworkAccess(const ::node_network_whitelist::EnableContainerNetworkAccessRequest& in,
                                            ::node_network_whitelist::EnableContainerNetworkAccessResponse* out);
};

// The request type is RateLimitRequest, not named after the call as the other requests here are.
class SetRateLimitLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status SetRateLimit(const ::node_network_whitelist::RateLimitRequest& in,
                            ::node_network_whitelist::QoSResponse* out);
};

// Shares its reply type QoSResponse with SetRateLimit, so a change to that message reaches both
// calls.
class ClearRateLimitLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status ClearRateLimit(const ::node_network_whitelist::ClearRateLimitRequest& in,
                              ::node_network_whitelist::QoSResponse* out);
};

}  // namespace agent::logic::node_network_whitelist
