// Node whitelist rules and container access control: flows between an
// address of the node on a bridge and a remote address or block, and the
// drop flow of a container's address. Every call answers in its reply;
// none fails as a call.
#include <set>

#include "internal/agent/logic/node_network_whitelist/check.h"
#include "internal/agent/logic/node_network_whitelist/flows.h"
#include "internal/agent/logic/node_network_whitelist/logic.h"
#include "pkg/proto/rpcstatus/agent_texts.h"

namespace agent::logic::node_network_whitelist {

using errcode::Expected;
using errcode::Status;
using ::node_network_whitelist::NetworkAddress;
using ::node_network_whitelist::UDP;

namespace {

using proto::rpcstatus::kNodeRuleNotFound;

// A node rule whose every value has been checked and re-printed.
struct NodeRule {
  std::string node, addr, bridge;
  uint32_t port = 0;
  Protocols protocols;
};

struct NodeReply {
  bool success = false;
  std::string msg;
};

// The checks of a node rule that need no command. `bad_params` is set when
// the failure is one of the parameter checks (answered "参数错误: ...")
// rather than of the rule address (answered with its own text).
Expected<NodeRule> CheckNodeRule(const std::string& node_ip, const NetworkAddress* network, uint32_t port,
                                 const Protocols& protocols, const std::string& bridge, bool* bad_params) {
  *bad_params = true;
  if (node_ip.empty()) return Status::Fail("节点IP不能为空");
  if (network == nullptr) return Status::Fail("网络地址不能为空");
  if (protocols.empty()) return Status::Fail("至少需要指定一个协议");
  if (bridge.empty()) return Status::Fail("平台网桥不能为空");
  if (auto st = CheckRulePort(protocols, port); !st.Ok()) return st;
  auto node = CanonicalIPv4(node_ip);
  if (!node.Ok()) return node.Err();
  if (auto st = CheckLinkName("bridge", bridge); !st.Ok()) return st;
  *bad_params = false;
  std::string addr = RuleAddress(*network);
  if (addr.empty()) return Status::Fail("network.ip 和 network.cidr 不能同时为空");
  auto block = CanonicalIPv4Block(addr);
  if (!block.Ok()) return block.Err();
  return NodeRule{*node, *block, bridge, port, protocols};
}

// The reply of a failed check, logged as the check's failure.
NodeReply RefusedNodeRule(const Status& failure, bool bad_params, const rpcserver::CallLogger& log) {
  if (!bad_params) {
    log.Errorf("%s", failure.Message());
    return {false, failure.Message()};
  }
  log.Errorf("参数校验失败: %s", failure.Message());
  return {false, "参数错误: " + failure.Message()};
}

// Adds the rule's flows, protocol by protocol; a failure removes what this
// call created and answers which protocol failed.
// With `call`, the flows are the call's answer (see AddRuleFlows).
NodeReply AddNodeRuleFlows(const NodeRule& rule, FlowWriter& writer, const rpcserver::CallLogger& log,
                           rpcserver::CallContext* call = nullptr) {
  auto added = AddRuleFlows(
      rule.protocols, [&](int p) { return NodeRuleFlows(p, rule.node, rule.addr, rule.port); }, writer, log, call);
  if (!added.Ok()) return {false, added.Message()};
  return {true, fmt::format("成功添加 {} 条规则", *added)};
}

// Removes exactly the flows the rule's add writes, each by its priority and
// match, so flows of other rules between the same addresses stay.
NodeReply DeleteNodeRuleFlows(const NodeRule& rule, FlowWriter& writer, const rpcserver::CallLogger& log) {
  int removed = 0;
  std::set<std::string> done;
  for (int p : rule.protocols) {
    for (const Flow& flow : NodeRuleFlows(p, rule.node, rule.addr, rule.port)) {
      std::string strict = flow.Strict();
      if (!done.insert(strict).second) continue;
      std::string out;
      auto n = writer.DeleteStrict(strict, &out);
      if (!n.Ok()) {
        log.Errorf("删除OVS规则失败: %s\n命令: %s\n输出: %s", n.Message(),
                   CommandLine({"ovs-ofctl", "--strict", "del-flows", rule.bridge, strict}), out);
        return {false, fmt::format("删除 {} 协议规则失败: {}", ProtocolName(p), out)};
      }
      if (*n == 0) {
        log.Debugf("规则不存在（忽略）: %s", strict);
        continue;
      }
      removed += *n;
      log.Infof("成功删除规则: %s", strict);
    }
  }
  if (removed == 0) return {false, std::string(kNodeRuleNotFound)};
  return {true, fmt::format("成功删除 {} 条规则", removed)};
}

// Checks, then runs `work` with the bridge locked and known to exist.
template <class Work>
NodeReply WithNodeRule(const std::string& node_ip, const NetworkAddress* network, uint32_t port,
                       const Protocols& protocols, const std::string& bridge, const rpcserver::CallLogger& log,
                       Work work) {
  bool bad_params = false;
  auto rule = CheckNodeRule(node_ip, network, port, protocols, bridge, &bad_params);
  if (!rule.Ok()) return RefusedNodeRule(rule.Err(), bad_params, log);
  auto lock = LockBridge(rule->bridge);
  if (auto st = CheckBridge(rule->bridge); !st.Ok()) return RefusedNodeRule(st, true, log);
  FlowWriter writer(rule->bridge, log);
  return work(*rule, writer);
}

template <class Reply>
grpc::Status NodeAnswer(const NodeReply& r, Reply* out) {
  out->set_success(r.success);
  out->set_msg(r.msg);
  return grpc::Status::OK;
}

}  // namespace

grpc::Status AddNodeNetworkRuleLogic::AddNodeNetworkRule(const ::node_network_whitelist::AddNodeNetworkRuleRequest& in,
                                                         ::node_network_whitelist::AddNodeNetworkRuleResponse* out) {
  auto reply = WithNodeRule(in.node_ip(), in.has_network() ? &in.network() : nullptr, in.port(), in.protocols(),
                            in.platform_bridge(), logger_, [this](const NodeRule& rule, FlowWriter& writer) {
                              return AddNodeRuleFlows(rule, writer, logger_, ctx_.get());
                            });
  return NodeAnswer(reply, out);
}

grpc::Status DeleteNodeNetworkRuleLogic::DeleteNodeNetworkRule(
    const ::node_network_whitelist::DeleteNodeNetworkRuleRequest& in,
    ::node_network_whitelist::DeleteNodeNetworkRuleResponse* out) {
  auto reply = WithNodeRule(
      in.node_ip(), in.has_network() ? &in.network() : nullptr, in.port(), in.protocols(), in.platform_bridge(),
      logger_, [this](const NodeRule& rule, FlowWriter& writer) { return DeleteNodeRuleFlows(rule, writer, logger_); });
  return NodeAnswer(reply, out);
}

grpc::Status UpdateNodeNetworkRuleLogic::UpdateNodeNetworkRule(
    const ::node_network_whitelist::UpdateNodeNetworkRuleRequest& in,
    ::node_network_whitelist::UpdateNodeNetworkRuleResponse* out) {
  auto refuse = [&](const std::string& text) {
    logger_.Errorf("参数校验失败: %s", text);
    return NodeAnswer(NodeReply{false, "参数错误: " + text}, out);
  };
  const auto& old_rule = in.old_node_rule();
  const auto& new_rule = in.new_node_rule();
  if (in.node_ip().empty()) return refuse("节点IP不能为空");
  if (in.platform_bridge().empty()) return refuse("平台网桥不能为空");
  if (!in.has_old_node_rule() || !in.has_new_node_rule()) return refuse("新旧规则配置不能为空");
  if (!old_rule.has_network() || !new_rule.has_network()) return refuse("网络配置不能为空");
  if (old_rule.protocols().empty() || new_rule.protocols().empty()) return refuse("至少需要指定一个协议");
  for (const auto* r : {&old_rule, &new_rule}) {
    if (r->port() <= 65535) continue;
    for (int p : r->protocols())
      if (p != ::node_network_whitelist::ICMP)
        return refuse(fmt::format("{}: TCP/UDP协议端口号必须为0-65535", r == &old_rule ? "旧规则" : "新规则"));
  }
  if (RuleAddress(new_rule.network()).empty())
    return NodeAnswer(NodeReply{false, "新规则的 network.ip 和 network.cidr 不能同时为空"}, out);
  if (RuleAddress(old_rule.network()).empty())
    return NodeAnswer(NodeReply{false, "旧规则的 network.ip 和 network.cidr 不能同时为空"}, out);

  // Both rules are checked in full before anything changes, so a new rule
  // that could never be added does not cost the old one.
  bool bad_params = false;
  auto old_checked = CheckNodeRule(in.node_ip(), &old_rule.network(), old_rule.port(), old_rule.protocols(),
                                   in.platform_bridge(), &bad_params);
  if (!old_checked.Ok()) return refuse("旧规则: " + old_checked.Message());
  auto new_checked = CheckNodeRule(in.node_ip(), &new_rule.network(), new_rule.port(), new_rule.protocols(),
                                   in.platform_bridge(), &bad_params);
  if (!new_checked.Ok()) return refuse("新规则: " + new_checked.Message());

  auto lock = LockBridge(in.platform_bridge());
  if (auto st = CheckBridge(in.platform_bridge()); !st.Ok()) return refuse(st.Message());
  FlowWriter writer(in.platform_bridge(), logger_);

  NodeReply removed = DeleteNodeRuleFlows(*old_checked, writer, logger_);
  // An old rule whose flows are already gone has nothing left to remove;
  // the update still puts the new rule in place.
  if (!removed.success && removed.msg != kNodeRuleNotFound) {
    logger_.Errorf("删除旧规则失败: %s, 消息: %s", "<nil>", removed.msg);
    return NodeAnswer(NodeReply{false, "删除旧规则失败: " + removed.msg}, out);
  }

  // Past the deadline the new rule is taken back and the old one restored,
  // as the server keeps the old row.
  NodeReply added = AddNodeRuleFlows(*new_checked, writer, logger_, ctx_.get());
  if (added.success) {
    bool has_udp = false;
    for (int p : new_checked->protocols) has_udp = has_udp || p == UDP;
    if (has_udp) {
      NodeRule udp_only = *new_checked;
      udp_only.protocols.Clear();
      udp_only.protocols.Add(UDP);
      AddNodeRuleFlows(udp_only, writer, logger_);
    }
    return NodeAnswer(NodeReply{true, "规则更新成功（双向规则已生效）"}, out);
  }
  logger_.Errorf("添加新规则失败: %s, 消息: %s", "<nil>", added.msg);
  NodeReply restored = AddNodeRuleFlows(*old_checked, writer, logger_);
  if (restored.success) return NodeAnswer(NodeReply{false, "添加新规则失败: " + added.msg + " (已回滚旧规则)"}, out);
  logger_.Errorf("回滚旧规则失败: %s, 消息: %s", "<nil>", restored.msg);
  return NodeAnswer(NodeReply{false, "更新失败且回滚失败: " + added.msg}, out);
}

grpc::Status EnableContainerNetworkAccessLogic::EnableContainerNetworkAccess(
    const ::node_network_whitelist::EnableContainerNetworkAccessRequest& in,
    ::node_network_whitelist::EnableContainerNetworkAccessResponse* out) {
  auto fail = [&](const std::string& text) {
    logger_.Errorf("%s", text);
    out->set_success(false);
    out->set_error_message(text);
    return grpc::Status::OK;
  };
  Status invalid;
  auto ip = CanonicalIPv4(in.container_ip());
  if (in.container_name().empty())
    invalid = Status::Fail("container_name不能为空");
  else if (in.container_ip().empty())
    invalid = Status::Fail("container_ip不能为空");
  else if (in.platform_bridge().empty())
    invalid = Status::Fail("platform_bridge不能为空");
  else if (!ip.Ok())
    invalid = ip.Err();
  else
    invalid = CheckLinkName("bridge", in.platform_bridge());
  if (!invalid.Ok()) return fail("参数校验失败: " + invalid.Message());

  const std::string& bridge = in.platform_bridge();
  auto lock = LockBridge(bridge);
  if (auto st = CheckBridge(bridge); !st.Ok()) return fail("参数校验失败: " + st.Message());

  if (in.access_control()) {
    std::string flow =
        fmt::format("cookie={},priority={},ip,nw_src={},actions=drop", kAccessCookie, kAccessDropPriority, *ip);
    std::vector<std::string> argv{"ovs-ofctl", "add-flow", bridge, flow};
    auto r = RunHost(argv);
    if (!r.Ok())
      return fail(fmt::format("添加访问控制规则失败: ovs-ofctl add-flow 失败: {}\n命令: {}\n输出: {}", r.err.Message(),
                              CommandLine(argv), r.out));
    logger_.Infof("成功启用网络访问控制，容器: %s(IP:%s)，添加规则: %s", in.container_name(), *ip, flow);
  } else {
    // The cookie's low 16 bits name access control, so the match takes
    // only the drop flow of this address, whatever else names it.
    std::vector<std::string> argv{"ovs-ofctl", "del-flows", bridge,
                                  fmt::format("cookie={}/0xFFFF,ip,nw_src={}", kAccessCookie, *ip)};
    auto r = RunHost(argv);
    if (!r.Ok())
      return fail(fmt::format("删除访问控制规则失败: ovs-ofctl del-flows 失败: {}\n命令: {}\n输出: {}", r.err.Message(),
                              CommandLine(argv), r.out));
    logger_.Infof("成功禁用网络访问控制，容器: %s(IP:%s)", in.container_name(), *ip);
  }
  out->set_success(true);
  return grpc::Status::OK;
}

}  // namespace agent::logic::node_network_whitelist
