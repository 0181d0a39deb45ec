// Container network whitelist rules: flows that let one container interface
// reach a target. The node first, then the row.
#include "internal/server/service/node_network_whitelist/node_network_whitelist.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/net.h"

namespace server::service::node_network_whitelist {

namespace client = service_common::client;
namespace nnw = ::node_network_whitelist;
using storage::db::Statement;

namespace {

// Returns the first complaint as text, with an empty text meaning accepted. Only UpdateWhitelist
// calls it; CreateWhitelist makes its own checks and sets no lower bound on the number of
// protocols.
std::string ValidateContainerWhitelistRequest(const http_common::ContainerNetworkWhiteList& req) {
  if (req.CIDR.empty()) return "CIDR is required";
  // Both ends are accepted, 0 included. The check has to come before Rule, whose cast to an
  // unsigned type would turn -1 into 4294967295.
  if (req.Port < 0 || req.Port > 65535) return "port must be between 0 and 65535";
  if (req.Protocol.empty()) return "at least one protocol is required";
  if (req.Protocol.size() > container::kMaxRuleProtocols)
    return fmt::format("at most {} protocols", container::kMaxRuleProtocols);
  // The comparison is exact, so "TCP" is refused while "tcp" passes.
  for (const auto& p : req.Protocol)
    if (p != "tcp" && p != "udp" && p != "icmp") return "protocol must be tcp, udp or icmp";
  return "";
}

// The target as the node receives it and the row keeps it. A text that is
// no address or network would become part of a flow text on the node.
Expected<std::string> Target(const std::string& cidr) {
  // The canonical text is used from here on for choosing the interface, for the duplicate lookup,
  // for the agent request and for the stored row, so all of them speak of the same target.
  auto t = utils::CanonicalCIDR(cidr);
  if (!t) return Status(errcode::InvalidParams.WithDetails("cidr must be an IPv4 or IPv6 address or prefix"));
  return *t;
}

// Builds the rule message for update, for delete and for the undo of a failed save. Sharing it
// keeps the rule named to the node in one form, which matters because a delete names its flows by
// these values.
nnw::ContainerNetworkWhitelistRule Rule(const std::string& cidr, int64_t port,
                                        const std::vector<nnw::Protocol>& protocols) {
  nnw::ContainerNetworkWhitelistRule r;
  *r.mutable_network() = network::CidrAddress(cidr);
  // The cast relies on a port already known to lie between 0 and 65535; callers check the request
  // first or take the port from a stored row.
  r.set_port(static_cast<uint32_t>(port));
  for (auto p : protocols) r.add_protocols(p);
  return r;
}

// The node and the container's interfaces, as update and delete need them.
Status LoadNodeAndInterfaces(storage::db::DB& db, uint64_t node_id, const std::string& container, models::Node& node,
                             std::vector<models::ContainerNetwork>& rows) {
  node.ID = node_id;
  // A missing node and a failed read both answer NodeNotFound; only the failed read is logged, as
  // a missing node is an ordinary answer.
  if (Status st = node.Get(db); !st.Ok()) {
    if (!storage::db::IsRecordNotFound(st)) logger::Errorf("查询节点失败: %s", st.Message());
    return errcode::NodeNotFound;
  }
  // The order by id, also used by CreateWhitelist, offers SelectMatchingNetwork the interfaces in
  // the same sequence each time, so the choice does not hang on the order in which the database
  // happens to return them.
  auto r = storage::db::Find<models::ContainerNetwork>(
      db,
      Statement::Of<models::ContainerNetwork>().Eq("node_id", node_id).Eq("container_name", container).Order("`id`"));
  if (!r) logger::Errorf("查询容器网络失败: %s", r.Message());
  // No interface rows is an error as well: without an interface there is no address or bridge to
  // name to the agent.
  if (!r || r->empty()) return errcode::ContainerNetworkConfigNotFound;
  rows = std::move(*r);
  return Status::OK();
}

// The node, the interfaces and the rule of an update or a delete: the
// first two fail the call, the rule's lookup is left in `got` for the
// caller's own codes.
Status LoadRuleTarget(storage::db::DB& db, uint64_t node_id, const std::string& container, const std::string& rule_id,
                      models::Node& node, std::vector<models::ContainerNetwork>& rows,
                      models::ContainerNetworkWhitelist& row, Status& got) {
  // Two results come back: the return value covers the node, the interfaces and the form of the
  // id, while `got` covers the rule's row. `got` is assigned only on the way to an Ok return, so
  // callers must check the return value first.
  if (Status st = LoadNodeAndInterfaces(db, node_id, container, node, rows); !st.Ok()) return st;
  auto id = ParseRuleID(rule_id);
  if (!id) return errcode::InvalidParams.WithDetails("无效的规则ID格式");
  // Node and container are part of the lookup, so a rule id that belongs to another container is
  // reported as not found rather than changed or deleted.
  got = storage::db::First(db,
                           Statement::Of<models::ContainerNetworkWhitelist>()
                               .ById(*id)
                               .Eq("node_id", node_id)
                               .Eq("container_name", container),
                           row);
  return Status::OK();
}

}  // namespace

// Repeating a request is harmless: a rule that is already stored gives back its id and the agent
// is not asked. Otherwise the agent adds the flows first and the row follows; if the row cannot be
// saved, the flows are withdrawn again.
Expected<std::string> ContainerNetworkWhitelist::CreateWhitelist(uint64_t node_id, const std::string& container,
                                                                 const http_common::ContainerNetworkWhiteList& req) {
  // The request itself is checked before the first database read, so a malformed target, port or
  // protocol list costs no lookup.
  auto cidr = Target(req.CIDR);
  if (!cidr) return cidr.Err();
  if (req.Port < 0 || req.Port > 65535)
    return Status(errcode::InvalidParams.WithDetails("port must be between 0 and 65535"));
  if (req.Protocol.size() > container::kMaxRuleProtocols)
    return Status(
        errcode::InvalidParams.WithDetails(fmt::format("at most {} protocols", container::kMaxRuleProtocols)));
  models::Node node;
  node.ID = node_id;
  if (Status st = node.Get(d_.db); !st.Ok()) {
    if (storage::db::IsRecordNotFound(st))
      logger::Warnf("节点不存在: nodeID=%d", node_id);
    else
      logger::Errorf("查询节点失败: nodeID=%d, err=%s", node_id, st.Message());
    return Status(errcode::NodeNotFound);
  }
  auto rows = storage::db::Find<models::ContainerNetwork>(
      d_.db,
      Statement::Of<models::ContainerNetwork>().Eq("node_id", node_id).Eq("container_name", container).Order("`id`"));
  if (!rows) {
    logger::Errorf("查询容器网络失败: nodeID=%d, containerName=%s, err=%s", node_id, container, rows.Message());
    return Status(errcode::ContainerNetworkConfigCheckError);
  }
  if (rows->empty()) {
    logger::Warnf("容器网络配置不存在: nodeID=%d, containerName=%s", node_id, container);
    return Status(errcode::ContainerNetworkConfigNotFound);
  }
  // A container may have several interfaces. The one matched to the target supplies both the
  // container address and the bridge that the agent needs; if none matches, the answer is the same
  // as for a container without interfaces.
  auto iface = network::SelectMatchingNetwork(*rows, *cidr);
  if (!iface) {
    logger::Errorf("选择匹配网络失败: nodeID=%d, containerName=%s, CIDR=%s, err=%s", node_id, container, *cidr,
                   iface.Message());
    return Status(errcode::ContainerNetworkConfigNotFound);
  }
  // This one text serves the duplicate lookup and the row, and it is split again for the agent, so
  // what is compared, stored and sent cannot drift apart.
  const std::string stored = NormalizeProtocols(req.Protocol);
  models::ContainerNetworkWhitelist same;
  same.NodeID = node_id;
  same.ContainerName = container;
  same.CIDR = *cidr;
  same.Port = req.Port;
  same.Protocol = stored;
  // `same` holds the full description of the wanted rule, so a hit means an identical rule and not
  // just one for the same target.
  Status found = same.GetByWhitelist(d_.db);
  if (found.Ok()) {
    logger::Infof("规则已存在，直接返回: nodeID=%d, containerName=%s, CIDR=%s, Port=%d, Protocol=%s", node_id,
                  container, *cidr, req.Port, stored);
    return std::to_string(same.ID);
  }
  // Only a clear "not found" lets the call go on. Carrying on after a failed lookup could store
  // the same rule twice.
  if (!storage::db::IsRecordNotFound(found)) {
    logger::Errorf("检查已有规则失败: nodeID=%d, containerName=%s, err=%s", node_id, container, found.Message());
    return Status(errcode::NetworkWhitelistCheckError);
  }
  logger::Infof("不存在重复规则，准备添加: nodeID=%d, containerName=%s", node_id, container);
  // The connection is fetched only now, so a rule that already exists is answered even while its
  // node is unreachable.
  auto set = d_.clients.GetClientFactory(node.IP);
  if (!set) {
    logger::Errorf("获取gRPC客户端失败: nodeIP=%s", node.IP);
    return Status(errcode::GetGrpcClientError);
  }
  // The protocol names have not been checked up to here. One that cannot be translated ends the
  // call before the agent has changed anything.
  auto protocols = network::ToAgentProtocols(network::SplitProtocols(stored), false);
  if (!protocols) {
    logger::Errorf("不支持的协议: %s", protocols.Message());
    return Status(errcode::NotSupportedProtolError);
  }
  nnw::AddContainerNetworkRuleRequest add;
  add.set_container_name(container);
  add.set_container_ip(iface->IP);
  *add.mutable_network() = network::CidrAddress(*cidr);
  add.set_port(static_cast<uint32_t>(req.Port));
  for (auto p : *protocols) add.add_protocols(p);
  add.set_platform_bridge(iface->PlatformNetwork);
  auto r = set->NodeNetworkWhitelistClient->AddContainerNetworkRule(client::Ctx::ForOperator(), add);
  // There are two ways to fail: no answer at all, where `r` holds the error, or an answer that
  // says no, where the reason is in msg(). The log line picks from `r` according to which one
  // happened.
  if (!r || !r->success()) {
    logger::Errorf("gRPC调用失败: nodeID=%d, containerName=%s, err=%s, msg=%s", node_id, container,
                   r ? "" : r.Message(), r ? r->msg() : "");
    return Status(NodeRefused(errcode::GrpcInvokeError, r, iface->PlatformNetwork));
  }
  // The row takes over the values that were looked up; the id is cleared so that Create makes a
  // new row.
  models::ContainerNetworkWhitelist row = same;
  row.ID = 0;
  if (Status st = row.Create(d_.db); !st.Ok()) {
    logger::Errorf("保存规则到数据库失败: nodeID=%d, containerName=%s, err=%s", node_id, container, st.Message());
    // The flows are in place but no row names them, so a later delete could not find them. The
    // undo repeats the target, port, protocols, address and bridge that were used to add them.
    nnw::DeleteContainerNetworkRuleRequest undo;
    *undo.mutable_rule() = Rule(*cidr, req.Port, *protocols);
    undo.set_containerip(iface->IP);
    undo.set_platform_bridge(iface->PlatformNetwork);
    undo.set_container_name(container);
    // The task may run after this function has returned, so it captures copies of all it uses and
    // nothing of the service object. Its failure is only logged; the caller gets the save error
    // either way.
    utils::SubmitOrRun(d_.background, [set, undo, node_id, container] {
      auto u = set->NodeNetworkWhitelistClient->DeleteContainerNetworkRule(client::Ctx::ForOperator(), undo);
      if (!u) logger::Errorf("回滚gRPC规则失败: nodeID=%d, containerName=%s, err=%s", node_id, container, u.Message());
    });
    return Status(errcode::NetworkWhitelistSaveError);
  }
  logger::Infof("成功创建容器网络白名单规则: id=%d, nodeID=%d, containerName=%s", row.ID, node_id, container);
  return std::to_string(row.ID);
}

// All lookups and translations, for the old rule as well as the new one, come before the first
// agent call, so a failure in any of them leaves both the node and the row untouched.
Status ContainerNetworkWhitelist::UpdateWhitelist(uint64_t node_id, const std::string& container,
                                                  const std::string& rule_id,
                                                  const http_common::ContainerNetworkWhiteList& req) {
  logger::Infof("Updating whitelist ID:%s nodeID:%d container:%s", rule_id, node_id, container);
  if (std::string bad = ValidateContainerWhitelistRequest(req); !bad.empty())
    return errcode::InvalidParams.WithDetails(bad);
  auto cidr = Target(req.CIDR);
  if (!cidr) return cidr.Err();
  models::Node node;
  std::vector<models::ContainerNetwork> rows;
  models::ContainerNetworkWhitelist row;
  Status got;
  if (Status st = LoadRuleTarget(d_.db, node_id, container, rule_id, node, rows, row, got); !st.Ok()) return st;
  // A missing rule and a failed lookup get separate codes here, while DeleteWhitelist answers both
  // with one.
  if (storage::db::IsRecordNotFound(got)) return errcode::NetworkWhitelistNotFound;
  if (!got.Ok()) {
    logger::Errorf("查询规则失败: %s", got.Message());
    return errcode::NetworkWhitelistCheckError;
  }
  // The interface that carries the old flows is worked out again from the stored target, because
  // the agent needs its address and bridge to find them.
  auto old_iface = network::SelectMatchingNetwork(rows, row.CIDR);
  if (!old_iface) {
    logger::Errorf("未找到与旧CIDR匹配的网络: CIDR=%s, err=%s", row.CIDR, old_iface.Message());
    return errcode::ContainerNetworkConfigNotFound;
  }
  auto new_iface = network::SelectMatchingNetwork(rows, *cidr);
  if (!new_iface) {
    logger::Errorf("未找到与新CIDR匹配的网络: CIDR=%s, err=%s", *cidr, new_iface.Message());
    return errcode::ContainerNetworkConfigNotFound;
  }
  // The old protocols must translate too: the agent is told the complete old rule, both to replace
  // it in place and to delete it.
  auto old_protocols = network::ToAgentProtocols(network::SplitProtocols(row.Protocol), true);
  if (!old_protocols) return errcode::InvalidParams.WithDetails("旧规则协议格式错误");
  const std::string stored = NormalizeProtocols(req.Protocol);
  auto new_protocols = network::ToAgentProtocols(network::SplitProtocols(stored), true);
  if (!new_protocols) return errcode::InvalidParams.WithDetails("新规则协议格式错误");
  auto set = d_.clients.GetClientFactory(node.IP);
  if (!set) return errcode::NilGrpcClientError;
  auto& agent = *set->NodeNetworkWhitelistClient;
  // Built from the row before its fields are overwritten further down. The old rule is also what
  // gets added back if the move to another interface fails halfway.
  auto old_rule = Rule(row.CIDR, row.Port, *old_protocols);
  auto new_rule = Rule(*cidr, req.Port, *new_protocols);

  // The agent's update request carries a single address and bridge, so it cannot move a rule
  // between interfaces; a move is a delete on the old one followed by an add on the new one.
  // Changing only the port, say from 80 to 443, matches the same interface twice and takes the
  // other branch.
  if (old_iface->IP != new_iface->IP || old_iface->PlatformNetwork != new_iface->PlatformNetwork) {
    logger::Infof("网络接口变更: 旧接口(IP:%s, bridge:%s) -> 新接口(IP:%s, bridge:%s)", old_iface->IP,
                  old_iface->PlatformNetwork, new_iface->IP, new_iface->PlatformNetwork);
    nnw::DeleteContainerNetworkRuleRequest del;
    *del.mutable_rule() = old_rule;
    del.set_containerip(old_iface->IP);
    del.set_platform_bridge(old_iface->PlatformNetwork);
    del.set_container_name(container);
    auto d = agent.DeleteContainerNetworkRule(client::Ctx::ForOperator(), del);
    // Without a confirmed delete nothing is added, so the rule cannot end up on both interfaces;
    // the row is left as it was.
    if (!d || !d->success()) {
      logger::Errorf("删除旧网络规则失败: %s", d ? d->msg() : d.Message());
      return errcode::NetworkWhitelistUpdateError;
    }
    nnw::AddContainerNetworkRuleRequest add;
    add.set_container_name(container);
    add.set_container_ip(new_iface->IP);
    *add.mutable_network() = new_rule.network();
    add.set_port(new_rule.port());
    *add.mutable_protocols() = new_rule.protocols();
    add.set_platform_bridge(new_iface->PlatformNetwork);
    auto a = agent.AddContainerNetworkRule(client::Ctx::ForOperator(), add);
    if (!a || !a->success()) {
      logger::Errorf("添加新网络规则失败: err=%s, msg=%s", a ? "" : a.Message(), a ? a->msg() : "");
      // The old flows are already gone and the new ones were refused, so the old rule is added
      // again on its old interface. The row has not been changed and still describes it.
      nnw::AddContainerNetworkRuleRequest back;
      back.set_container_name(container);
      back.set_container_ip(old_iface->IP);
      *back.mutable_network() = old_rule.network();
      back.set_port(old_rule.port());
      *back.mutable_protocols() = old_rule.protocols();
      back.set_platform_bridge(old_iface->PlatformNetwork);
      // Runs on copies, as it may outlive this call. Its result is dropped, and the caller gets
      // the update error whatever comes of it.
      utils::SubmitOrRun(d_.background, [set, back] {
        (void)set->NodeNetworkWhitelistClient->AddContainerNetworkRule(client::Ctx::ForOperator(), back);
      });
      return errcode::NetworkWhitelistUpdateError;
    }
  } else {
    nnw::UpdateContainerNetworkRuleRequest up;
    *up.mutable_old_rule() = old_rule;
    *up.mutable_new_rule() = new_rule;
    up.set_containerip(new_iface->IP);
    up.set_platform_bridge(new_iface->PlatformNetwork);
    up.set_container_name(container);
    auto u = agent.UpdateContainerNetworkRule(client::Ctx::ForOperator(), up);
    // The agent restores the old flows when it refuses: the row must keep
    // describing them.
    if (!u || !u->success()) {
      logger::Errorf("更新网络规则失败: %s", u ? u->msg() : u.Message());
      return errcode::NetworkWhitelistUpdateError;
    }
  }
  // The row follows only once the agent has accepted the change. It keeps its id, so the rule id
  // the caller holds stays valid.
  row.CIDR = *cidr;
  row.Port = req.Port;
  row.Protocol = stored;
  if (Status st = row.Update(d_.db); !st.Ok()) {
    logger::Errorf("更新数据库失败: %s", st.Message());
    return errcode::NetworkWhitelistDBUpdateError;
  }
  logger::Infof("规则更新成功 ID:%s", rule_id);
  return Status::OK();
}

Status ContainerNetworkWhitelist::DeleteWhitelist(uint64_t node_id, const std::string& container,
                                                  const std::string& rule_id) {
  logger::Infof("Deleting whitelist ID:%s nodeID:%d container:%s", rule_id, node_id, container);
  models::Node node;
  std::vector<models::ContainerNetwork> rows;
  models::ContainerNetworkWhitelist row;
  Status got;
  if (Status st = LoadRuleTarget(d_.db, node_id, container, rule_id, node, rows, row, got); !st.Ok()) return st;
  if (!got.Ok()) {
    logger::Errorf("查询规则失败: %s", got.Message());
    return errcode::NetworkWhitelistGetError;
  }
  // The caller sends only a rule id; the interface, target, port and protocols of the request to
  // the agent are all derived from the stored row.
  auto iface = network::SelectMatchingNetwork(rows, row.CIDR);
  if (!iface) {
    logger::Errorf("未找到与CIDR匹配的网络: CIDR=%s, err=%s", row.CIDR, iface.Message());
    return errcode::ContainerNetworkConfigNotFound;
  }
  auto protocols = network::ToAgentProtocols(network::SplitProtocols(row.Protocol), true);
  if (!protocols) return errcode::InvalidParams.WithDetails("协议格式错误");
  auto set = d_.clients.GetClientFactory(node.IP);
  if (!set) return errcode::GetGrpcClientError;
  nnw::DeleteContainerNetworkRuleRequest del;
  *del.mutable_rule() = Rule(row.CIDR, row.Port, *protocols);
  del.set_containerip(iface->IP);
  del.set_platform_bridge(iface->PlatformNetwork);
  del.set_container_name(container);
  auto r = set->NodeNetworkWhitelistClient->DeleteContainerNetworkRule(client::Ctx::ForOperator(), del);
  // Flows already gone are skipped by the node and answered as success; a
  // refusal means flows may stay, and the row is the only way to name them.
  if (!r || !r->success()) {
    logger::Errorf("容器网络白名单删除失败: %s", r ? r->msg() : r.Message());
    return errcode::NetworkWhitelistDeleteError;
  }
  // The row goes last. If this delete fails, the call can simply be repeated: the node answers
  // success for flows that are already gone, and the row gets another try.
  if (Status st = row.Delete(d_.db); !st.Ok()) {
    logger::Errorf("删除数据库记录失败: %s", st.Message());
    return errcode::NetworkWhitelistDBDeleteError;
  }
  logger::Infof("规则删除成功 ID:%s", rule_id);
  return Status::OK();
}

// Reads the database alone and does not check that the node or container exists; an unknown one
// gives an empty list and no error.
Expected<std::vector<http_common::ContainerNetworkWhiteListItem>> ContainerNetworkWhitelist::ListWhitelists(
    uint64_t node_id, const std::string& container) {
  logger::Infof("Listing whitelists for nodeID: %d, container: %s", node_id, container);
  auto rows =
      storage::db::Find<models::ContainerNetworkWhitelist>(d_.db, Statement::Of<models::ContainerNetworkWhitelist>()
                                                                      .Eq("node_id", node_id)
                                                                      .Eq("container_name", container)
                                                                      .Order("`id`"));
  if (!rows) {
    logger::Errorf("Failed to list whitelists from database: %s", rows.Message());
    return Status(errcode::NetworkWhitelistGetError);
  }
  std::vector<http_common::ContainerNetworkWhiteListItem> out;
  // The row keeps its protocols as one text, which is split back into a list here. Ids go out as
  // text, the form in which update and delete take them.
  for (const auto& r : *rows)
    out.push_back({std::to_string(r.ID), r.CIDR, r.Port, network::SplitProtocols(r.Protocol)});
  logger::Debugf("Found %d whitelist rules for container %s", out.size(), container);
  return out;
}

}  // namespace server::service::node_network_whitelist
