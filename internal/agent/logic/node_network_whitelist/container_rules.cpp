// Container whitelist rules: flows from a container's address to a remote
// address or block, and the return flows the protocol needs. Every call
// answers in its reply; none fails as a call.
#include <set>

#include "internal/agent/logic/node_network_whitelist/check.h"
#include "internal/agent/logic/node_network_whitelist/flows.h"
#include "internal/agent/logic/node_network_whitelist/logic.h"

namespace agent::logic::node_network_whitelist {

using errcode::Expected;
using errcode::Status;
using ::node_network_whitelist::ContainerNetworkWhitelistRule;

namespace {

// The checks every container rule call shares once its own field checks
// passed: the container address and the bridge name.
Expected<std::string> CheckContainerAddressAndBridge(const std::string& container_ip, const std::string& bridge) {
  // The address comes back in canonical form, and callers must build flows from that value and not
  // from the request text. Flow texts are compared as strings and matched exactly on delete, so
  // two spellings of one address would otherwise give different flows.
  auto ip = CanonicalIPv4(container_ip);
  if (!ip.Ok()) return ip.Err();
  if (auto st = CheckLinkName("bridge", bridge); !st.Ok()) return st;
  return *ip;
}

// The flow texts of a rule, in the order they are added.
std::vector<std::string> ContainerRuleTexts(const std::string& container, const std::string& addr,
                                            const ContainerNetworkWhitelistRule& rule) {
  // A protocol listed twice yields its texts twice, so a caller that counts or deletes has to
  // expect duplicates. A protocol that ContainerRuleFlows does not know adds nothing.
  std::vector<std::string> texts;
  for (int p : rule.protocols())
    for (const Flow& f : ContainerRuleFlows(p, container, addr, rule.port())) texts.push_back(f.Text());
  return texts;
}

// Starts as a failure, so a success has to be set explicitly.
struct ContainerReply {
  bool success = false;
  std::string msg;
};

// A template because the three response types share no base here, only the set_success and set_msg
// setters. The gRPC status is OK even for a refusal, so a client must read the success field to
// learn the outcome.
template <class Reply>
grpc::Status ContainerAnswer(const ContainerReply& r, Reply* out) {
  out->set_success(r.success);
  out->set_msg(r.msg);
  return grpc::Status::OK;
}

// Adds each text; on a failed command every flow this run created is
// removed again (all are tried, the last failure is kept) and the run
// fails with the command's error.
Status AddContainerTexts(const std::vector<std::string>& texts, FlowWriter& writer, const rpcserver::CallLogger& log) {
  // Holds only the flows that were absent before this run. With three texts where the first was
  // already in the table, the second is new and the third fails, only the second is removed again.
  std::vector<std::string> created;
  for (const auto& text : texts) {
    bool is_new = false;
    std::string out;
    auto st = writer.Add(text, &is_new, &out);
    if (st.Ok()) {
      if (is_new) created.push_back(text);
      log.Infof("成功添加规则: %s", text);
      continue;
    }
    log.Errorf("添加规则失败: %s\n命令: ovs-ofctl add-flow %s %s\n输出: %s", st.Message(), writer.bridge(), text, out);
    // Kept apart from st so that a failed removal is logged but does not hide the add error that
    // the caller gets.
    Status last;
    for (const auto& undo : created) {
      // The delete command takes a match without actions, so the text that was added is cut down
      // to its priority and match first.
      std::string match = StrictOfText(undo), undo_out;
      auto removed = writer.DeleteStrict(match, &undo_out);
      if (removed.Ok()) {
        log.Infof("成功回滚规则: %s", match);
        continue;
      }
      log.Errorf("回滚规则失败: %s\n命令: ovs-ofctl --strict del-flows %s %s\n输出: %s", removed.Message(),
                 writer.bridge(), match, undo_out);
      last = Status::Failf("删除 {} 失败: {}", match, removed.Message());
    }
    if (!last.Ok()) log.Errorf("回滚已添加规则失败: %s", last.Message());
    return Status::Failf("添加规则失败: {}", st.Message());
  }
  return Status::OK();
}

}  // namespace

// Checks the request, then writes the rule's flows under the bridge lock through AddRuleFlows,
// which takes back what it created if a command fails or the call runs out of time. No command
// that changes the table runs before the checks have passed.
grpc::Status AddContainerNetworkRuleLogic::AddContainerNetworkRule(
    const ::node_network_whitelist::AddContainerNetworkRuleRequest& in,
    ::node_network_whitelist::AddContainerNetworkRuleResponse* out) {
  auto refuse = [&](const Status& failure) {
    logger_.Errorf("参数校验失败: %s", failure.Message());
    return ContainerAnswer(ContainerReply{false, "参数错误: " + failure.Message()}, out);
  };
  if (in.container_name().empty()) return refuse(Status::Fail("容器名不能为空"));
  if (in.container_ip().empty()) return refuse(Status::Fail("容器IP不能为空"));
  if (!in.has_network()) return refuse(Status::Fail("网络地址不能为空"));
  if (in.protocols().empty()) return refuse(Status::Fail("至少需要指定一个协议"));
  if (in.platform_bridge().empty()) return refuse(Status::Fail("平台网桥不能为空"));
  // This also refuses unknown protocols, so ContainerRuleFlows never gets one it would answer with
  // an empty list, which would look like a successful add of nothing.
  if (auto st = CheckRulePort(in.protocols(), in.port()); !st.Ok()) return refuse(st);
  auto ip = CheckContainerAddressAndBridge(in.container_ip(), in.platform_bridge());
  if (!ip.Ok()) return refuse(ip.Err());

  std::string addr = RuleAddress(in.network());
  if (addr.empty()) {
    logger_.Errorf("network.ip 和 network.cidr 不能同时为空");
    return ContainerAnswer(ContainerReply{false, "network.ip 和 network.cidr 不能同时为空"}, out);
  }
  // A single address and a block both pass through here, and the result is what goes into the flow
  // texts, so delete and update can rebuild the same strings later.
  auto block = CanonicalIPv4Block(addr);
  if (!block.Ok()) {
    logger_.Errorf("%s", block.Message());
    return ContainerAnswer(ContainerReply{false, block.Message()}, out);
  }

  // Held until the method returns. FlowWriter tells new flows from old ones by comparing table
  // counts, so the whole run has to stay under one lock.
  auto lock = LockBridge(in.platform_bridge());
  if (auto st = CheckBridge(in.platform_bridge()); !st.Ok()) return refuse(st);
  FlowWriter writer(in.platform_bridge(), logger_);
  // The call context goes along so that a caller who has given up does not leave half a rule
  // behind.
  auto added = AddRuleFlows(
      in.protocols(), [&](int p) { return ContainerRuleFlows(p, *ip, *block, in.port()); }, writer, logger_,
      ctx_.get());
  if (!added.Ok()) return ContainerAnswer(ContainerReply{false, added.Message()}, out);
  // The number is that of flows written, including those already in the table. TCP with a port
  // plus ICMP gives 4 + 2 = 6; TCP without a port plus ICMP gives 1 + 2 = 3.
  return ContainerAnswer(ContainerReply{true, fmt::format("成功添加 {} 条单向规则", *added)}, out);
}

// Rebuilds the flow texts from the rule in the request and removes each by exact match, as no
// record of added rules is consulted. The rule must therefore name the same address, port and
// protocols as when it was added. A flow that is not there is not an error, so repeating a delete
// succeeds with a count of 0.
grpc::Status DeleteContainerNetworkRuleLogic::DeleteContainerNetworkRule(
    const ::node_network_whitelist::DeleteContainerNetworkRuleRequest& in,
    ::node_network_whitelist::DeleteContainerNetworkRuleResponse* out) {
  auto fail = [&](const std::string& text) {
    logger_.Errorf("%s", text);
    return ContainerAnswer(ContainerReply{false, text}, out);
  };
  if (in.container_name().empty()) return fail("容器名不能为空");
  if (in.containerip().empty()) return fail("容器IP不能为空");
  if (in.platform_bridge().empty()) return fail("平台网桥不能为空");
  if (!in.has_rule()) return fail("规则不能为空");
  if (!in.rule().has_network()) return fail("网络地址不能为空");
  if (in.rule().protocols().empty()) return fail("至少需要指定一个协议");
  // The delete has no port test: any rule that was added can be removed.
  for (int p : in.rule().protocols())
    if (ProtocolName(p) == std::to_string(p)) return fail(fmt::format("不支持的协议: {}", p));
  // ProtocolName gives the bare number for a protocol it has no word for, which is how the loop
  // above spots unsupported ones. A new protocol needs its word there before it can be deleted.
  auto ip = CheckContainerAddressAndBridge(in.containerip(), in.platform_bridge());
  if (!ip.Ok()) return fail(ip.Message());
  std::string addr = RuleAddress(in.rule().network());
  if (addr.empty()) return fail("network.ip和network.cidr不能同时为空");
  auto block = CanonicalIPv4Block(addr);
  if (!block.Ok()) return fail(block.Message());

  auto lock = LockBridge(in.platform_bridge());
  if (auto st = CheckBridge(in.platform_bridge()); !st.Ok()) return fail(st.Message());
  FlowWriter writer(in.platform_bridge(), logger_);
  int removed = 0;
  // Matches already handled. A protocol listed twice would otherwise run the same commands again
  // and log its flows as missing.
  std::set<std::string> done;
  for (const auto& text : ContainerRuleTexts(*ip, *block, in.rule())) {
    std::string match = StrictOfText(text), cmd_out;
    if (!done.insert(match).second) continue;
    // A failure ends the call here, and flows removed in earlier rounds stay removed.
    auto n = writer.DeleteStrict(match, &cmd_out);
    if (!n.Ok())
      return fail(fmt::format("规则删除失败: 删除规则失败: {}\n错误: {}\n输出: {}", match, n.Message(), cmd_out));
    if (*n == 0) {
      logger_.Infof("规则不存在: %s", match);
      continue;
    }
    // Adds the drop in the table's flow count, not the number of texts tried, so the reply tells
    // what really went away.
    removed += *n;
    logger_.Infof("成功删除规则: %s", match);
  }
  return ContainerAnswer(ContainerReply{true, fmt::format("成功删除{}条规则", removed)}, out);
}

// Works out the difference between the old and new flow texts and touches only that: flows in both
// rules stay in place, so their traffic is not interrupted. Old flows go first, then new ones are
// added, and if the add fails the old ones are put back. The order matters, because the restore
// relies on to_delete being exactly what the first step took out.
grpc::Status UpdateContainerNetworkRuleLogic::UpdateContainerNetworkRule(
    const ::node_network_whitelist::UpdateContainerNetworkRuleRequest& in,
    ::node_network_whitelist::UpdateContainerNetworkRuleResponse* out) {
  auto refuse = [&](const std::string& text) {
    logger_.Errorf("参数校验失败: %s", text);
    return ContainerAnswer(ContainerReply{false, "参数错误: " + text}, out);
  };
  if (in.container_name().empty()) return refuse("容器名不能为空");
  if (in.containerip().empty()) return refuse("容器IP不能为空");
  if (in.platform_bridge().empty()) return refuse("平台网桥不能为空");
  if (!in.has_old_rule()) return refuse("旧规则不能为空");
  if (!in.has_new_rule()) return refuse("新规则不能为空");
  if (!in.old_rule().has_network() || !in.new_rule().has_network()) return refuse("网络地址不能为空");
  if (in.old_rule().protocols().empty() || in.new_rule().protocols().empty()) return refuse("至少需要指定一个协议");
  if (auto st = CheckRulePort(in.old_rule().protocols(), in.old_rule().port()); !st.Ok())
    return refuse("旧规则无效: " + st.Message());
  if (auto st = CheckRulePort(in.new_rule().protocols(), in.new_rule().port()); !st.Ok())
    return refuse("新规则无效: " + st.Message());
  auto ip = CheckContainerAddressAndBridge(in.containerip(), in.platform_bridge());
  if (!ip.Ok()) return refuse(ip.Message());
  // A rule without an address would write flows that name none.
  std::string addrs[2];
  // Index 0 is the old rule and index 1 the new one, in step with addrs, so both get the same
  // address checks and differ only in the prefix of the message.
  const ContainerNetworkWhitelistRule* rules[2] = {&in.old_rule(), &in.new_rule()};
  for (int i = 0; i < 2; ++i) {
    const char* which = i == 0 ? "旧规则无效: " : "新规则无效: ";
    std::string addr = RuleAddress(rules[i]->network());
    if (addr.empty()) return refuse(std::string(which) + "network.ip 和 network.cidr 不能同时为空");
    auto block = CanonicalIPv4Block(addr);
    if (!block.Ok()) return refuse(which + block.Message());
    addrs[i] = *block;
  }

  auto old_texts = ContainerRuleTexts(*ip, addrs[0], in.old_rule());
  auto new_texts = ContainerRuleTexts(*ip, addrs[1], in.new_rule());
  // The sets serve only for lookup; the vectors filled below keep the order in which flows are
  // generated. Going from TCP and ICMP to TCP alone, with the same address and port, deletes the 2
  // ICMP flows and adds none. Changing the port of a TCP rule from 80 to 443 replaces all 4.
  std::set<std::string> old_set(old_texts.begin(), old_texts.end()), new_set(new_texts.begin(), new_texts.end());
  std::vector<std::string> to_delete, to_add;
  for (const auto& t : old_texts)
    if (!new_set.count(t)) to_delete.push_back(t);
  for (const auto& t : new_texts)
    if (!old_set.count(t)) to_add.push_back(t);
  logger_.Infof("开始更新规则: 需删除(%d条), 需添加(%d条)", static_cast<int>(to_delete.size()),
                static_cast<int>(to_add.size()));

  // Declared outside the block so that it covers the delete, the add and any restore. When nothing
  // differs it stays unlocked, the bridge is not checked, and the call succeeds with 0 added and 0
  // deleted.
  std::unique_lock<std::mutex> lock;
  if (!to_delete.empty() || !to_add.empty()) {
    lock = LockBridge(in.platform_bridge());
    if (auto st = CheckBridge(in.platform_bridge()); !st.Ok()) return refuse(st.Message());
  }
  FlowWriter writer(in.platform_bridge(), logger_);

  if (!to_delete.empty()) {
    int removed = 0;
    // No text here is also in to_add, so removing these cannot take out a flow the new rule needs.
    // An error ends the call before any new flow is written.
    for (const auto& text : to_delete) {
      std::string match = StrictOfText(text), cmd_out;
      auto n = writer.DeleteStrict(match, &cmd_out);
      if (!n.Ok()) {
        logger_.Errorf("删除规则失败: %s\n命令: ovs-ofctl --strict del-flows %s %s\n输出: %s", n.Message(),
                       in.platform_bridge(), match, cmd_out);
        std::string err = "删除规则失败: " + n.Message();
        logger_.Errorf("删除旧规则失败: %s", err);
        return ContainerAnswer(ContainerReply{false, "删除旧规则失败: " + err}, out);
      }
      if (*n == 0) {
        logger_.Infof("规则不存在: %s", match);
        continue;
      }
      removed += *n;
      logger_.Infof("成功删除规则: %s", match);
    }
    logger_.Infof("成功删除 %d 条旧规则", removed);
  }

  if (!to_add.empty()) {
    auto added = AddContainerTexts(to_add, writer, logger_);
    if (!added.Ok()) {
      logger_.Errorf("添加新规则失败: %s", added.Message());
      if (!to_delete.empty()) {
        logger_.Infof("尝试恢复旧规则");
        // AddContainerTexts has already removed the new flows it created, so the old ones go back
        // into a table without them. The reply is a failure even when this works; only its text
        // tells whether the old rule is back.
        if (auto restored = AddContainerTexts(to_delete, writer, logger_); !restored.Ok()) {
          logger_.Errorf("恢复旧规则失败: %s", restored.Message());
          return ContainerAnswer(
              ContainerReply{false, fmt::format("添加新规则失败且无法恢复旧规则: 新增失败={}, 恢复失败={}",
                                                added.Message(), restored.Message())},
              out);
        }
        logger_.Infof("已恢复旧规则");
      }
      return ContainerAnswer(ContainerReply{false, "添加新规则失败: " + added.Message()}, out);
    }
    logger_.Infof("成功添加 %d 条新规则", static_cast<int>(to_add.size()));
  }

  // These are the planned differences, so an old flow that was already absent still counts as
  // deleted in the reply. The number really removed is in the log line of the delete step.
  int n_add = static_cast<int>(to_add.size()), n_del = static_cast<int>(to_delete.size());
  logger_.Infof("规则更新成功: 新增%d条, 删除%d条", n_add, n_del);
  return ContainerAnswer(ContainerReply{true, fmt::format("成功更新规则: 新增{}条, 删除{}条", n_add, n_del)}, out);
}

}  // namespace agent::logic::node_network_whitelist
