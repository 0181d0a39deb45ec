// The OpenFlow vocabulary of the node and container whitelists: flow texts,
// their matches, the priorities, and the flows each rule kind writes. All
// flows live in table 0 of a bridge; a packet follows the matching flow of
// highest priority.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/agent/logic/node_network_whitelist/host.h"
#include "pkg/errcode/status.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"
#include "pkg/rpcserver/chain.h"
#include "pkg/rpcserver/log.h"

namespace agent::logic::node_network_whitelist {

// Priorities of table 0.
inline constexpr int kNodeOutPriority = 2000;       // node address to rule address
inline constexpr int kNodeInPriority = 2100;        // rule address to node address
inline constexpr int kContainerOutPriority = 1200;  // container to rule address
inline constexpr int kContainerInPriority = 1500;   // rule address to container
inline constexpr int kAccessDropPriority = 1200;    // everything a container sends, dropped
inline constexpr const char* kAccessCookie = "0x1234";

using Protocols = google::protobuf::RepeatedField<int>;

// "tcp", "udp", "icmp"; the decimal number for a value outside the
// enumeration.
std::string ProtocolName(int protocol);

// One whitelist flow. Addresses are canonical IPv4 addresses or blocks.
struct Flow {
  int priority = 0;
  std::string src, dst;
  std::string flag;   // "", "ct_state=+est", "tcp_flags=+syn" or "tcp_flags=+ack"
  std::string proto;  // "tcp", "tcp,tp_dst=443", "udp,tp_src=53", "icmp,icmp_type=8", ...

  // priority=<p>,ip,nw_src=<src>,nw_dst=<dst>[,<flag>],<proto>,actions=normal
  std::string Text() const;
  // The text without its priority and action.
  std::string Match() const;
  // The match with its priority: what a strict delete names.
  std::string Strict() const;
};

// The flows of one protocol of a node rule (node address N, rule address A,
// port P), in the order they are added. ICMP gives its echo request flow
// twice, as the rule has always written it.
std::vector<Flow> NodeRuleFlows(int protocol, const std::string& node, const std::string& addr, uint32_t port);

// The flows of one protocol of a container rule (container address C).
std::vector<Flow> ContainerRuleFlows(int protocol, const std::string& container, const std::string& addr,
                                     uint32_t port);

// The rule address: the network's `ip` when it holds a non-empty one, else
// its `cidr`, else empty.
std::string RuleAddress(const ::node_network_whitelist::NetworkAddress& network);

// The port test of a rule: a TCP or UDP entry needs a port up to 65535; a
// list of ICMP entries only needs one when it has more than one entry.
// Protocols outside the enumeration are refused too.
errcode::Status CheckRulePort(const Protocols& protocols, uint32_t port);

// Flow changes on one bridge. The caller holds the bridge's lock, so the
// flow counts taken around each change tell what the change did.
class FlowWriter {
 public:
  FlowWriter(std::string bridge, const rpcserver::CallLogger& log) : bridge_(std::move(bridge)), log_(log) {}

  // Adds the flow; `created` tells whether the table did not hold it
  // before (adding an identical flow replaces it). A failure is the
  // command's, with its output.
  errcode::Status Add(const std::string& text, bool* created, std::string* output = nullptr);

  // Removes the one flow with exactly this priority and match; answers how
  // many flows went (0 or 1). A failure is the command's, with its output.
  errcode::Expected<int> DeleteStrict(const std::string& strict_match, std::string* output = nullptr);

  // Removes the flows this call created, in the order they were added,
  // stopping at the first failure, which it answers. Flows that were in
  // the table before the call stay: they belong to other rules.
  errcode::Status Rollback(const std::vector<std::string>& created_texts);

  const std::string& bridge() const { return bridge_; }

 private:
  // The current count, from the table when it is not known.
  errcode::Expected<long> Count();

  std::string bridge_;
  const rpcserver::CallLogger& log_;
  long count_ = -1;
};

// Adds the flows of each protocol in request order (`flows_of` gives them),
// a protocol named again only once, and answers how many were added, a
// repeated flow each time. At a failed command the flows this call created
// are removed again and the failure reads "添加 <protocol> 协议规则失败:
// 命令执行失败: <error>\n输出: <output>".
//
// With `call`, the flows are the call's answer: once its deadline has
// answered the caller, who then stores nothing, no further flow is added
// and those created are removed again, so the node holds no flow its
// server does not know of. A success commits the call's answer.
errcode::Expected<int> AddRuleFlows(const Protocols& protocols, const std::function<std::vector<Flow>(int)>& flows_of,
                                    FlowWriter& writer, const rpcserver::CallLogger& log,
                                    rpcserver::CallContext* call = nullptr);

// The strict match of a flow text: without "actions=..." and without
// blanks. Flow texts that carry their own priority keep it.
std::string StrictOfText(const std::string& text);

}  // namespace agent::logic::node_network_whitelist
