// A node's networks and the network steps around a container's runs.
//
// The view (Network) says which networks one node has: its physical
// interfaces and Open vSwitch bridges as its agent reports them, and the
// container interfaces the server keeps on record for it. It is built on
// every request from one agent call and the container_networks rows, and
// never stored.
//
// The rule helpers are shared by every place that puts a whitelist rule on
// a node or takes it off again, so a rule always lands on the same
// container interface: the one chosen when it was added is the one it is
// removed from at the next stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/server/service/container/values.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/network.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/statement.h"
#include "pkg/utils/net.h"

namespace server::service::network {

using errcode::Expected;
using errcode::Status;
namespace models = storage::db::models;
namespace nnw = ::node_network_whitelist;

// What the whitelist services need of the view.
class NetworkServiceInterface {
 public:
  virtual ~NetworkServiceInterface() = default;
  virtual Expected<http_common::NodeNetworks> GetNodeNetwork(uint64_t node_id) = 0;
};

class Network : public NetworkServiceInterface {
 public:
  Network(storage::db::DB& db, service_common::Clients& clients) : db_(db), clients_(clients) {}

  // NodeNotFound for a missing node, GetGrpcClientError when the cache has
  // no set for it, the call's failure as it is, ContainerNetworkConfigListError
  // when the rows cannot be read.
  Expected<http_common::NodeNetworks> GetNodeNetwork(uint64_t node_id) override;
  // One entry per node whose view could be built, in node order; the others
  // are logged and left out. NodeNotFound when the nodes cannot be read.
  Expected<std::vector<http_common::NodePlatformNetworks>> GetAllPlatformNetworks();

  // The address of the bridge of that name in the node's view: "platform
  // bridge %s not found on node %d" or "platform bridge %s has empty ip
  // address" when it has none.
  Expected<std::string> GetPlatformBridgeIP(uint64_t node_id, const std::string& bridge);

 private:
  storage::db::DB& db_;
  service_common::Clients& clients_;
};

// ---- rules -----------------------------------------------------------------

// The stored protocol text of a rule and its items: one form for node
// rules, container rules, templates and restores.
using container::NormalizeProtocols;
using container::SplitProtocols;
// "tcp", "udp" and "icmp" in any case map to the agent's values, in order;
// with `trim`, blanks around an item are dropped first. The first other
// item is returned as the failure's text. A protocol named again is left
// out, so the node writes each protocol's flows once.
Expected<std::vector<nnw::Protocol>> ToAgentProtocols(const std::vector<std::string>& items, bool trim);

// The agent's address of a stored target: always the cidr branch.
nnw::NetworkAddress CidrAddress(const std::string& target);

// The network of an interface row: its address with its netmask, a dotted
// mask (contiguous or not) or a prefix length 0-32; nullopt when either
// does not parse.
struct InterfaceNet {
  utils::IPBytes ip{};
  utils::IPBytes mask{};
  bool Contains(const utils::IPBytes& a) const;
  utils::IPBytes Network() const;
};
std::optional<InterfaceNet> ParseInterfaceNet(const std::string& ip, const std::string& netmask);

// The interface of a container that carries a rule for `target`: the first
// row whose network holds the target and lies within it, else the first
// whose network holds the target's address, else the first whose network
// overlaps the target's, else the first row with an address and a bridge,
// else the first row. A target that is no address or network takes the
// first row. Fails only without rows ("没有可用的容器网络").
Expected<models::ContainerNetwork> SelectMatchingNetwork(const std::vector<models::ContainerNetwork>& rows,
                                                         const std::string& target);

}  // namespace server::service::network
