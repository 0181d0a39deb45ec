// A whole installation on this machine, for tests that go through the
// system as its users do: the server program with the catalogue registry
// (the harbor test service) and a signing key of the test's own, and agent
// programs on addresses of 127/8 that live in the network namespace of the
// Open vSwitch test service and drive the test Docker engine. The nodes
// share that switch and one bridge of it, so a container may run on any of
// them with an interface on the bridge.
//
//   testsupport::Fleet fleet;                       // two nodes
//   ASSERT_TRUE(fleet.ok()) << fleet.why();
//   std::string admin = fleet.Login("admin");
//   auto r = fleet.server().CallWith(admin, "POST", "/api/v1/nodes",
//                                    {{"name", "n0"}, {"ip", fleet.ip(0)}});
//
// The test services it needs: mariadb, dockerd, harbor and ovs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/image_archive.h"
#include "tests/support/node_env.h"
#include "tests/support/ovs.h"

namespace testsupport {

class Fleet {
 public:
  struct Options {
    size_t nodes = 2;
    // More sections of the server's configuration (Monitor is
    // "{Interval: 1}" unless given here).
    std::string server_yaml;
    // The address of the nodes' bridge, which is its subnet too.
    std::string bridge_cidr = "10.71.0.1/24";
  };
  Fleet() : Fleet(Options{}) {}
  explicit Fleet(Options opts);
  // Removes the engine's containers of the names it was told of and every
  // mount and loop device the agents left.
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // False, with the reason, when a part did not start.
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  NodeServer& server() { return *server_; }
  NetnsAgent& agent(size_t i) { return *agents_.at(i); }
  // The address under which the server reaches node i's agent.
  const std::string& ip(size_t i) const { return ips_.at(i); }
  const Ovs& ovs() const { return ovs_; }
  // The bridge every node has.
  const std::string& bridge() const { return bridge_->name(); }
  // The nodes' Docker engine (a DOCKER_HOST value).
  const std::string& engine() const { return engine_; }

  // The password of a built-in user: "admin", "securitor" or "auditor".
  static std::string Password(const std::string& user);
  // The token of a login as a built-in user; "" when the login failed.
  std::string Login(const std::string& user);

  // A signed upload archive of a busybox image (busybox-static as
  // /bin/busybox; sh, ip and a few more applets linking to it) with
  // `content` as /etc/motd, signed with the key the server trusts.
  std::string SignedBusybox(const std::string& name, const std::string& content = "");
  // The upload as an operator sends it: the reply's text is the stream of
  // progress events.
  ApiReply Upload(const std::string& token, const std::string& archive, const std::string& name,
                  const std::string& version);

  // docker -H <engine> with `args`: the output, trimmed.
  std::string Docker(std::vector<std::string> args, bool* ok = nullptr) const;
  // Names of engine containers to remove at the end.
  void Forget(const std::string& container) { forget_.push_back(container); }

  // The status of the live container row `name` on `node` once it is none
  // of `passing` (a background task's states), or the last one seen after
  // `limit`; "" when there is no row.
  std::string StatusAfter(uint64_t node, const std::string& name, const std::vector<std::string>& passing,
                          std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  TempDir dir_;
  TestCerts certs_;
  SignKeys keys_;
  Ovs ovs_;
  std::string engine_;
  std::unique_ptr<OvsBridge> bridge_;
  std::unique_ptr<NodeServer> server_;
  std::vector<std::string> ips_;
  std::vector<std::unique_ptr<NetnsAgent>> agents_;
  std::vector<std::string> forget_;
  std::string why_;
};

}  // namespace testsupport
