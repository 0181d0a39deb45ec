// The host's network inventory: physical network cards read from sysfs and
// the addresses of an interface read from iproute2's output. Kept apart
// from the commands so that each rule can be shown on a made-up tree or
// text.
#pragma once

#include <string>
#include <vector>

#include "pkg/rpcserver/log.h"

namespace agent::logic::network {

inline constexpr const char* kSysClassNet = "/sys/class/net";

struct Nic {
  std::string name, mac, status;  // status "UP" or "DOWN"
};

// The physical cards below `sys_class_net`, in name order: entries with a
// "device" or "bonding" entry, leaving out "lo" and the "veth" and
// "docker" links. Read failures are logged and leave a value empty (the
// status "DOWN").
std::vector<Nic> PhysicalNics(const std::string& sys_class_net, const rpcserver::CallLogger& log);

// The MAC address of an interface from <sys_class_net>/<name>/address;
// empty, logged, when it cannot be read.
std::string InterfaceMac(const std::string& sys_class_net, const std::string& name, const rpcserver::CallLogger& log);

// Address and dotted netmask from the output of "ip -o -4 addr show": the
// first "a.b.c.d/n" field of the first line with "inet".
struct Inet {
  std::string ip, netmask;
};
Inet ParseInet(const std::string& ip_addr_output, const rpcserver::CallLogger& log);

// The gateway from the output of "ip route show dev": the third field of
// the first line beginning with "default via".
std::string ParseGateway(const std::string& ip_route_output);

}  // namespace agent::logic::network
