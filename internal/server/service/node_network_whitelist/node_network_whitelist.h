// Network policy kept in step between the database and the nodes: node and
// container network whitelist rules (flows on a node's bridges), node and
// container network-process whitelists (the security module's list of
// programs that may use the network), and the interface configurations of
// containers.
//
// The order of agent calls and database writes differs by kind, and each
// kind takes back its own half when the other fails:
// - whitelist rules: the node first, then the row; a row that cannot be
//   stored has its flows taken back in the background;
// - network-process whitelists: the row first, then the node; a refusal by
//   the node restores the row as it was. A container's switch and items are
//   inserted under its row's lock (models::Cri::LockByNodeIDAndName), which
//   its uninstall holds while it deletes them, so none outlives it;
// - interface configurations: rows only (the life cycle builds them on the
//   node at each run), refused while the interfaces exist on the node.
//
// Every target, address and name that reaches a node is checked here first
// and travels in its canonical form: the agent turns them into flow texts
// and command arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/server/service/network/network.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/network.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/utils/task_pool.h"

namespace server::service::node_network_whitelist {

using errcode::Expected;
using errcode::Status;
namespace models = storage::db::models;
using network::NetworkServiceInterface;
using network::NormalizeProtocols;

// What every service of this package works on. `background` runs the
// rollbacks that outlive a request; without one they run before the call
// returns.
struct Deps {
  storage::db::DB& db;
  service_common::Clients& clients;
  utils::TaskPool* background = nullptr;
};

// A rule or item id of a path: an unsigned decimal of at most 32 bits.
std::optional<uint32_t> ParseRuleID(const std::string& text);

// ---- node network whitelist rules --------------------------------------------

class NodeNetworkWhitelist {
 public:
  NodeNetworkWhitelist(Deps d, NetworkServiceInterface* view) : d_(d), view_(view) {}

  Expected<http_common::CreateNodeNetworkWhiteListResponse> CreateRule(uint64_t node_id,
                                                                       const http_common::NodeNetworkWhiteList& req);
  Expected<http_common::NodeNetworkWhiteListItem> UpdateRule(uint64_t node_id, const std::string& rule_id,
                                                             const http_common::NodeNetworkWhiteList& req);
  Status DeleteRule(uint64_t node_id, const std::string& rule_id);
  Expected<http_common::NodeNetworkWhiteListItems> ListRules(uint64_t node_id);

 private:
  // The bridge that carries a rule for `cidr`: the bridge of the first
  // container interface of the node whose address lies in the rule's
  // network, else the node's first bridge, else "ovs-br0".
  std::string BridgeFor(uint64_t node_id, const std::string& cidr);
  // The bridge's address, or the node's own when the view has none.
  std::string NodeIPFor(const models::Node& node, const std::string& bridge, const char* where);

  Deps d_;
  NetworkServiceInterface* view_;
};

// ---- node network-process whitelist --------------------------------------------

class NodeNetworkProcessWhitelist {
 public:
  explicit NodeNetworkProcessWhitelist(Deps d) : d_(d) {}

  Status EnableNodeNetworkProcessWhitelist(uint64_t node_id, bool enabled);
  Expected<bool> GetWhitelistStatus(uint64_t node_id);
  Expected<models::NodeNetworkProcessWhitelistItem::Page> GetWhitelistItems(uint64_t node_id, int page, int page_size);
  Expected<uint64_t> AddWhitelistItem(uint64_t node_id, const std::string& path);
  Status UpdateWhitelistItem(uint64_t node_id, uint64_t item_id, const std::string& path);
  Status RemoveWhitelistItem(uint64_t node_id, uint64_t item_id);

 private:
  Deps d_;
};

// ---- container network whitelist rules -------------------------------------------

class ContainerNetworkWhitelist {
 public:
  explicit ContainerNetworkWhitelist(Deps d) : d_(d) {}

  Expected<std::string> CreateWhitelist(uint64_t node_id, const std::string& container,
                                        const http_common::ContainerNetworkWhiteList& req);
  Status UpdateWhitelist(uint64_t node_id, const std::string& container, const std::string& rule_id,
                         const http_common::ContainerNetworkWhiteList& req);
  Status DeleteWhitelist(uint64_t node_id, const std::string& container, const std::string& rule_id);
  Expected<std::vector<http_common::ContainerNetworkWhiteListItem>> ListWhitelists(uint64_t node_id,
                                                                                   const std::string& container);

 private:
  Deps d_;
};

// ---- container network-process whitelist -----------------------------------------

class ContainerNetworkProcessWhitelist {
 public:
  explicit ContainerNetworkProcessWhitelist(Deps d) : d_(d) {}

  struct Target {
    std::string container_id;  // Docker id; empty when it never ran
    std::string node_ip;
  };
  Expected<Target> GetContainerIDAndNodeIP(const std::string& container, uint64_t node_id);
  Status EnableWhitelist(const std::string& container, uint64_t node_id, bool enabled);
  Expected<bool> GetWhitelistStatus(const std::string& container, uint64_t node_id);
  Expected<std::vector<models::ContainerNetworkProcessWhitelistItem>> GetWhitelistItems(const std::string& container,
                                                                                        uint64_t node_id, int page,
                                                                                        int page_size);
  Expected<std::string> AddWhitelistItem(const std::string& container, uint64_t node_id, const std::string& path);
  Status UpdateWhitelistItem(const std::string& container, uint64_t node_id, const std::string& item_id,
                             const std::string& path);
  Status RemoveWhitelistItem(const std::string& container, uint64_t node_id, const std::string& item_id);

 private:
  Deps d_;
};

// ---- container interface configurations -------------------------------------------

class ContainerNetworkConfig {
 public:
  ContainerNetworkConfig(Deps d, NetworkServiceInterface* view) : d_(d), view_(view) {}

  // The existing record's id comes with ContainerNetworkConfigAlreadyExisted.
  Expected<uint64_t> CreateNetwork(uint64_t node_id, const std::string& container, const http_common::NetworkItem& body,
                                   uint64_t* existing = nullptr);
  Status UpdateNetwork(uint64_t node_id, const std::string& container, uint64_t network_id,
                       const http_common::NetworkItem& body);
  Expected<std::vector<http_common::NetworkItem>> ListNetworks(uint64_t node_id, const std::string& container);
  Status DeleteNetwork(uint64_t node_id, const std::string& container, uint64_t network_id);

 private:
  // InvalidParams naming the first value that cannot reach the node as it
  // is: the interface name, the addresses, the mask, the MAC, and a bridge
  // that is not in the node's view.
  Status CheckBody(uint64_t node_id, const http_common::NetworkItem& body);

  Deps d_;
  NetworkServiceInterface* view_;
};

// The format checks of an interface configuration, without the bridge's
// presence: InvalidParams with the first bad value named, or OK.
Status CheckInterfaceValues(const http_common::NetworkItem& body);

// The node's refusal of a rule change as `e`, with what the node said (the
// reply's message, or the failed call's text) as the detail: a node
// without Open vSwitch or without the bridge says so there.
template <class Reply>
errcode::Error NodeRefused(const errcode::Error& e, const errcode::Expected<Reply>& r, const std::string& bridge) {
  const std::string said = r ? r->msg() : r.Message();
  return e.WithDetails(fmt::format("the node could not change its flows on bridge \"{}\": {}", bridge,
                                   said.empty() ? "no reason given" : said));
}

}  // namespace server::service::node_network_whitelist
