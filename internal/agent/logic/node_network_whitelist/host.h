// How network control touches the host: every command (ovs-vsctl,
// ovs-ofctl, ovs-docker, ip, iptables, docker) runs through the one command
// runner as an argument vector with a time limit, and the work on one
// bridge is serialised inside the agent.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errcode/status.h"

namespace agent::logic::node_network_whitelist {

// Limits of single host commands. ovs-docker runs a dozen commands of its
// own and docker reaches into the container, so they get longer.
inline constexpr std::chrono::seconds kCommandLimit{30};
inline constexpr std::chrono::seconds kContainerCommandLimit{120};

// A command's output and its failure: it could not start, ended with a
// non-zero status or ran out of time. The output is kept on failure, and so
// is the exit status of a command that ran to its end (-1 otherwise).
struct HostOutput {
  std::string out;
  errcode::Status err;
  int exit_code = -1;
  bool Ok() const { return err.Ok(); }
};

struct HostOptions {
  std::chrono::milliseconds limit = kCommandLimit;
  bool with_stderr = true;  // standard error into the output, in order
};

// An ovs-ofctl whose connection the busy switch refused changed nothing and
// is tried again, up to four times within a second.
HostOutput RunHost(const std::vector<std::string>& argv, const HostOptions& opts = {});

// The command as one line, for messages.
std::string CommandLine(const std::vector<std::string>& argv);

// Holds the lock of one bridge: flow changes, port attach and clean-up on
// a bridge run one at a time, so flow counts taken around a change are the
// change's own and a clean-up never sees another call's half-made port.
// Locks of different bridges are independent; take them one at a time.
std::unique_lock<std::mutex> LockBridge(const std::string& bridge);

// The bridge's name is a valid link name and Open vSwitch has the bridge.
errcode::Status CheckBridge(const std::string& bridge);

// The OpenFlow port number of an interface ("ovs-vsctl get Interface <port>
// ofport"). Failure texts name the step: "failed to get OF port: ..." or
// "invalid OF port number: ...".
errcode::Expected<int> OfPort(const std::string& port, bool name_port_in_failure = true);

// Rows of an Open vSwitch table as ovs-vsctl prints them in JSON, one
// array of the named columns per row: "list" without conditions, "find"
// with them ("name=p1", "external_ids:container_id=c1").
errcode::Expected<std::vector<nlohmann::json>> OvsRows(const std::string& table, const std::string& columns,
                                                       const std::vector<std::string>& conditions = {});
// A column value of such a row: a text or a record id as text ("" for an
// empty set), the texts of a map, and every record id a value names (in a
// set, a map or alone).
std::string OvsText(const nlohmann::json& value);
std::map<std::string, std::string> OvsMap(const nlohmann::json& value);
std::vector<std::string> OvsUuids(const nlohmann::json& value);

// One interface of the Open vSwitch database with its external ids.
struct OvsInterface {
  std::string name;
  std::map<std::string, std::string> external_ids;
};

// The interfaces that match every condition ("name=p1",
// "external_ids:container_id=c1"); all of them without conditions.
errcode::Expected<std::vector<OvsInterface>> FindInterfaces(const std::vector<std::string>& conditions);

// The external ids that ovs-docker gives the host end of each container
// port: the container as it was named to ovs-docker, and the interface's
// name inside the container.
inline constexpr const char* kContainerIdKey = "container_id";
inline constexpr const char* kContainerIfaceKey = "container_iface";

// The port exists and is one that this system attached for `container`
// (and, when `iface` is given, for that interface of it). Requests name
// ports, and a port of another container, or an uplink, must never be
// changed for this one.
errcode::Status CheckPortOfContainer(const std::string& port, const std::string& container,
                                     const std::string& iface = "");

// Links of this network namespace by index, from "ip -o link show":
// index -> name (without the "@peer" part).
errcode::Expected<std::vector<std::pair<int, std::string>>> ListLinks();

// The flows of table 0 of a bridge: how many there are. Taken around a
// change while the bridge is locked, the difference is what the change did.
errcode::Expected<long> CountFlows(const std::string& bridge);

}  // namespace agent::logic::node_network_whitelist
