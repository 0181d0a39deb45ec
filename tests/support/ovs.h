// The Open vSwitch test service (tests/services/ovs.sh) and agents that run
// inside its namespace. Tests share the one switch: each makes bridges and
// links with names of its own (UniqueName) and removes them again.
//
//   testsupport::Ovs ovs;                        // the running service
//   testsupport::OvsBridge br(ovs, "pxa", "10.20.0.1/24");
//   testsupport::NetnsAgent agent(ovs, certs, {"DOCKER_HOST=..."});
//   auto stub = node_network_whitelist::NodeNetworkWhitelist::NewStub(agent.Channel());
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/grpc_client.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class Ovs {
 public:
  // Reads the service's settings; ok() is false when it is not running.
  Ovs();
  bool ok() const { return !netns_.empty(); }
  const std::string& netns() const { return netns_; }
  // The variables that lead ovs-vsctl, ovs-ofctl and ovs-docker to the
  // service's daemons ("OVS_RUNDIR=...", ...).
  const std::vector<std::string>& Env() const { return env_; }

  // Runs argv inside the namespace with those variables.
  RunResult Run(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // ovs-vsctl / ovs-ofctl with the arguments; the output, trimmed.
  std::string Vsctl(const std::vector<std::string>& args, bool* ok = nullptr) const;
  // The flows of table 0 of a bridge as "ovs-ofctl dump-flows --no-stats"
  // prints them, one per entry, sorted, without the bridge's own default
  // flow.
  std::vector<std::string> Flows(const std::string& bridge) const;

 private:
  std::string netns_;
  std::vector<std::string> env_;
};

// A bridge of the userspace datapath with the address `cidr` (may be
// empty), up; deleted with its ports when the object goes.
class OvsBridge {
 public:
  OvsBridge(const Ovs& ovs, const std::string& prefix, const std::string& cidr);
  ~OvsBridge();
  OvsBridge(const OvsBridge&) = delete;
  OvsBridge& operator=(const OvsBridge&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  const Ovs& ovs_;
  std::string name_;
  bool ok_ = false;
};

// Connects a namespace of the test to a bridge: a veth pair whose switch
// end `port` becomes a port of the bridge and whose other end, named
// `inside`, carries `cidr` (and a default route via `gateway` when given)
// in `netns`. False when a step failed.
bool PlugNetns(const Ovs& ovs, const std::string& bridge, const std::string& port, const std::string& netns,
               const std::string& inside, const std::string& cidr, const std::string& gateway = "");

// The userspace datapath passes packets on as it reads them, so a veth end
// that leaves TCP and UDP checksums to the device sends packets that arrive
// with broken checksums. Ends that send through the switch compute them in
// software instead: `enter` names the end's namespace as a command prefix
// ("ip netns exec <name>" or "nsenter -t <pid> -n").
bool SoftwareChecksums(const std::vector<std::string>& enter, const std::string& link);

// An agent program started inside the switch's namespace, so that it sees
// and changes that namespace's links, bridges, routes and tables, and
// never the host's. Tests reach it over loopback through a relay.
class NetnsAgent {
 public:
  // `env` adds variables (DOCKER_HOST, ...) to the service's; `extra` adds
  // YAML lines to the agent's configuration (see AgentConfigYaml). Clients reach
  // the agent at relay_ip:relay_port (a free port when 0), so a server
  // under test can dial a node's address such as 127.0.0.2:12380.
  // With `host_mounts` the agent enters only the namespace's network and
  // keeps the test's mounts, so that what it mounts (volumes) is seen by
  // the Docker engine and the test; /sys then shows the host's links.
  NetnsAgent(const Ovs& ovs, const TestCerts& certs, std::vector<std::string> env = {}, const std::string& extra = "",
             const std::string& relay_ip = "127.0.0.1", int relay_port = 0, bool host_mounts = false);
  bool up() const { return up_; }
  int relay_port() const { return relay_->port(); }
  // A mutual-TLS channel to the relay on 127.0.0.1 (the default relay_ip).
  std::shared_ptr<grpc::Channel> Channel() const;
  // The agent's standard output and error.
  std::string Log() const;
  // The agent's directory; the security module's stand-in keeps its state
  // and call log ("calls.log") here.
  const TempDir& dir() const { return dir_; }
  // The root below which the agent keeps its host paths.
  std::string HostRoot() const { return dir_ / "host"; }

 private:
  TestCerts certs_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<NetnsRelay> relay_;
  std::unique_ptr<AgentProcess> process_;
  bool up_ = false;
};

}  // namespace testsupport
