/*
 * Works the shared Open vSwitch through command-line tools run in its namespace. Ovs reads the
 * namespace and the daemons' directories from the service's settings, and its Run puts them in
 * front of each command; OvsBridge and PlugNetns build their links on that, step by step, and stop
 * at the first failure. NetnsAgent starts an agent in the same namespace and a relay that leads to
 * it. An OvsBridge keeps a reference to its Ovs, which therefore has to outlive it.
 */
#include "tests/support/ovs.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "pkg/utils/command.h"
#include "pkg/utils/utils.h"
#include "tests/support/agent_config.h"
#include "tests/support/services.h"

namespace testsupport {

using namespace std::chrono_literals;

Ovs::Ovs() {
  auto env = ServiceEnv("ovs");
  // Without the service the namespace name stays empty, which is what ok() tests.
  if (!env) return;
  netns_ = (*env)["OVS_NETNS"];
  for (const char* key : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR"})
    env_.push_back(std::string(key) + "=" + (*env)[key]);
}

RunResult Ovs::Run(const std::vector<std::string>& argv, std::chrono::seconds limit) const {
  // The variables travel as arguments of the env program, giving for example "env OVS_RUNDIR=...
  // ovs-vsctl list-ports br".
  std::vector<std::string> full{"env"};
  full.insert(full.end(), env_.begin(), env_.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return RunIn(netns_, full, limit);
}

std::string Ovs::Vsctl(const std::vector<std::string>& args, bool* ok) const {
  std::vector<std::string> argv{"ovs-vsctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Run(argv);
  if (ok) *ok = r.ok;
  // Output and error come back together, so after a failure this text may be the error message; a
  // caller that must tell them apart passes `ok`.
  return utils::TrimSpace(r.out);
}

std::vector<std::string> Ovs::Flows(const std::string& bridge) const {
  auto r = Run({"ovs-ofctl", "dump-flows", "--no-stats", bridge, "table=0"});
  std::vector<std::string> flows;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    line = utils::TrimSpace(line);
    // The default flow is matched as a whole line, so a NORMAL flow with another priority or a
    // match of its own is kept.
    if (line.empty() || line.starts_with("NXST_FLOW") || line == "priority=0 actions=NORMAL") continue;
    flows.push_back(line);
  }
  // Sorted, so that tests can compare lists without depending on the order of the dump.
  std::sort(flows.begin(), flows.end());
  return flows;
}

OvsBridge::OvsBridge(const Ovs& ovs, const std::string& prefix, const std::string& cidr)
    : ovs_(ovs), name_(UniqueName(prefix, 10)) {
  // The part after "--" belongs to the same ovs-vsctl transaction, so the bridge never exists with
  // the default datapath type.
  ok_ = ovs.Run({"ovs-vsctl", "add-br", name_, "--", "set", "bridge", name_, "datapath_type=netdev"}).ok &&
        (cidr.empty() || ovs.Run({"ip", "addr", "add", cidr, "dev", name_}).ok) &&
        ovs.Run({"ip", "link", "set", name_, "up"}).ok;
}

OvsBridge::~OvsBridge() {
  // Ports that tests plugged in are veth ends; deleting the bridge leaves
  // the links, so they go too.
  std::istringstream ports(ovs_.Vsctl({"list-ports", name_}));
  // The ports were listed first because a deleted bridge can no longer be asked. With --if-exists
  // a bridge that was never made is no error.
  ovs_.Run({"ovs-vsctl", "--if-exists", "del-br", name_});
  for (std::string p; std::getline(ports, p);)
    if (!p.empty()) ovs_.Run({"ip", "link", "del", p});
}

bool PlugNetns(const Ovs& ovs, const std::string& bridge, const std::string& port, const std::string& netns,
               const std::string& inside, const std::string& cidr, const std::string& gateway) {
  // Both ends start in the switch's namespace. The inner one is moved before it gets its address,
  // because a link loses its addresses when it changes namespace.
  bool ok = ovs.Run({"ip", "link", "add", port, "type", "veth", "peer", "name", inside}).ok &&
            ovs.Run({"ip", "link", "set", inside, "netns", netns}).ok &&
            ovs.Run({"ip", "link", "set", port, "up"}).ok && ovs.Run({"ovs-vsctl", "add-port", bridge, port}).ok &&
            RunIn(netns, {"ip", "addr", "add", cidr, "dev", inside}).ok &&
            RunIn(netns, {"ip", "link", "set", inside, "up"}).ok;
  // The route comes after the address and the link being up, since the kernel refuses a gateway it
  // cannot reach.
  if (ok && !gateway.empty()) ok = RunIn(netns, {"ip", "route", "add", "default", "via", gateway}).ok;
  return ok && SoftwareChecksums({"ip", "netns", "exec", netns}, inside);
}

bool SoftwareChecksums(const std::vector<std::string>& enter, const std::string& link) {
  std::vector<std::string> argv = enter;
  argv.insert(argv.end(), {"ethtool", "-K", link, "tx", "off"});
  auto r = utils::RunCommand(argv, {.timeout = 30s, .merge_stderr = true});
  return r.Ok() && r->Success();
}

NetnsAgent::NetnsAgent(const Ovs& ovs, const TestCerts& certs, std::vector<std::string> env, const std::string& extra,
                       const std::string& relay_ip, int relay_port, bool host_mounts)
    : certs_(certs) {
  // The port is chosen first because both the relay's target and the agent's configuration need
  // it.
  port_ = FreePortIn(ovs.netns());
  relay_ = std::make_unique<NetnsRelay>(ovs.netns(), "127.0.0.1", port_, relay_ip, relay_port);
  env.insert(env.end(), ovs.Env().begin(), ovs.Env().end());
  // "ip netns exec" gives the program a mount namespace of its own as well.
  std::vector<std::string> enter{"ip", "netns", "exec", ovs.netns()};
  if (host_mounts) enter = {"nsenter", "--net=/run/netns/" + ovs.netns(), "--"};
  process_ = std::make_unique<AgentProcess>(BinaryDir() + "/cmd/agent/agent", dir_.path().string(),
                                            dir_.Write("agent.yaml", AgentConfigYaml(certs, port_, extra)), env, enter);
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (ListeningIn(ovs.netns(), "127.0.0.1", port_)) {
      // A listening agent is not enough: tests connect through the relay, so that must have its
      // socket too.
      up_ = relay_->ok();
      break;
    }
    // A zero wait only asks whether the agent has ended; if so, there is no point in using up the
    // 15 seconds.
    if (process_->Wait(0ms)) break;
  }
}

std::shared_ptr<grpc::Channel> NetnsAgent::Channel() const {
  return TlsChannel(relay_->port(), certs_.ca, certs_.client_crt, certs_.client_key);
}

std::string NetnsAgent::Log() const { return process_->Out() + process_->Err(); }

}  // namespace testsupport
