// A running container's interfaces on the node's bridges: attach them with
// ovs-docker, route and translate the addresses of containers on another
// subnet than their bridge, and write the flows of the container's
// security level for each new port; and take all of it away again.
#include <arpa/inet.h>

#include <fstream>
#include <regex>
#include <set>

#include "internal/agent/logic/node_network_whitelist/check.h"
#include "internal/agent/logic/node_network_whitelist/flows.h"
#include "internal/agent/logic/node_network_whitelist/logic.h"
#include "pkg/logger/logger.h"
#include "pkg/proto/rpcstatus/rpcstatus.h"
#include "pkg/utils/utils.h"

namespace agent::logic::node_network_whitelist {

using errcode::Expected;
using errcode::Status;
using utils::TrimSpace;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCleanupLimit = std::chrono::seconds(30);
constexpr const char* kIpForward = "/proc/sys/net/ipv4/ip_forward";

// An interface of a create request with every value checked.
struct NewInterface {
  std::string name, ip, gateway, mac, bridge, old_port, bridge_ip;
  std::string netmask;  // as sent, for messages
  int prefix = 0;
  std::vector<std::string> neighbours;  // bridge_container_ips, checked, empty ones dropped
};

// What one create call changed for one interface, so a failed call can
// take it back.
struct Attachment {
  const NewInterface* iface = nullptr;
  std::string port;      // the host-side end, once found
  int ofport = 0;        // once the flows of the port were touched
  std::string udp_drop;  // the level-4 flow towards the container, once written
  bool nat_added = false;
  bool route_added = false;
};

std::string Level4UdpDrop(const std::string& ip) {
  return fmt::format("table=0, priority=1000, ip, nw_proto=17, nw_dst={}, actions=drop", ip);
}

// Whether the bridge's own address lies in the container's network.
bool SameSubnet(const std::string& ip, const std::string& netmask, const std::string& bridge_ip,
                const rpcserver::CallLogger& log) {
  auto prefix = ConvertNetmaskToCIDR(netmask);
  if (!prefix.Ok()) {
    log.Errorf("Invalid netmask %s: %s", netmask, prefix.Message());
    return false;
  }
  in_addr c{}, b{};
  if (::inet_pton(AF_INET, ip.c_str(), &c) != 1) {
    log.Errorf("Failed to parse container network %s/%d: %s", ip, *prefix, "invalid address");
    return false;
  }
  if (::inet_pton(AF_INET, bridge_ip.c_str(), &b) != 1) {
    log.Errorf("Invalid node IP: %s", bridge_ip);
    return false;
  }
  uint32_t mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
  return (ntohl(c.s_addr) & mask) == (ntohl(b.s_addr) & mask);
}

// The network namespace of a running container, as nsenter names it. The
// container's own commands are never needed: images without ip (slim,
// distroless and most application images) are attached all the same.
Expected<std::string> ContainerNetns(const std::string& container) {
  auto r = RunHost({"docker", "inspect", "--format", "{{.State.Pid}}", "--", container},
                   {.limit = kContainerCommandLimit, .with_stderr = false});
  if (!r.Ok()) return Status::Failf("docker inspect failed: {}\noutput: {}", r.err.Message(), r.out);
  std::string pid = TrimSpace(r.out);
  bool digits = !pid.empty() && pid.size() <= 9;
  for (char ch : pid) digits = digits && ch >= '0' && ch <= '9';
  if (!digits || pid == "0") return Status::Failf("container {} is not running", container);
  return "/proc/" + pid + "/ns/net";
}

// "ip -o link show <iface>" inside the container's network namespace, run
// by the host's ip.
HostOutput ContainerLink(const std::string& netns, const std::string& iface) {
  return RunHost({"nsenter", "--net=" + netns, "ip", "-o", "link", "show", iface}, {.limit = kContainerCommandLimit});
}

// The index of the link's peer ("@ifN" of the container's end).
Expected<int> PeerIndex(const std::string& link) {
  static const std::regex kPeer("@if(\\d+):");
  std::smatch m;
  if (!std::regex_search(link, m, kPeer) || m[1].length() > 9)
    return Status::Failf("failed to parse index from output: {}", link);
  return std::stoi(m[1].str());
}

// The MAC address of the link ("link/ether <mac>").
std::string LinkMac(const std::string& link) {
  static const std::regex kMac("link/ether ([0-9a-f:]{17})");
  std::smatch m;
  if (!std::regex_search(link, m, kMac)) return "";
  return m[1].str();
}

// The host-side end of a container's interface: the port that ovs-docker
// marked with the container and interface, cross-checked with the index
// the container's end names as its peer ("@ifN"); the link with that index
// when no port carries the marks. The kernel may number links as it likes,
// so nothing is assumed about how the two indexes relate. `link` is the
// container's end as ContainerLink shows it.
Expected<std::string> FindHostPort(const std::string& container, const std::string& iface, const HostOutput& link) {
  if (!link.Ok())
    return Status::Failf("failed to get container peer index: docker exec failed: {}\noutput: {}", link.err.Message(),
                         link.out);
  auto peer = PeerIndex(link.out);
  if (!peer.Ok()) return peer.Err().Wrap("failed to get container peer index");
  auto links = ListLinks();
  if (!links.Ok()) return links.Err().Wrap("failed to find host interface");
  auto marked = FindInterfaces({std::string("external_ids:") + kContainerIdKey + "=" + container,
                                std::string("external_ids:") + kContainerIfaceKey + "=" + iface});
  if (!marked.Ok()) return marked.Err().Wrap("failed to find host interface");
  std::string single;
  int present = 0;
  for (const auto& port : *marked) {
    for (const auto& [index, name] : *links) {
      if (name != port.name) continue;
      if (index == *peer) return port.name;
      single = port.name;
      ++present;
    }
  }
  if (present == 1) return single;
  for (const auto& [index, name] : *links)
    if (index == *peer) return name;
  return Status::Failf("failed to find host interface: no host interface found with @if{}", *peer);
}

// One port flow as text: "table=0, priority=<p>, in_port=<n>[, dl_type=<t>][, <match>], actions=<a>".
std::string PortFlow(int priority, int ofport, const std::string& ethertype, const std::string& match,
                     const char* action) {
  std::string f = fmt::format("table=0, priority={}, in_port={}", priority, ofport);
  if (!ethertype.empty()) f += ", dl_type=" + ethertype;
  if (!match.empty()) f += ", " + match;
  return f + ", actions=" + action;
}

Status AddFlowText(const std::string& bridge, const std::string& text, const char* failure) {
  auto r = RunHost({"ovs-ofctl", "add-flow", bridge, text});
  if (!r.Ok()) return Status::Failf("{}: {}, output: {}", failure, r.err.Message(), TrimSpace(r.out));
  return Status::OK();
}

// The work of one create call.
class CreateCall {
 public:
  CreateCall(const rpcserver::CallLogger& log, std::string container, int level)
      : log_(log), container_(std::move(container)), level_(level) {}

  Status Check(const ::node_network_whitelist::RealCreateContainerNetworkRequest& in);
  Status Attach(::node_network_whitelist::RealCreateContainerNetworkResponse* out);
  Status ApplyFlows();
  // Takes back what the call did to its interfaces: flows, ports, and the
  // address translation and route of each container address. Forward
  // rules and gateway addresses serve the bridge, not the container, and
  // stay, as they do on delete.
  void Undo();

 private:
  void CrossSubnet(const NewInterface& iface, Attachment& a);
  Status DetachEarlier(const NewInterface& iface, const std::string& netns);
  Status LevelFlows(const NewInterface& iface, Attachment& a);

  const rpcserver::CallLogger& log_;
  std::string container_;
  int level_;
  std::vector<NewInterface> ifaces_;
  std::vector<Attachment> attached_;
};

Status CreateCall::Check(const ::node_network_whitelist::RealCreateContainerNetworkRequest& in) {
  if (auto st = CheckContainerRef("container name", container_); !st.Ok()) return st;
  for (const auto& i : in.interfaces()) {
    NewInterface n;
    auto bad = [&](const Status& st) {
      return Status::Failf("invalid interface {}: {}", i.interface_name(), st.Message());
    };
    if (auto st = CheckLinkName("interface", i.interface_name()); !st.Ok()) return bad(st);
    if (auto st = CheckLinkName("bridge", i.platform_bridge()); !st.Ok()) return bad(st);
    auto prefix = ConvertNetmaskToCIDR(i.netmask());
    if (!prefix.Ok())
      return Status::Failf("invalid netmask {} for interface {}: {}", i.netmask(), i.interface_name(),
                           prefix.Message());
    if (i.bridge_ip().empty()) return Status::Failf("BridgeIp为空,interface={}", i.interface_name());
    auto ip = CanonicalIPv4(i.ip_address());
    if (!ip.Ok()) return bad(ip.Err());
    auto bridge_ip = CanonicalIPv4(i.bridge_ip());
    if (!bridge_ip.Ok()) return bad(bridge_ip.Err());
    n = {i.interface_name(), *ip,        "",          "",      i.platform_bridge(),
         i.host_interface(), *bridge_ip, i.netmask(), *prefix, {}};
    if (!i.gateway().empty()) {
      auto gw = CanonicalIPv4(i.gateway());
      if (!gw.Ok()) return bad(gw.Err());
      n.gateway = *gw;
    }
    if (!i.mac_address().empty()) {
      auto mac = CanonicalMac(i.mac_address());
      if (!mac.Ok()) return bad(mac.Err());
      n.mac = *mac;
    }
    if (!n.old_port.empty())
      if (auto st = CheckLinkName("host interface", n.old_port); !st.Ok()) return bad(st);
    for (const auto& other : i.bridge_container_ips()) {
      if (other.empty()) continue;
      auto o = CanonicalIPv4(other);
      if (!o.Ok()) return bad(o.Err());
      n.neighbours.push_back(*o);
    }
    ifaces_.push_back(std::move(n));
  }
  std::set<std::string> bridges;
  for (const auto& n : ifaces_)
    if (bridges.insert(n.bridge).second)
      if (auto st = CheckBridge(n.bridge); !st.Ok()) return st;
  return Status::OK();
}

void CreateCall::CrossSubnet(const NewInterface& iface, Attachment& a) {
  const std::string& ip = iface.ip;
  const std::string& bridge = iface.bridge;
  // Address translation of the container's own address, and forwarding
  // through the bridge. A failed step ends this part only.
  [&] {
    std::vector<std::string> nat{"iptables", "-t", "nat", "-C", "POSTROUTING", "-s",
                                 ip,         "!",  "-d",  ip,   "-j",          "MASQUERADE"};
    if (!RunHost(nat, {.with_stderr = false}).Ok()) {
      std::ofstream fwd(kIpForward);
      fwd << "1";
      fwd.close();
      if (!fwd) {
        log_.Errorf("Failed to enable NAT: %s",
                    "failed to enable ip forwarding: cannot write " + std::string(kIpForward));
        return;
      }
      nat[3] = "-A";
      if (auto r = RunHost(nat); !r.Ok()) {
        log_.Errorf("Failed to enable NAT: failed to add NAT rule: %s, output: %s", r.err.Message(), TrimSpace(r.out));
        return;
      }
      a.nat_added = true;
    } else {
      logger::Infof("NAT rule already exists, skipping addition");
    }
    for (const char* side : {"-i", "-o"}) {
      std::vector<std::string> fwd_rule{"iptables", "-C", "FORWARD", side, bridge, "-j", "ACCEPT"};
      if (RunHost(fwd_rule, {.with_stderr = false}).Ok()) {
        logger::Infof("FORWARD rule already exists: %s, skipping addition", CommandLine(fwd_rule));
        continue;
      }
      fwd_rule[1] = "-A";
      if (auto r = RunHost(fwd_rule); !r.Ok()) {
        log_.Errorf("Failed to enable NAT: failed to add forward rule: %s, output: %s", r.err.Message(),
                    TrimSpace(r.out));
        return;
      }
    }
  }();

  std::string dest = ip + "/32";
  auto shown = RunHost({"ip", "route", "show", "exact", dest});
  if (shown.Ok() && shown.out.find(dest) != std::string::npos) {
    log_.Debugf("Host route already exists: %s", dest);
  } else {
    std::vector<std::string> add{"ip", "route", "add", dest, "dev", bridge};
    auto r = RunHost(add);
    if (r.Ok()) {
      a.route_added = true;
      log_.Infof("Added host route: %s -> %s", dest, bridge);
    } else if (r.out.find("File exists") == std::string::npos) {
      log_.Errorf("Failed to add host route: failed to add host route: %s\nCommand: %s\nOutput: %s", r.err.Message(),
                  CommandLine(add), r.out);
    }
  }

  if (iface.gateway.empty()) {
    log_.Errorf("cross subnet: gateway IP cannot be empty");
    return;
  }
  std::string gw = fmt::format("{}/{}", iface.gateway, iface.prefix);
  auto addrs = RunHost({"ip", "addr", "show", bridge});
  if (addrs.Ok() && addrs.out.find("inet " + gw + " ") != std::string::npos) {
    log_.Infof("Gateway IP %s already exists on %s", gw, bridge);
    return;
  }
  std::vector<std::string> add{"ip", "addr", "add", gw, "dev", bridge};
  if (auto r = RunHost(add); !r.Ok()) {
    log_.Errorf("failed to add gateway IP: %s\nCommand: %s\nOutput: %s", r.err.Message(), CommandLine(add), r.out);
    return;
  }
  log_.Infof("Successfully configured gateway %s on %s", gw, bridge);
}

// Open vSwitch keeps a port's flows when the port goes, and a later port
// may get its number: the flows of a port this system removes go first.
void RemovePortFlows(const std::string& bridge, const std::string& port, const rpcserver::CallLogger& log) {
  auto ofport = OfPort(port);
  if (!ofport.Ok()) return;
  if (auto r = RunHost({"ovs-ofctl", "del-flows", bridge, fmt::format("in_port={}", *ofport)}); !r.Ok())
    log.Errorf("failed to delete the flows of port %s: %s, output: %s", port, r.err.Message(), r.out);
}

// Only ports this system attached (marked with a container) whose kernel
// link is gone are stale: the container that owned them has ended. Any
// other port, an uplink, a patch or an internal port among them, is the
// node's own and stays, whatever the state of its link. Runs with the
// bridge locked, so a port another call is attaching is never seen half
// made.
void CleanupStalePorts(const std::string& bridge, const rpcserver::CallLogger& log) {
  try {
    log.Debugf("Starting veth cleanup for bridge %s", bridge);
    auto deadline = Clock::now() + kCleanupLimit;
    auto left = [&] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      return std::max(ms, std::chrono::milliseconds(1));
    };
    auto listed = RunHost({"ovs-vsctl", "list-ports", bridge}, {.limit = left()});
    if (!listed.Ok()) {
      log.Errorf("Failed to list ports: %s, output: %s", listed.err.Message(), listed.out);
      log.Infof("Veth cleanup completed with errors: failed to list OVS ports: %s", listed.err.Message());
      return;
    }
    std::vector<std::string> ports;
    for (size_t at = 0; at < listed.out.size();) {
      size_t nl = listed.out.find('\n', at);
      if (nl == std::string::npos) nl = listed.out.size();
      std::string p = TrimSpace(listed.out.substr(at, nl - at));
      if (!p.empty()) ports.push_back(p);
      at = nl + 1;
    }
    log.Debugf("Found %d ports to check: %s", static_cast<int>(ports.size()), fmt::format("{}", fmt::join(ports, " ")));
    auto ifaces = FindInterfaces({});
    auto links = ListLinks();
    if (!ifaces.Ok() || !links.Ok()) {
      log.Infof("Veth cleanup completed with errors: %s", (ifaces.Ok() ? links.Err() : ifaces.Err()).Message());
      return;
    }
    std::set<std::string> marked, present;
    for (const auto& i : *ifaces)
      if (i.external_ids.count(kContainerIdKey)) marked.insert(i.name);
    for (const auto& l : *links) present.insert(l.second);

    std::vector<std::string> removed, failures;
    for (const auto& port : ports) {
      log.Debugf("Checking port: %s", port);
      if (!marked.count(port)) {
        log.Debugf("Port %s is not a container port, skipping", port);
        continue;
      }
      if (present.count(port)) {
        log.Debugf("Port %s is valid, skipping", port);
        continue;
      }
      log.Debugf("Port %s is invalid, attempting deletion", port);
      RemovePortFlows(bridge, port, log);
      auto r = RunHost({"ovs-vsctl", "--if-exists", "del-port", bridge, port}, {.limit = left()});
      if (!r.Ok()) {
        log.Errorf("OVS del-port failed for %s: %s, output: %s", port, r.err.Message(), r.out);
        failures.push_back(fmt::format("Failed to delete port {}: ovs del-port failed: {} (output: {})", port,
                                       r.err.Message(), r.out));
        continue;
      }
      log.Debugf("Successfully deleted port: %s", port);
      removed.push_back(port);
    }
    log.Debugf("Port checking completed");
    if (!failures.empty()) {
      log.Infof("Veth cleanup completed with errors: encountered %d errors during cleanup",
                static_cast<int>(failures.size()));
    } else if (!removed.empty()) {
      log.Infof("Cleaned %d invalid ports: %s", static_cast<int>(removed.size()),
                fmt::format("{}", fmt::join(removed, " ")));
    } else {
      log.Debugf("No invalid ports found");
    }
  } catch (const std::exception& e) {
    log.Errorf("Panic during veth cleanup: %s", e.what());
  }
}

// A container may already hold the interface: a re-attach of a running
// container names its port (`host_interface`). That port goes whole, its
// flows, its place on the bridge and its kernel link, whose end in the
// container goes with it, so ovs-docker makes the interface anew and no
// link is left behind. The interface is this container's when its peer is
// the named port and that port, while on a bridge, carries the container's
// and interface's marks. An interface of any other origin fails the call
// untouched: ovs-docker refuses a port it marked ("Port already
// attached"); any other would leave its new link unnamed in the container.
// The named port of an earlier run of the container, whose link is gone
// with the old container, leaves the bridge.
Status CreateCall::DetachEarlier(const NewInterface& iface, const std::string& netns) {
  const std::string& old = iface.old_port;
  auto inside = ContainerLink(netns, iface.name);
  if (inside.Ok()) {
    auto peer = PeerIndex(inside.out);
    auto links = ListLinks();
    if (!peer.Ok() || !links.Ok())
      return (peer.Ok() ? links.Err() : peer.Err()).Wrap("failed to get container peer index");
    std::string host;
    for (const auto& [index, name] : *links)
      if (index == *peer) host = name;
    if (old.empty() || host != old) {
      auto marked = FindInterfaces({"name=" + host, std::string("external_ids:") + kContainerIdKey + "=" + container_,
                                    std::string("external_ids:") + kContainerIfaceKey + "=" + iface.name});
      if (!host.empty() && marked.Ok() && !marked->empty()) return Status::OK();  // ovs-docker refuses it
      return Status::Failf("interface {} already exists in container {}{}", iface.name, container_,
                           old.empty() ? "" : " and its peer is not " + old);
    }
  }
  if (old.empty()) return Status::OK();
  auto in_ovs = FindInterfaces({"name=" + old});
  if (!in_ovs.Ok()) return in_ovs.Err();
  bool ours = inside.Ok();  // the container's end names it as its peer
  if (!in_ovs->empty()) {
    if (auto owner = CheckPortOfContainer(old, container_, iface.name); !owner.Ok()) return owner;
    RemovePortFlows(iface.bridge, old, log_);
    RunHost({"ovs-vsctl", "del-port", old});
    log_.Debugf("预清理端口: %s", old);
    // Marked as this interface's, its link is nobody else's either.
    if (auto links = ListLinks(); links.Ok())
      for (const auto& l : *links) ours = ours || l.second == old;
  }
  if (ours) {
    if (auto r = RunHost({"ip", "link", "delete", old}); !r.Ok())
      return Status::Failf("failed to remove interface {}: {}, output: {}", old, r.err.Message(), TrimSpace(r.out));
    log_.Infof("Removed interface %s of container %s (%s) before attaching it again", old, container_, iface.name);
  }
  return Status::OK();
}

Status CreateCall::Attach(::node_network_whitelist::RealCreateContainerNetworkResponse* out) {
  out->set_overall_success(true);
  std::vector<std::string> failures;
  for (const auto& iface : ifaces_) {
    auto lock = LockBridge(iface.bridge);
    CleanupStalePorts(iface.bridge, log_);
    auto* res = out->add_results();
    res->set_interface_name(iface.name);
    res->set_mac_address(iface.mac);
    auto fail = [&](const std::string& text) {
      log_.Errorf("%s", text);
      res->set_success(false);
      res->set_error_message(text);
      out->set_overall_success(false);
      failures.push_back(iface.name + ": " + text);
    };

    // Whatever the interface had before goes first, and only when it is
    // this container's: otherwise the call fails here, before anything
    // changed, and a working interface stays as it was.
    auto netns = ContainerNetns(container_);
    if (!netns.Ok()) {
      fail("failed to get container network namespace: " + netns.Message());
      continue;
    }
    if (auto st = DetachEarlier(iface, *netns); !st.Ok()) {
      fail(st.Message());
      continue;
    }

    std::vector<std::string> attach{"ovs-docker",
                                    "add-port",
                                    iface.bridge,
                                    iface.name,
                                    container_,
                                    fmt::format("--ipaddress={}/{}", iface.ip, iface.prefix),
                                    "--gateway=" + iface.gateway,
                                    "--macaddress=" + iface.mac};
    if (auto r = RunHost(attach, {.limit = kContainerCommandLimit}); !r.Ok()) {
      fail(fmt::format("ovs-docker command failed: {}, output: {}", r.err.Message(), r.out));
      continue;
    }
    attached_.push_back({&iface});
    Attachment& a = attached_.back();

    if (!SameSubnet(iface.ip, iface.netmask, iface.bridge_ip, log_)) {
      log_.Infof("Detected cross-subnet container %s (IP: %s/%s), configuring NAT", container_, iface.ip,
                 iface.netmask);
      CrossSubnet(iface, a);
    }

    auto link = ContainerLink(*netns, iface.name);
    auto port = FindHostPort(container_, iface.name, link);
    if (port.Ok()) {
      a.port = *port;
      res->set_success(true);
      res->set_host_interface(*port);
    } else {
      fail("failed to get host interface: " + port.Message());
    }

    // The address as the kernel set it, read from the same link.
    if (std::string mac = link.Ok() ? LinkMac(link.out) : ""; !mac.empty()) {
      res->set_mac_address(mac);
    } else {
      log_.Infof("Failed to get MAC address for container %s interface %s: %s", container_, iface.name,
                 fmt::format("failed to get container interface MAC: {}, output: {}",
                             link.Ok() ? "no link/ether address" : link.err.Message(), link.out));
    }
  }
  if (failures.empty()) return Status::OK();
  return Status::Failf("one or more interfaces failed to create: {}", fmt::join(failures, "; "));
}

Status CreateCall::LevelFlows(const NewInterface& iface, Attachment& a) {
  const std::string& bridge = iface.bridge;
  const int port = a.ofport;
  auto allow = [&](const std::string& match) {
    return AddFlowText(bridge, PortFlow(1200, port, "0x0800", match, "normal"), "failed to add allow rule");
  };
  auto drop = [&](const std::string& match) {
    return AddFlowText(bridge, PortFlow(1000, port, "0x0800", match, "drop"), "failed to add drop rule");
  };
  auto raw = [&](const std::string& text) { return AddFlowText(bridge, text, "failed to add raw flow rule"); };

  switch (level_) {
    case 1: {
      if (auto st = drop("nw_dst=" + iface.bridge_ip); !st.Ok()) return st;
      for (const std::string* own : {&iface.gateway, &iface.ip}) {
        if (own->empty()) continue;
        if (auto st = raw(fmt::format("priority=1500,ip,in_port={},nw_dst={},actions=normal", port, *own)); !st.Ok())
          log_.Infof("Failed to add exception rule for %s: %s", *own, st.Message());
      }
      std::vector<std::string> others;
      for (const auto& n : iface.neighbours)
        if (n != iface.ip && n != iface.gateway) others.push_back(n);
      if (others.empty()) {
        log_.Infof("Level 1: 接口 %s (网桥 %s) 下暂无其他容器", iface.name, bridge);
        break;
      }
      log_.Infof("Level 1: 接口 %s (网桥 %s) 添加 %d 个同网桥容器IP的禁止规则", iface.name, bridge,
                 static_cast<int>(others.size()));
      for (const auto& n : others) {
        if (auto st = raw(fmt::format("priority=1000,ip,in_port={},nw_dst={},actions=drop", port, n)); !st.Ok())
          log_.Errorf("Failed to add drop rule for same-bridge container IP %s: %s", n, st.Message());
        else
          log_.Debugf("Added drop rule for same-bridge container IP: %s", n);
      }
      log_.Infof("Level 1 规则应用完成 (接口 %s): 已禁止平台IP(%s)和同网桥%d个容器IP", iface.name, iface.bridge_ip,
                 static_cast<int>(others.size()));
      break;
    }
    case 2:
    case 3:
      if (auto st = allow("nw_dst=" + iface.bridge_ip); !st.Ok()) return st;
      if (auto st = drop(""); !st.Ok()) return st;
      break;
    case 4: {
      if (auto st = drop(""); !st.Ok()) return Status::Fail("failed to add outbound drop rule: " + st.Message());
      if (iface.ip.empty()) {
        log_.Infof("Level 4 规则应用(部分): 端口%d 已禁止所有出向流量（容器IP为空，跳过UDP入向规则）", port);
        break;
      }
      std::string udp = Level4UdpDrop(iface.ip);
      if (auto st = raw(udp); !st.Ok()) return Status::Fail("failed to add UDP inbound drop rule: " + st.Message());
      a.udp_drop = udp;
      log_.Infof("Level 4 规则应用完成: 端口%d 已禁止所有出向流量 + UDP入向流量(IP:%s)", port, iface.ip);
      break;
    }
    case 5:
      break;
    default:
      return Status::Fail("invalid template level");
  }
  return Status::OK();
}

Status CreateCall::ApplyFlows() {
  for (auto& a : attached_) {
    const NewInterface& iface = *a.iface;
    auto lock = LockBridge(iface.bridge);
    log_.Infof("Processing OVS rules for container %s, interface %s (host: %s, bridge: %s)", container_, iface.name,
               a.port, iface.bridge);
    auto ofport = OfPort(a.port);
    if (!ofport.Ok()) return ofport.Err();
    a.ofport = *ofport;
    // Whatever an earlier port of this number left behind goes first.
    if (auto r = RunHost({"ovs-ofctl", "del-flows", iface.bridge, fmt::format("in_port={}", *ofport)}); !r.Ok())
      return Status::Failf("failed to clear old rules: {}, output: {}", r.err.Message(), TrimSpace(r.out));
    if (auto st = LevelFlows(iface, a); !st.Ok()) return st;
  }
  return Status::OK();
}

void CreateCall::Undo() {
  for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) {
    const NewInterface& iface = *it->iface;
    auto lock = LockBridge(iface.bridge);
    if (it->ofport > 0)
      if (auto r = RunHost({"ovs-ofctl", "del-flows", iface.bridge, fmt::format("in_port={}", it->ofport)}); !r.Ok())
        log_.Errorf("undo: failed to delete the flows of port %d: %s", it->ofport, r.err.Message());
    if (!it->udp_drop.empty())
      if (auto r = RunHost({"ovs-ofctl", "--strict", "del-flows", iface.bridge, StrictOfText(it->udp_drop)}); !r.Ok())
        log_.Errorf("undo: failed to delete flow %s: %s", it->udp_drop, r.err.Message());
    if (auto r = RunHost({"ovs-docker", "del-port", iface.bridge, iface.name, container_},
                         {.limit = kContainerCommandLimit});
        !r.Ok())
      log_.Errorf("undo: failed to detach interface %s: %s, output: %s", iface.name, r.err.Message(), r.out);
    if (it->nat_added)
      if (auto r = RunHost(
              {"iptables", "-t", "nat", "-D", "POSTROUTING", "-s", iface.ip, "!", "-d", iface.ip, "-j", "MASQUERADE"});
          !r.Ok())
        log_.Errorf("undo: failed to delete the NAT rule of %s: %s", iface.ip, r.err.Message());
    if (it->route_added)
      if (auto r = RunHost({"ip", "route", "del", iface.ip + "/32", "dev", iface.bridge}); !r.Ok())
        log_.Errorf("undo: failed to delete the route of %s: %s", iface.ip, r.err.Message());
  }
  attached_.clear();
}

}  // namespace

grpc::Status RealCreateContainerNetworkLogic::RealCreateContainerNetwork(
    const ::node_network_whitelist::RealCreateContainerNetworkRequest& in,
    ::node_network_whitelist::RealCreateContainerNetworkResponse* out) {
  auto fail = [](const Status& st) { return proto::rpcstatus::FromStatus(st); };
  if (in.interfaces().empty()) {
    logger_.Infof("RealCreateContainerNetwork: no interfaces specified, skip network creation");
    logger_.Infof("applyOVSRules: no interfaces specified, skip OVS rules");
    out->set_overall_success(true);
    return grpc::Status::OK;
  }
  bool any_bridge = false;
  for (const auto& i : in.interfaces()) any_bridge = any_bridge || !i.platform_bridge().empty();
  if (!any_bridge) return fail(Status::Fail("platformBridge must be specified for at least one interface"));
  // Every value is checked before the first command, so a bad request
  // changes nothing on the node.
  if (in.template_level() < 1 || in.template_level() > 5)
    return fail(Status::Fail("failed to apply OVS rules: invalid template level"));
  CreateCall call(logger_, in.container_name(), in.template_level());
  if (auto st = call.Check(in); !st.Ok()) return fail(st);

  // A call that fails leaves nothing of its own behind: the server sees
  // only the failure and would otherwise never learn which ports exist.
  if (auto st = call.Attach(out); !st.Ok()) {
    call.Undo();
    return fail(st);
  }
  if (auto st = call.ApplyFlows(); !st.Ok()) {
    logger_.Errorf("failed to apply OVS rules: %s", st.Message());
    call.Undo();
    return fail(st.Wrap("failed to apply OVS rules"));
  }
  return grpc::Status::OK;
}

grpc::Status RealDeleteContainerNetworkLogic::RealDeleteContainerNetwork(
    const ::node_network_whitelist::RealDeleteContainerNetworkRequest& in,
    ::node_network_whitelist::RealDeleteContainerNetworkResponse* out) {
  out->set_overall_success(true);
  Status container_ok = CheckContainerRef("container name", in.container_name());
  for (const auto& i : in.interfaces()) {
    auto* res = out->add_results();
    res->set_interface_name(i.interface_name());
    auto fail = [&](const std::string& text) {
      res->set_success(false);
      res->set_error_message(text);
      out->set_overall_success(false);
    };
    if (i.bridge_ip().empty()) {
      logger_.Errorf("BridgeIp is empty for interface %s", i.interface_name());
      fail("BridgeIp不能为空");
      continue;
    }
    Status invalid = container_ok;
    if (invalid.Ok()) invalid = CheckLinkName("interface", i.interface_name());
    if (invalid.Ok()) invalid = CheckLinkName("bridge", i.platform_bridge());
    if (invalid.Ok()) invalid = CheckLinkName("host interface", i.host_interface());
    auto bridge_ip = CanonicalIPv4(i.bridge_ip());
    if (invalid.Ok() && !bridge_ip.Ok()) invalid = bridge_ip.Err();
    auto ip = CanonicalIPv4(i.container_ip());
    if (invalid.Ok() && !i.container_ip().empty() && !ip.Ok()) invalid = ip.Err();
    if (invalid.Ok()) invalid = CheckBridge(i.platform_bridge());
    if (!invalid.Ok()) {
      logger_.Errorf("invalid interface %s: %s", i.interface_name(), invalid.Message());
      fail(invalid.Message());
      continue;
    }
    const std::string& bridge = i.platform_bridge();
    auto lock = LockBridge(bridge);

    // A port that exists must be this container's own port of this
    // interface: its flows are removed and it is detached below.
    if (auto found = FindInterfaces({"name=" + i.host_interface()}); found.Ok() && !found->empty()) {
      auto own = CheckPortOfContainer(i.host_interface(), in.container_name(), i.interface_name());
      auto on = RunHost({"ovs-vsctl", "port-to-br", i.host_interface()});
      if (own.Ok() && TrimSpace(on.out) != bridge)
        own = Status::Failf("interface {} is not on bridge {}", i.host_interface(), bridge);
      if (!own.Ok()) {
        logger_.Errorf("%s", own.Message());
        fail(own.Message());
        continue;
      }
    }

    if (!i.container_ip().empty() && !SameSubnet(*ip, i.netmask(), *bridge_ip, logger_)) {
      if (auto r = RunHost({"iptables", "-t", "nat", "-D", "POSTROUTING", "-s", *ip + "/32", "!", "-d", *ip + "/32",
                            "-j", "MASQUERADE"});
          !r.Ok())
        logger_.Errorf("Failed to cleanup NAT rules for %s: failed to delete NAT rule: %s", *ip, r.err.Message());
      if (auto r = RunHost({"ip", "route", "del", *ip + "/32", "dev", bridge}); !r.Ok())
        logger_.Errorf("Failed to cleanup route for %s: failed to delete route: %s", *ip, r.err.Message());
    }

    auto ofport = OfPort(i.host_interface(), false);
    if (!ofport.Ok()) {
      fail("get OF port failed: " + ofport.Message());
      continue;
    }
    std::vector<std::string> errors;
    if (auto r = RunHost({"ovs-ofctl", "del-flows", bridge, fmt::format("in_port={}", *ofport)}); !r.Ok()) {
      logger_.Errorf("failed to delete outbound rules: %s, output: %s", r.err.Message(), r.out);
      errors.push_back(fmt::format("failed to delete outbound rules: {}", r.err.Message()));
    } else {
      logger_.Infof("Successfully deleted outbound rules for port %d", *ofport);
    }
    if (!i.container_ip().empty()) {
      // Exactly the level-4 drop flow towards the address; other flows
      // towards it belong to whitelist rules.
      if (auto r = RunHost({"ovs-ofctl", "--strict", "del-flows", bridge, StrictOfText(Level4UdpDrop(*ip))}); !r.Ok())
        logger_.Debugf("Failed to delete UDP inbound rules for %s (may not exist): %s", *ip, r.err.Message());
      else
        logger_.Infof("Successfully deleted UDP inbound rules for IP %s", *ip);
    }
    if (!errors.empty()) {
      fail(fmt::format("clear OVS rules failed: OVS rules cleanup errors: {}", fmt::join(errors, "; ")));
      continue;
    }
    if (auto r = RunHost({"ovs-docker", "del-port", bridge, i.interface_name(), in.container_name()},
                         {.limit = kContainerCommandLimit});
        !r.Ok()) {
      fail(fmt::format("del-port failed: {}, output: {}", r.err.Message(), r.out));
      continue;
    }
    res->set_success(true);
  }
  return grpc::Status::OK;
}

}  // namespace agent::logic::node_network_whitelist
