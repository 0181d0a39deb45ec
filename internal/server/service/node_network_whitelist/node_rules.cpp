// Node network whitelist rules: flows between the node and an address range
// on one of its bridges.
#include <memory>

#include "internal/server/service/node_network_whitelist/node_network_whitelist.h"
#include "pkg/logger/logger.h"
#include "pkg/proto/rpcstatus/agent_texts.h"
#include "pkg/utils/net.h"

namespace server::service::node_network_whitelist {

namespace client = service_common::client;
namespace nnw = ::node_network_whitelist;
using storage::db::Statement;

// Takes plain decimal digits and nothing else, so signs, spaces and hex give nullopt. The
// ten-character cap keeps the 64-bit sum from overflowing, and the range check after the loop does
// the rest: "4294967295" passes, while "4294967296" also has ten digits but is refused. Leading
// zeros are accepted, so "007" gives 7.
std::optional<uint32_t> ParseRuleID(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > 0xffffffffULL) return std::nullopt;
  return static_cast<uint32_t>(n);
}

namespace {

constexpr const char* kDefaultBridge = "ovs-br0";

// The checks of a node rule. The target must be an address or a network:
// the agent writes it into flow texts.
std::string ValidateNodeWhitelistRequest(const http_common::NodeNetworkWhiteList& req) {
  // The checks run in order and the first failure wins. The text goes back to the caller inside
  // InvalidParams, and an empty string means the request is valid.
  if (req.CIDR.empty()) return "CIDR is required";
  // CreateRule and UpdateRule later cast the port to uint32_t, where -1 would turn into
  // 4294967295, so the range has to be settled here. Port 0 passes.
  if (req.Port < 0 || req.Port > 65535) return "port must be between 0 and 65535";
  if (req.Protocol.empty()) return "at least one protocol is required";
  // The limit counts list entries, so a protocol named twice counts twice.
  if (req.Protocol.size() > container::kMaxRuleProtocols)
    return fmt::format("at most {} protocols", container::kMaxRuleProtocols);
  for (const auto& p : req.Protocol)
    if (p != "tcp" && p != "udp" && p != "icmp") return "protocol must be tcp, udp or icmp";
  // CreateRule and UpdateRule dereference CanonicalCIDR of the same text without testing it, and
  // rely on this check having passed.
  if (!utils::CanonicalCIDR(req.CIDR)) return "cidr must be an IPv4 or IPv6 address or prefix";
  return "";
}

}  // namespace

std::string NodeNetworkWhitelist::BridgeFor(uint64_t node_id, const std::string& cidr) {
  if (!view_) {
    logger::Warnf("networkService is nil, fallback to default bridge for node %d", node_id);
    return kDefaultBridge;
  }
  auto view = view_->GetNodeNetwork(node_id);
  if (!view) {
    logger::Warnf("Using default bridge for node %d: failed to get node network: %s", node_id, view.Message());
    return kDefaultBridge;
  }
  // Containment on parsed addresses: 10.0.0.1 is not a part of 10.0.0.12.
  if (auto target = utils::ParseCIDR(cidr)) {
    for (const auto& cn : view->ContainerNetworks) {
      auto ip = utils::ParseIP(cn.IPAddress);
      if (!ip || !target->Contains(*ip)) continue;
      // The name must also be among the node's platform networks. If it is not, the search goes on
      // with the next container network.
      for (const auto& p : view->PlatformNetworks)
        if (p.Name == cn.PlatformNetworkName) return p.Name;
    }
  }
  // Reached when no container network matched. The first platform network is then used without a
  // warning, since it does exist on the node.
  if (view->PlatformNetworks.empty()) {
    logger::Warnf("Using default bridge for node %d: no available platform bridges found", node_id);
    return kDefaultBridge;
  }
  return view->PlatformNetworks.front().Name;
}

// Gives the bridge's own address, or the node's address when the bridge has none to offer. After
// BridgeFor has fallen back to the default name because the view lists no platform networks, the
// search here finds nothing and node.IP is returned. `where` is pasted straight after "bridge ip"
// in the warning, so callers pass an empty string or text with a leading space.
std::string NodeNetworkWhitelist::NodeIPFor(const models::Node& node, const std::string& bridge, const char* where) {
  std::string failure = "networkService is nil";
  if (view_) {
    auto view = view_->GetNodeNetwork(node.ID);
    if (!view) {
      failure = "failed to get node network: " + view.Message();
    } else {
      failure = fmt::format("platform bridge {} not found on node {}", bridge, node.ID);
      for (const auto& p : view->PlatformNetworks) {
        if (p.Name != bridge) continue;
        if (!p.IPAddress.empty()) return p.IPAddress;
        // The first entry with the right name decides. An empty address ends the search and leaves
        // this reason for the warning below.
        failure = fmt::format("platform bridge {} has empty ip address", bridge);
        break;
      }
    }
  }
  logger::Warnf("failed to get platform bridge ip%s, fallback to node ip. nodeID=%d, bridge=%s, err=%s", where, node.ID,
                bridge, failure);
  return node.IP;
}

// Installs the flows on the agent first and stores the row second, so a stored row stands for
// flows the agent has accepted. A repeat of an existing rule is answered from the database without
// calling the agent.
Expected<http_common::CreateNodeNetworkWhiteListResponse> NodeNetworkWhitelist::CreateRule(
    uint64_t node_id, const http_common::NodeNetworkWhiteList& req) {
  logger::Infof("Creating node network whitelist for nodeID: %d", node_id);
  if (std::string bad = ValidateNodeWhitelistRequest(req); !bad.empty())
    return Status(errcode::InvalidParams.WithDetails(bad));
  const std::string cidr = *utils::CanonicalCIDR(req.CIDR);
  models::Node node;
  node.ID = node_id;
  // A failed read and a missing node both reach the caller as NodeNotFound; the log entry is what
  // tells them apart.
  if (Status st = node.Get(d_.db); !st.Ok()) {
    if (!storage::db::IsRecordNotFound(st)) logger::Errorf("查询节点失败: %s", st.Message());
    return Status(errcode::NodeNotFound);
  }
  const std::string bridge = BridgeFor(node_id, cidr);
  const std::string node_ip = NodeIPFor(node, bridge, "");
  // The duplicate lookup and the stored row both use this normalized text. UpdateRule normalizes
  // the same way, so rules written by either method can be compared.
  const std::string stored = NormalizeProtocols(req.Protocol);

  models::NodeNetworkWhitelist same;
  same.NodeID = node_id;
  same.Network = cidr;
  same.Port = static_cast<uint32_t>(req.Port);
  same.Protocols = stored;
  Status found = same.GetByWhitelist(d_.db);
  // Sending the same request twice succeeds both times and returns the same ID.
  if (found.Ok()) return http_common::CreateNodeNetworkWhiteListResponse{std::to_string(same.ID)};
  // Not found is the expected outcome for a new rule. Any other error stops here, because going on
  // could create a duplicate.
  if (!storage::db::IsRecordNotFound(found)) {
    logger::Errorf("检查已有规则失败: %s", found.Message());
    return Status(errcode::NetworkWhitelistCheckError);
  }

  // The agent is reached at node.IP, while the request carries node_ip, which may be the bridge's
  // address instead.
  auto set = d_.clients.GetClientFactory(node.IP);
  if (!set) {
    logger::Errorf("获取gRPC客户端失败");
    return Status(errcode::GetGrpcClientError);
  }
  auto protocols = network::ToAgentProtocols(req.Protocol, false);
  if (!protocols) return Status(errcode::InvalidParams.WithDetails("不支持的协议类型: " + protocols.Message()));
  nnw::AddNodeNetworkRuleRequest add;
  *add.mutable_network() = network::CidrAddress(cidr);
  add.set_port(static_cast<uint32_t>(req.Port));
  for (auto p : *protocols) add.add_protocols(p);
  add.set_node_ip(node_ip);
  add.set_platform_bridge(bridge);
  auto r = set->NodeNetworkWhitelistClient->AddNodeNetworkRule(client::Ctx::ForOperator(), add);
  // A call can fail in two ways: no reply at all, handled here, or a delivered reply that reports
  // a refusal, handled next. Both must be ruled out before the row is written.
  if (!r) {
    logger::Errorf("gRPC调用失败: %s", r.Message());
    return Status(NodeRefused(errcode::GrpcInvokeError, r, bridge));
  }
  if (!r->success()) {
    logger::Errorf("gRPC调用返回失败: %s", r->msg());
    return Status(NodeRefused(errcode::GrpcInvokeError, r, bridge));
  }

  models::NodeNetworkWhitelist row = same;
  // The copy comes from the lookup struct, so its ID is cleared before the insert. The new ID is
  // read back from `row` below.
  row.ID = 0;
  // The flows are already on the node at this point. Without the undo request they would stay
  // there with no row to name them, so the request repeats the network, port, protocols, address
  // and bridge of the add.
  if (Status st = row.Create(d_.db); !st.Ok()) {
    nnw::DeleteNodeNetworkRuleRequest undo;
    *undo.mutable_network() = add.network();
    undo.set_port(add.port());
    *undo.mutable_protocols() = add.protocols();
    undo.set_node_ip(node_ip);
    undo.set_platform_bridge(bridge);
    // The task may run after this method has returned, so it holds copies of the client set and
    // the request. A failed undo is only logged, and the caller gets the save error either way.
    utils::SubmitOrRun(d_.background, [set, undo] {
      auto u = set->NodeNetworkWhitelistClient->DeleteNodeNetworkRule(client::Ctx::ForOperator(), undo);
      if (!u) logger::Errorf("回滚gRPC规则失败: %s", u.Message());
    });
    logger::Errorf("保存规则到数据库失败: %s", st.Message());
    return Status(errcode::NetworkWhitelistSaveError);
  }
  logger::Infof("节点网络白名单创建成功 ID:%d", row.ID);
  return http_common::CreateNodeNetworkWhiteListResponse{std::to_string(row.ID)};
}

// Sends the old and the new rule to the agent in one request and changes the row only after the
// agent reports success. Everything that can be refused locally, such as the rule ID and both
// protocol lists, is checked before the call.
Expected<http_common::NodeNetworkWhiteListItem> NodeNetworkWhitelist::UpdateRule(
    uint64_t node_id, const std::string& rule_id, const http_common::NodeNetworkWhiteList& req) {
  logger::Infof("Updating node network whitelist ID:%s nodeID:%d", rule_id, node_id);
  if (std::string bad = ValidateNodeWhitelistRequest(req); !bad.empty())
    return Status(errcode::InvalidParams.WithDetails(bad));
  const std::string cidr = *utils::CanonicalCIDR(req.CIDR);
  models::Node node;
  node.ID = node_id;
  if (Status st = node.Get(d_.db); !st.Ok()) {
    if (!storage::db::IsRecordNotFound(st)) logger::Errorf("查询节点失败: %s", st.Message());
    return Status(errcode::NodeNotFound);
  }
  auto id = ParseRuleID(rule_id);
  if (!id) return Status(errcode::InvalidParams.WithDetails("无效的规则ID格式"));
  models::NodeNetworkWhitelist row;
  // Matching on the node as well as the ID makes a rule of another node look like a missing one.
  Status got =
      storage::db::First(d_.db, Statement::Of<models::NodeNetworkWhitelist>().ById(*id).Eq("node_id", node_id), row);
  if (storage::db::IsRecordNotFound(got)) return Status(errcode::NotFound.WithDetails("规则不存在"));
  if (!got.Ok()) {
    logger::Errorf("查询规则失败: %s", got.Message());
    return Status(errcode::NetworkWhitelistNotFound);
  }
  const std::string bridge = BridgeFor(node_id, cidr);
  const std::string node_ip = NodeIPFor(node, bridge, " in UpdateRule");
  auto old_protocols = network::ToAgentProtocols(network::SplitProtocols(row.Protocols), false);
  if (!old_protocols) return Status(errcode::InvalidParams.WithDetails("旧规则协议格式错误"));
  auto new_protocols = network::ToAgentProtocols(req.Protocol, false);
  if (!new_protocols) return Status(errcode::InvalidParams.WithDetails("新规则协议格式错误"));
  auto set = d_.clients.GetClientFactory(node.IP);
  if (!set) return Status(errcode::GetGrpcClientError);

  nnw::UpdateNodeNetworkRuleRequest up;
  // The old rule is filled from the row as stored, so this must happen before the row's fields are
  // overwritten further down.
  auto* o = up.mutable_old_node_rule();
  *o->mutable_network() = network::CidrAddress(row.Network);
  o->set_port(row.Port);
  for (auto p : *old_protocols) o->add_protocols(p);
  auto* n = up.mutable_new_node_rule();
  *n->mutable_network() = network::CidrAddress(cidr);
  n->set_port(static_cast<uint32_t>(req.Port));
  for (auto p : *new_protocols) n->add_protocols(p);
  up.set_node_ip(node_ip);
  up.set_platform_bridge(bridge);
  auto r = set->NodeNetworkWhitelistClient->UpdateNodeNetworkRule(client::Ctx::ForOperator(), up);
  // A refusal inside the reply leaves the node's flows as they were (or
  // restored): storing the new rule would describe flows the node lacks.
  if (!r || !r->success()) {
    // Without a reply there is no msg() to read, so the text comes from the call's failure
    // instead.
    logger::Errorf("gRPC更新规则失败: %s", r ? r->msg() : r.Message());
    return Status(NodeRefused(errcode::NetworkWhitelistUpdateError, r, bridge));
  }
  row.Network = cidr;
  row.Port = static_cast<uint32_t>(req.Port);
  row.Protocols = NormalizeProtocols(req.Protocol);
  if (Status st = row.Update(d_.db); !st.Ok()) {
    logger::Errorf("更新数据库失败: %s", st.Message());
    return Status(errcode::NetworkWhitelistDBUpdateError);
  }
  logger::Infof("节点网络白名单更新成功 ID:%s", rule_id);
  return http_common::NodeNetworkWhiteListItem{rule_id, row.Network, static_cast<int64_t>(row.Port),
                                               network::SplitProtocols(row.Protocols)};
}

// Rebuilds the agent's request from the stored row, removes the flows, and deletes the row last.
// That order makes a failed delete repeatable, because the row is still there to build the next
// request from.
Status NodeNetworkWhitelist::DeleteRule(uint64_t node_id, const std::string& rule_id) {
  logger::Infof("Deleting node network whitelist ID:%s nodeID:%d", rule_id, node_id);
  models::Node node;
  node.ID = node_id;
  if (Status st = node.Get(d_.db); !st.Ok()) {
    if (!storage::db::IsRecordNotFound(st)) logger::Errorf("查询节点失败: %s", st.Message());
    return errcode::NodeNotFound;
  }
  auto id = ParseRuleID(rule_id);
  if (!id) return errcode::InvalidParams.WithDetails("无效的规则ID格式");
  models::NodeNetworkWhitelist row;
  Status got =
      storage::db::First(d_.db, Statement::Of<models::NodeNetworkWhitelist>().ById(*id).Eq("node_id", node_id), row);
  if (storage::db::IsRecordNotFound(got)) return errcode::NetworkWhitelistNotFound;
  if (!got.Ok()) {
    logger::Errorf("查询规则失败: %s", got.Message());
    return errcode::NetworkWhitelistCheckError;
  }
  // CreateRule puts no bridge into the row, so the bridge is worked out again from the stored
  // network.
  const std::string bridge = BridgeFor(node_id, row.Network);
  const std::string node_ip = NodeIPFor(node, bridge, " in DeleteRule");
  auto protocols = network::ToAgentProtocols(network::SplitProtocols(row.Protocols), false);
  if (!protocols) return errcode::InvalidParams.WithDetails("协议格式错误");
  auto set = d_.clients.GetClientFactory(node.IP);
  if (!set) return errcode::GetGrpcClientError;
  nnw::DeleteNodeNetworkRuleRequest del;
  *del.mutable_network() = network::CidrAddress(row.Network);
  del.set_port(row.Port);
  for (auto p : *protocols) del.add_protocols(p);
  del.set_node_ip(node_ip);
  del.set_platform_bridge(bridge);
  auto r = set->NodeNetworkWhitelistClient->DeleteNodeNetworkRule(client::Ctx::ForOperator(), del);
  if (!r) {
    logger::Errorf("删除网络白名单失败: %s", r.Message());
    return errcode::NetworkWhitelistDeleteError;
  }
  // Flows that are already gone count as removed; any other refusal keeps
  // the row, which is the only way to name the flows still on the node.
  if (!r->success() && r->msg() != proto::rpcstatus::kNodeRuleNotFound) {
    logger::Errorf("删除网络白名单失败: %s", r->msg());
    return errcode::NetworkWhitelistDeleteError;
  }
  // If this step fails after the flows were removed, the delete can be repeated: an agent that
  // answers kNodeRuleNotFound is accepted above, and the row gets another chance to go.
  auto gone = storage::db::HardDelete(d_.db, Statement::Of<models::NodeNetworkWhitelist>().Unscoped().ById(row.ID));
  if (!gone) {
    logger::Errorf("物理删除数据库记录失败: %s", gone.Message());
    return errcode::NetworkWhitelistDBDeleteError;
  }
  logger::Infof("节点网络白名单删除成功 ID:%s", rule_id);
  return Status::OK();
}

// Reads the database alone; neither the agent nor the node's own record is consulted. A node
// without rules, or an unknown node ID, gives an empty list and no error.
Expected<http_common::NodeNetworkWhiteListItems> NodeNetworkWhitelist::ListRules(uint64_t node_id) {
  logger::Infof("Listing node network whitelists for nodeID: %d", node_id);
  auto rows = storage::db::Find<models::NodeNetworkWhitelist>(
      d_.db, Statement::Of<models::NodeNetworkWhitelist>().Eq("node_id", node_id).Order("`id`"));
  if (!rows) {
    logger::Errorf("Failed to list whitelists from database: %s", rows.Message());
    return Status(errcode::NetworkWhitelistNotFound);
  }
  http_common::NodeNetworkWhiteListItems out;
  for (const auto& r : *rows)
    out.Items.push_back(
        {std::to_string(r.ID), r.Network, static_cast<int64_t>(r.Port), network::SplitProtocols(r.Protocols)});
  logger::Debugf("Found %d whitelist rules for node %d", out.Items.size(), node_id);
  return out;
}

}  // namespace server::service::node_network_whitelist
