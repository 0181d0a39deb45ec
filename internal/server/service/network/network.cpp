/*
 * Reads a node's network view and chooses the container interface that carries a rule. The list of
 * all platform networks and the bridge address lookup both go through GetNodeNetwork, so each node
 * they look at costs a fresh agent call. The rule helpers are free functions without state:
 * ParseInterfaceNet turns a stored row into address and mask bytes, and SelectMatchingNetwork
 * compares those with the parsed target. Addresses and masks are 16 bytes long, with IPv4 in the
 * last four, so one comparison serves both families.
 */
#include "internal/server/service/network/network.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "pkg/logger/logger.h"

namespace server::service::network {

namespace client = service_common::client;

// The agent is asked before the stored rows are read, and there is no partial view: if either
// source fails, the whole call fails.
Expected<http_common::NodeNetworks> Network::GetNodeNetwork(uint64_t node_id) {
  models::Node node;
  node.ID = node_id;
  if (Status st = node.Get(db_); !st.Ok()) return Status(errcode::NodeNotFound);
  auto set = clients_.GetClientFactory(node.IP);
  if (!set) return Status(errcode::GetGrpcClientError);
  auto info = set->NetworkClient->GetNetworkInfo(client::Ctx::Background(), ::network::Empty());
  if (!info) return info.Err();
  http_common::NodeNetworks view;
  for (const auto& nic : info->physical_nics()) view.ExternalNetworks.push_back({nic.name(), nic.mac(), nic.status()});
  for (const auto& br : info->ovs_bridges())
    view.PlatformNetworks.push_back({br.name(), br.ip(), br.netmask(), br.gateway(), br.mac(), br.status()});
  auto rows = storage::db::Find<models::ContainerNetwork>(
      db_, storage::db::Statement::Of<models::ContainerNetwork>().Eq("node_id", node_id).Order("`id`"));
  if (!rows) return Status(errcode::ContainerNetworkConfigListError);
  for (const auto& r : *rows)
    view.ContainerNetworks.push_back(
        {r.ContainerName, r.Name, r.PlatformNetwork, r.IP, r.Netmask, r.Gateway, r.Mac, r.Status});
  return view;
}

Expected<std::vector<http_common::NodePlatformNetworks>> Network::GetAllPlatformNetworks() {
  auto nodes = storage::db::Find<models::Node>(db_, storage::db::Statement::Of<models::Node>());
  if (!nodes) return Status(errcode::NodeNotFound);
  std::vector<http_common::NodePlatformNetworks> out;
  // Nodes are asked one after the other, so a slow agent delays the whole list. A node without
  // bridges still gets an entry, with an empty bridge list.
  for (const auto& n : *nodes) {
    auto view = GetNodeNetwork(n.ID);
    if (!view) {
      logger::Warnf("获取节点 %d 网络信息失败: %s", n.ID, view.Message());
      continue;
    }
    http_common::NodePlatformNetworks entry{n.Name, n.ID, {}};
    for (const auto& p : view->PlatformNetworks) entry.Bridges.push_back(p.Name);
    out.push_back(std::move(entry));
  }
  return out;
}

// Needs the complete view, so it also fails when the container rows cannot be read, though only
// the bridges are used.
Expected<std::string> Network::GetPlatformBridgeIP(uint64_t node_id, const std::string& bridge) {
  auto view = GetNodeNetwork(node_id);
  if (!view) return Status::Failf("failed to get node network: {}", view.Message());
  for (const auto& p : view->PlatformNetworks) {
    if (p.Name != bridge) continue;
    if (p.IPAddress.empty()) return Status::Failf("platform bridge {} has empty ip address", bridge);
    return p.IPAddress;
  }
  return Status::Failf("platform bridge {} not found on node {}", bridge, node_id);
}

// ---- rules -----------------------------------------------------------------

Expected<std::vector<nnw::Protocol>> ToAgentProtocols(const std::vector<std::string>& items, bool trim) {
  std::vector<nnw::Protocol> out;
  for (const auto& item : items) {
    // The checks work on a copy, so a failure carries the item as it was written, before trimming
    // and upper-casing.
    std::string p = item;
    if (trim) {
      // An item of blanks alone becomes empty here, and the next erase then starts at npos + 1,
      // which is 0. It matches no protocol and fails.
      p.erase(0, p.find_first_not_of(" \t\r\n"));
      p.erase(p.find_last_not_of(" \t\r\n") + 1);
    }
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::toupper(c); });
    nnw::Protocol v;
    if (p == "TCP")
      v = nnw::TCP;
    else if (p == "UDP")
      v = nnw::UDP;
    else if (p == "ICMP")
      v = nnw::ICMP;
    else
      return Status::Fail(item);
    // A protocol named twice would have the node write its flows twice.
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

nnw::NetworkAddress CidrAddress(const std::string& target) {
  nnw::NetworkAddress a;
  a.set_cidr(target);
  return a;
}

// Only the bits set in the mask are compared, so a mask with gaps works too, and an all-zero mask
// holds every address.
bool InterfaceNet::Contains(const utils::IPBytes& a) const {
  for (int i = 0; i < 16; ++i)
    if ((a[i] & mask[i]) != (ip[i] & mask[i])) return false;
  return true;
}

utils::IPBytes InterfaceNet::Network() const {
  utils::IPBytes out{};
  for (int i = 0; i < 16; ++i) out[i] = ip[i] & mask[i];
  return out;
}

std::optional<InterfaceNet> ParseInterfaceNet(const std::string& ip, const std::string& netmask) {
  if (ip.empty() || netmask.empty()) return std::nullopt;
  auto a = utils::ParseIP(ip);
  if (!a) return std::nullopt;
  InterfaceNet n;
  n.ip = *a;
  bool v4 = ip.find(':') == std::string::npos || (*a)[10] == 0xff;
  if (auto m = utils::ParseIP(netmask)) {
    n.mask = *m;
    // An IPv4 mask covers the mapped block's prefix in full.
    if (v4 && netmask.find(':') == std::string::npos)
      for (int i = 0; i < 12; ++i) n.mask[i] = 0xff;
    return n;
  }
  // At most three digits reach stoi, so it can neither throw nor overflow, and a sign is refused.
  if (netmask.size() > 3 || !std::all_of(netmask.begin(), netmask.end(), ::isdigit)) return std::nullopt;
  int bits = std::stoi(netmask);
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  if (v4) bits += 96;
  // For IPv4 "20", bits is 116: bytes 0 to 13 are kept whole, byte 14 keeps 4 bits (0xf0) and byte
  // 15 none, which is 255.255.240.0.
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    n.mask[i] = static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return n;
}

Expected<models::ContainerNetwork> SelectMatchingNetwork(const std::vector<models::ContainerNetwork>& rows,
                                                         const std::string& target) {
  if (rows.empty()) return Status::Fail("没有可用的容器网络");
  auto t = utils::ParseCIDR(target);
  if (!t) {
    logger::Warnf("目标IP解析失败,使用第一个容器网络: target=%s, err=%s", target, "invalid CIDR address: " + target);
    return rows.front();
  }
  // Used in log lines only; the matching below works on the parsed target.
  const std::string target_ip = utils::CanonicalIP(target.substr(0, target.find('/'))).value_or(target);
  logger::Infof("解析目标: 输入=%s, IP=%s, 网段=%s", target, target_ip, utils::CanonicalCIDR(target).value_or(target));
  // Runs parallel to rows: a row that does not parse leaves an empty slot, so index i means the
  // same row in both.
  std::vector<std::optional<InterfaceNet>> nets;
  for (const auto& r : rows) {
    nets.push_back(ParseInterfaceNet(r.IP, r.Netmask));
    if (nets.back()) continue;
    std::string why = r.IP.empty() || r.Netmask.empty() ? "IP或掩码为空"
                      : !utils::IsIP(r.IP)              ? "无效的容器IP: " + r.IP
                                                        : "无效的网络掩码: " + r.Netmask;
    logger::Debugf("跳过无效容器网络: name=%s, err=%s", r.Name, why);
  }
  auto net_of = [](const models::ContainerNetwork& r) { return r.IP + "/" + r.Netmask; };
  const utils::IPBytes tnet = t->Network();
  for (size_t i = 0; i < rows.size(); ++i)
    if (nets[i] && nets[i]->Contains(t->addr) && t->Contains(nets[i]->Network())) {
      logger::Infof("找到完全匹配的网络: 目标IP=%s, 容器网络=%s, 容器IP=%s", target_ip, net_of(rows[i]), rows[i].IP);
      return rows[i];
    }
  for (size_t i = 0; i < rows.size(); ++i)
    if (nets[i] && nets[i]->Contains(t->addr)) {
      logger::Infof("找到包含目标IP的网络: 目标IP=%s, 容器网络=%s, 容器IP=%s", target_ip, net_of(rows[i]), rows[i].IP);
      return rows[i];
    }
  for (size_t i = 0; i < rows.size(); ++i)
    if (nets[i] && (nets[i]->Contains(tnet) || t->Contains(nets[i]->Network()))) {
      logger::Infof("找到网段重叠的网络: 目标网段=%s, 容器网络=%s, 容器IP=%s",
                    utils::CanonicalCIDR(target).value_or(target), net_of(rows[i]), rows[i].IP);
      return rows[i];
    }
  // This looks at the stored texts, not at nets, so a row whose netmask did not parse can still be
  // chosen.
  for (const auto& r : rows) {
    if (!r.IP.empty() && !r.PlatformNetwork.empty()) {
      logger::Warnf("未找到匹配的容器网络，使用第一个有效网络: 目标=%s, 使用容器IP=%s", target, r.IP);
      return r;
    }
  }
  logger::Warnf("所有容器网络配置无效，返回第一个");
  return rows.front();
}

}  // namespace server::service::network
