/*
 * Turns a whitelist rule into OpenFlow texts and writes them to a bridge by running ovs-ofctl. A
 * rule's address, port and protocols first become Flow values, whose text form is added and whose
 * form without actions is used for an exact delete. FlowWriter learns what each command changed by
 * comparing the table's flow count before and after, so callers should hold the bridge lock for as
 * long as they use one. AddRuleFlows ties these together and takes back its own new flows when a
 * run cannot finish.
 */
#include "internal/agent/logic/node_network_whitelist/flows.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace agent::logic::node_network_whitelist {

using errcode::Expected;
using errcode::Status;
using ::node_network_whitelist::ICMP;
using ::node_network_whitelist::TCP;
using ::node_network_whitelist::UDP;

std::string ProtocolName(int protocol) {
  switch (protocol) {
    case TCP:
      return "tcp";
    case UDP:
      return "udp";
    case ICMP:
      return "icmp";
    default:
      return std::to_string(protocol);
  }
}

// The order of the items is fixed because texts are compared as strings elsewhere. With source A,
// destination B, no flag and "tcp,tp_dst=443" this gives "ip,nw_src=A,nw_dst=B,tcp,tp_dst=443".
std::string Flow::Match() const {
  std::string m = "ip,nw_src=" + src + ",nw_dst=" + dst;
  if (!flag.empty()) m += "," + flag;
  return m + "," + proto;
}

// StrictOfText must turn this text back into what Strict gives, so a change of format here has to
// keep the two in step. The single action matters too: a second one after a comma would be left in
// the match.
std::string Flow::Text() const { return fmt::format("priority={},{},actions=normal", priority, Match()); }

std::string Flow::Strict() const { return fmt::format("priority={},{}", priority, Match()); }

namespace {

// "tcp" without a port, "tcp,tp_dst=<port>" with one.
std::string PortItem(const std::string& word, const char* field, uint32_t port) {
  // Port 0 stands for no port restriction, so the flow matches every port of the protocol.
  if (port == 0) return word;
  return fmt::format("{},{}={}", word, field, port);
}

}  // namespace

// Each entry is priority, source, destination, flag and protocol item. Return flows swap the
// addresses and match the port as tp_src, since replies come from the remote side's service port.
// ICMP ignores the port: type 8 is the echo request going out and type 0 the reply coming in.
std::vector<Flow> NodeRuleFlows(int protocol, const std::string& node, const std::string& addr, uint32_t port) {
  const int out = kNodeOutPriority, in = kNodeInPriority;
  switch (protocol) {
    case TCP: {
      std::string dst = PortItem("tcp", "tp_dst", port), src = PortItem("tcp", "tp_src", port);
      return {{out, node, addr, "", dst},
              {out, node, addr, "tcp_flags=+syn", dst},
              {in, addr, node, "tcp_flags=+ack", src},
              {in, addr, node, "ct_state=+est", src}};
    }
    case UDP:
      return {{out, node, addr, "", PortItem("udp", "tp_dst", port)},
              {in, addr, node, "", PortItem("udp", "tp_src", port)}};
    case ICMP:
      return {{out, node, addr, "", "icmp,icmp_type=8"},
              {out, node, addr, "", "icmp,icmp_type=8"},
              {in, addr, node, "", "icmp,icmp_type=0"}};
    default:
      return {};
  }
}

// The container variant differs from the node one: TCP gives one outbound flow without a port and
// four with one, and UDP gives the outbound flow alone. Add, delete and update all build from this
// list, so changing it means that rules added earlier no longer match what delete looks for.
std::vector<Flow> ContainerRuleFlows(int protocol, const std::string& container, const std::string& addr,
                                     uint32_t port) {
  const int out = kContainerOutPriority, in = kContainerInPriority;
  switch (protocol) {
    case TCP: {
      std::vector<Flow> flows{{out, container, addr, "", PortItem("tcp", "tp_dst", port)}};
      if (port != 0) {
        std::string src = PortItem("tcp", "tp_src", port);
        flows.push_back({out, container, addr, "tcp_flags=+syn", PortItem("tcp", "tp_dst", port)});
        flows.push_back({in, addr, container, "tcp_flags=+ack", src});
        flows.push_back({in, addr, container, "ct_state=+est", src});
      }
      return flows;
    }
    case UDP:
      return {{out, container, addr, "", PortItem("udp", "tp_dst", port)}};
    case ICMP:
      return {{out, container, addr, "", "icmp,icmp_type=8"}, {in, addr, container, "", "icmp,icmp_type=0"}};
    default:
      return {};
  }
}

// A filled ip wins over cidr, and an empty ip falls through to cidr. The result is empty when
// neither is given, which callers must test before using it.
std::string RuleAddress(const ::node_network_whitelist::NetworkAddress& network) {
  if (network.has_ip() && !network.ip().empty()) return network.ip();
  if (network.has_cidr()) return network.cidr();
  return "";
}

// A port above 65535 passes only with ICMP as the single protocol, because ICMP flows never use
// it: 70000 is fine for ICMP alone and refused once TCP is listed. Port 0 is valid. An empty
// protocol list passes, so callers check for that themselves.
Status CheckRulePort(const Protocols& protocols, uint32_t port) {
  if (port > 65535) {
    for (int p : protocols)
      if (p != ICMP) return Status::Fail("TCP/UDP协议端口号必须为0-65535");
    if (protocols.size() > 1) return Status::Fail("混合协议时端口号必须为0-65535");
  }
  for (int p : protocols)
    if (p != TCP && p != UDP && p != ICMP) return Status::Failf("不支持的协议: {}", ProtocolName(p));
  return Status::OK();
}

// Splits at commas, strips spaces and drops empty items and the actions item, so "priority=5,
// ip,actions=normal" becomes "priority=5,ip". The priority must stay, as a strict delete compares
// it too.
std::string StrictOfText(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string item;
    for (size_t i = at; i < comma; ++i)
      if (text[i] != ' ') item += text[i];
    at = comma + 1;
    if (item.empty() || item.starts_with("actions=")) continue;
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// A negative count_ means unknown. The count taken after one command serves as the count before
// the next, so a run of n adds reads the table n + 1 times and not 2n. A failed read is not
// cached.
Expected<long> FlowWriter::Count() {
  if (count_ >= 0) return count_;
  auto n = CountFlows(bridge_);
  if (n.Ok()) count_ = *n;
  return n;
}

Status FlowWriter::Add(const std::string& text, bool* created, std::string* output) {
  auto before = Count();
  auto r = RunHost({"ovs-ofctl", "add-flow", bridge_, text});
  // Forgotten even if the command failed, since the old count can no longer be relied on. If the
  // table goes from 10 to 11 the flow is new; if it stays at 10, the command replaced a flow with
  // the same match.
  count_ = -1;
  if (output) *output = r.out;
  if (!r.Ok()) return r.err;
  auto after = Count();
  // When the table cannot be counted the flow is taken as the call's own,
  // as it would be without the count.
  *created = !before.Ok() || !after.Ok() || *after > *before;
  if (!before.Ok() || !after.Ok())
    log_.Errorf("cannot tell whether flow %s was new: %s", text, (before.Ok() ? after : before).Message());
  return Status::OK();
}

// Returns how many flows went away, 0 if none matched. Unlike Add it fails when the table cannot
// be counted, because the number is its result; if the second count fails, the delete command
// itself has already succeeded.
Expected<int> FlowWriter::DeleteStrict(const std::string& strict_match, std::string* output) {
  auto before = Count();
  if (!before.Ok()) return before.Err();
  auto r = RunHost({"ovs-ofctl", "--strict", "del-flows", bridge_, strict_match});
  count_ = -1;
  if (output) *output = r.out;
  if (!r.Ok()) return r.err;
  auto after = Count();
  if (!after.Ok()) return after.Err();
  return *before > *after ? static_cast<int>(*before - *after) : 0;
}

// Expects only texts that Add reported as created, or flows of other rules would be lost. It stops
// at the first failure, leaving later texts in the table.
Status FlowWriter::Rollback(const std::vector<std::string>& created_texts) {
  if (created_texts.empty()) return Status::OK();
  log_.Infof("开始回滚 %d 条已添加的规则", static_cast<int>(created_texts.size()));
  for (const auto& text : created_texts) {
    std::string out;
    auto removed = DeleteStrict(StrictOfText(text), &out);
    if (!removed.Ok()) {
      log_.Errorf("回滚规则失败 - 流表: %s\n错误: %s\n输出: %s", text, removed.Message(), out);
      return removed.Err();
    }
  }
  return Status::OK();
}

Expected<int> AddRuleFlows(const Protocols& protocols, const std::function<std::vector<Flow>(int)>& flows_of,
                           FlowWriter& writer, const rpcserver::CallLogger& log, rpcserver::CallContext* call) {
  std::vector<std::string> created;
  // Counts every flow written, while created holds only the new ones. If 2 of 4 flows were there
  // before, the result is 4 but a rollback removes 2.
  int added = 0;
  auto abandon = [&] {
    log.Errorf("调用已超时，回滚本次添加的 %d 条规则", static_cast<int>(created.size()));
    if (auto rb = writer.Rollback(created); !rb.Ok()) log.Errorf("回滚规则失败: %s", rb.Message());
    return Status::Fail("context deadline exceeded: the rule's flows were taken back");
  };
  // Without a call context there is no deadline and no commit step.
  auto past_deadline = [&] {
    return call != nullptr && (call->Done() || std::chrono::steady_clock::now() >= call->Deadline());
  };
  std::vector<int> seen;
  for (int p : protocols) {
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    for (const Flow& flow : flows_of(p)) {
      // Tested before each flow, as every add runs external commands and time can run out in the
      // middle of a rule.
      if (past_deadline()) return abandon();
      std::string text = flow.Text(), out;
      bool is_new = false;
      if (auto st = writer.Add(text, &is_new, &out); !st.Ok()) {
        if (auto rb = writer.Rollback(created); !rb.Ok()) log.Errorf("回滚规则失败: %s", rb.Message());
        return Status::Failf("添加 {} 协议规则失败: 命令执行失败: {}\n输出: {}", ProtocolName(p), st.Message(), out);
      }
      ++added;
      if (is_new) created.push_back(text);
      log.Infof("添加规则成功: %s", text);
    }
  }
  // Comes last, once all flows are in place: if the commit is refused, the flows are rolled back
  // and the call fails.
  if (call != nullptr && !call->Commit()) return abandon();
  return added;
}

}  // namespace agent::logic::node_network_whitelist
