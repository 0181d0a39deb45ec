// The host's network inventory for the server's node network view: the
// physical cards and the Open vSwitch bridges with their addresses. The
// call always answers; whatever cannot be read is logged and left empty.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/agent/logic/network/inventory.h"
#include "internal/agent/logic/network/logic.h"
#include "internal/agent/logic/node_network_whitelist/check.h"
#include "internal/agent/logic/node_network_whitelist/host.h"
#include "pkg/utils/utils.h"

namespace agent::logic::network {

namespace fs = std::filesystem;
using node_network_whitelist::RunHost;
using utils::TrimSpace;

namespace {

// Only a failed open returns false, with the path and reason in `err`. A file that opens but holds
// nothing returns true with `out` empty.
bool ReadWhole(const fs::path& path, std::string& out, std::string& err) {
  std::ifstream f(path);
  if (!f) {
    err = "open " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// A final newline adds no empty line and empty text gives no lines, but blank lines in between are
// kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs of spaces and tabs count as one separator, so no field is empty and positions do not depend
// on the padding.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

std::string InterfaceMac(const std::string& sys_class_net, const std::string& name, const rpcserver::CallLogger& log) {
  std::string mac, err;
  if (!ReadWhole(fs::path(sys_class_net) / name / "address", mac, err)) {
    log.Errorf("获取接口 %s MAC失败: %s", name, err);
    return "";
  }
  // The sysfs value ends with a newline, which must not reach the reply.
  return TrimSpace(mac);
}

std::vector<Nic> PhysicalNics(const std::string& sys_class_net, const rpcserver::CallLogger& log) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error-code forms keep a missing directory from throwing. An error midway also ends the
  // loop, and the names gathered so far are then dropped for an empty list.
  for (fs::directory_iterator it(sys_class_net, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    log.Errorf("获取物理网卡列表失败: %s", ec.message());
    return {};
  }
  // Directory order is unspecified; sorting gives the same order on each call.
  std::sort(names.begin(), names.end());
  std::vector<Nic> nics;
  for (const auto& name : names) {
    if (name == "lo" || name.starts_with("veth") || name.starts_with("docker")) continue;
    fs::path dir = fs::path(sys_class_net) / name;
    // A failed existence check counts as "not there", so such an entry is left out instead of
    // ending the listing.
    if (!fs::exists(dir / "device", ec) && !fs::exists(dir / "bonding", ec)) continue;
    Nic nic{name, InterfaceMac(sys_class_net, name, log), "DOWN"};
    std::string state, err;
    if (ReadWhole(dir / "operstate", state, err)) {
      // Only "up" changes the initial "DOWN"; a state such as "unknown" or "dormant" stays "DOWN".
      if (TrimSpace(state) == "up") nic.status = "UP";
    } else {
      log.Errorf("获取接口 %s 状态失败: %s", name, err);
    }
    log.Infof("物理网卡: %s, MAC: %s, 状态: %s", nic.name, nic.mac, nic.status);
    nics.push_back(nic);
  }
  return nics;
}

Inet ParseInet(const std::string& output, const rpcserver::CallLogger& log) {
  for (const auto& line : Lines(output)) {
    if (line.find("inet") == std::string::npos) continue;
    for (const auto& field : Fields(line)) {
      auto slash = field.find('/');
      if (slash == std::string::npos || field.find('/', slash + 1) != std::string::npos) continue;
      Inet inet{field.substr(0, slash), ""};
      std::string bits = field.substr(slash + 1);
      // At most two characters, all digits, may reach stoi, so it can neither throw nor overflow.
      // "40" passes here and is turned down by the bound of 32, leaving the netmask empty.
      bool digits = !bits.empty() && bits.size() <= 2;
      for (char c : bits) digits = digits && std::isdigit(static_cast<unsigned char>(c));
      if (digits && std::stoi(bits) <= 32)
        inet.netmask = node_network_whitelist::PrefixToMask(std::stoi(bits));
      else
        log.Errorf("无效的CIDR值: %s", bits);
      return inet;
    }
    // The first line with "inet" decides; later lines are not tried when it has no such field.
    return {};
  }
  return {};
}

std::string ParseGateway(const std::string& output) {
  for (const auto& line : Lines(output)) {
    if (!line.starts_with("default via")) continue;
    auto fields = Fields(line);
    if (fields.size() >= 3) return fields[2];
  }
  return "";
}

grpc::Status GetNetworkInfoLogic::GetNetworkInfo(const ::network::Empty&, ::network::NetworkInfoResponse* out) {
  for (const auto& nic : PhysicalNics(kSysClassNet, logger_)) {
    auto* p = out->add_physical_nics();
    p->set_name(nic.name);
    p->set_mac(nic.mac);
    p->set_status(nic.status);
  }

  // Standard error is kept out because each line of output is taken as a bridge name.
  auto bridges = RunHost({"ovs-vsctl", "list-br"}, {.with_stderr = false});
  if (!bridges.Ok()) {
    logger_.Errorf("获取OVS网桥失败: %s", bridges.err.Message());
    // The cards are already in the reply, so a node where the bridges cannot be listed still
    // reports those.
    return grpc::Status::OK;
  }
  for (const auto& raw : Lines(TrimSpace(bridges.out))) {
    std::string bridge = TrimSpace(raw);
    // Names come from Open vSwitch itself, yet each still becomes one
    // argument of a command, so it is held to the same rule as requests.
    if (bridge.empty() || !node_network_whitelist::CheckLinkName("bridge", bridge).Ok()) continue;
    auto* b = out->add_ovs_bridges();
    b->set_name(bridge);

    // A bridge with an uplink "ovs-ethN" takes its addresses from the
    // host-side twin "host-ethN" of that uplink.
    std::string source = bridge;
    // If the ports cannot be listed, `source` stays the bridge and its own addresses are reported.
    auto ports = RunHost({"ovs-vsctl", "list-ports", bridge}, {.with_stderr = false});
    if (!ports.Ok()) {
      logger_.Errorf("获取网桥 %s 端口失败: %s", bridge, ports.err.Message());
    } else {
      for (const auto& line : Lines(ports.out)) {
        std::string port = TrimSpace(line);
        if (!port.starts_with("ovs-eth")) continue;
        // Dropping the four characters "ovs-" turns "ovs-eth0" into "eth0", and the twin becomes
        // "host-eth0".
        std::string twin = "host-" + port.substr(4);
        std::error_code ec;
        // The name is checked first because it becomes both a path component and a command
        // argument.
        if (node_network_whitelist::CheckLinkName("interface", twin).Ok() &&
            fs::exists(fs::path(kSysClassNet) / twin, ec)) {
          source = twin;
          logger_.Infof("OVS网桥 %s 对应主机侧接口: %s", bridge, twin);
        }
        // Only the first "ovs-eth" port is considered, even when its twin does not exist.
        break;
      }
    }

    auto addr = RunHost({"ip", "-o", "-4", "addr", "show", source}, {.with_stderr = false});
    if (addr.Ok()) {
      Inet inet = ParseInet(addr.out, logger_);
      b->set_ip(inet.ip);
      b->set_netmask(inet.netmask);
    } else {
      logger_.Errorf("获取接口 %s IP失败: %s", source, addr.err.Message());
    }
    auto routes = RunHost({"ip", "route", "show", "dev", source}, {.with_stderr = false});
    if (routes.Ok())
      b->set_gateway(ParseGateway(routes.out));
    else
      logger_.Errorf("获取接口 %s 网关失败: %s", source, routes.err.Message());

    // The MAC and the status are read from the bridge itself, even when the addresses came from
    // the twin.
    b->set_mac(InterfaceMac(kSysClassNet, bridge, logger_));
    auto state = RunHost({"ovs-vsctl", "get", "Interface", bridge, "link_state"}, {.with_stderr = false});
    std::string s = TrimSpace(state.out);
    // A failed query gives "DOWN" as well, whatever it printed.
    b->set_status(state.Ok() && (s == "up" || s == "connected") ? "UP" : "DOWN");
  }
  return grpc::Status::OK;
}

}  // namespace agent::logic::network
