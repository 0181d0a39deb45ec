// Network records of the web API: a node's network view, node and container
// network whitelist rules, network-process whitelists and container
// interface configurations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/http-common/container.h"
#include "pkg/http-common/json_record.h"
#include "pkg/http-common/template.h"

namespace http_common {

// The reply that names a new record by its id as decimal text.
struct IDText {
  std::string ID;

  // The order of these calls is the order of the JSON keys, which reply_keys_test.cpp pins.
  // Members are passed as non-const, so a visitor may fill the record as well as read it.
  template <class V>
  void Visit(V& v) {
    v("id", ID);
  }
};

// ---- the node network view ---------------------------------------------------

struct ExternalNetwork {
  std::string Name;
  std::string MacAddress;
  std::string Status;

  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("mac_address", MacAddress);
    v("status", Status);
  }
};

// An Open vSwitch bridge of the node, to which container interfaces attach.
struct PlatformNetwork {
  std::string Name;
  std::string IPAddress;
  std::string Netmask;
  std::string Gateway;
  std::string MacAddress;
  std::string Status;

  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("ip_address", IPAddress);
    v("netmask", Netmask);
    v("gateway", Gateway);
    v("mac_address", MacAddress);
    v("status", Status);
  }
};

// A container interface as the server keeps it on record.
struct ContainerNetwork {
  std::string ContainerName;
  std::string Name;
  std::string PlatformNetworkName;
  std::string IPAddress;
  std::string Netmask;
  std::string Gateway;
  std::string MacAddress;
  std::string Status;

  template <class V>
  void Visit(V& v) {
    v("container_name", ContainerName);
    v("name", Name);
    v("platform_network_name", PlatformNetworkName);
    v("ip_address", IPAddress);
    v("netmask", Netmask);
    v("gateway", Gateway);
    v("mac_address", MacAddress);
    v("status", Status);
  }
};

struct NodeNetworks {
  std::vector<ExternalNetwork> ExternalNetworks;
  std::vector<PlatformNetwork> PlatformNetworks;
  std::vector<ContainerNetwork> ContainerNetworks;  // null in JSON when the node has none

  template <class V>
  void Visit(V& v) {
    // With kEmptyList an empty vector goes out as []. ContainerNetworks below lacks the tag, so
    // adding or dropping one changes what a client receives for a node without entries.
    v("external_networks", ExternalNetworks, kEmptyList);
    v("platform_networks", PlatformNetworks, kEmptyList);
    v("container_networks", ContainerNetworks);
  }
};

struct NodePlatformNetworks {
  std::string NodeName;
  uint64_t NodeID = 0;
  std::vector<std::string> Bridges;

  template <class V>
  void Visit(V& v) {
    // This key is in mixed case, unlike its neighbours, and the key test expects exactly this
    // spelling.
    v("NodeName", NodeName);
    v("node_id", NodeID);
    v("bridges", Bridges, kEmptyList);
  }
};

// Here "platform_networks" holds one entry per node with plain bridge names. In NodeNetworks the
// same key holds full PlatformNetwork objects, so the two replies can't share a parser.
struct AllPlatformNetworksResponse {
  std::vector<NodePlatformNetworks> Nodes;

  template <class V>
  void Visit(V& v) {
    v("platform_networks", Nodes, kEmptyList);
  }
};

// ---- node network whitelist rules --------------------------------------------

struct NodeNetworkWhiteList {
  std::string CIDR;
  int64_t Port = 0;
  std::vector<std::string> Protocol;

  template <class V>
  void Visit(V& v) {
    v("cidr", CIDR);
    v("port", Port);
    // No kEmptyList here, so a rule without protocols writes null rather than [].
    v("protocol", Protocol);
  }
};

using CreateNodeNetworkWhiteListResponse = IDText;

// The same shape as a container rule.
using NodeNetworkWhiteListItem = ContainerNetworkWhiteListItem;

struct NodeNetworkWhiteListItems {
  std::vector<NodeNetworkWhiteListItem> Items;

  template <class V>
  void Visit(V& v) {
    v("node_network_white_list_items", Items, kEmptyList);
  }
};

// ---- network-process whitelists ------------------------------------------------

struct UpdateNetworkWhitelistRequest {
  bool Enable = false;

  template <class V>
  void Visit(V& v) {
    v("enable", Enable);
  }
};

// The reply says "enabled" while the update request says "enable", so a client can't send this
// body back unchanged.
struct GetNetworkWhitelistEnabledResponse {
  bool Enabled = false;

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
  }
};

// A node's allowed program.
struct NetworkProcessWhitelist {
  // Text, as in IDText, while node ids such as NodePlatformNetworks::NodeID are numbers.
  std::string ID;
  std::string Path;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("path", Path);
  }
};

// Visit is inherited and sees just the base's ID and Path. A member added here would stay out of
// the JSON until this struct gets a Visit of its own.
struct CreateOrUpdateNetworkProcessWhitelistRequest : NetworkProcessWhitelist {};

using CreateNetworkProcessWhitelistResponse = IDText;

struct NetworkProcessWhitelistListResponse {
  std::vector<NetworkProcessWhitelist> NetworkProcessWhitelistList;

  template <class V>
  void Visit(V& v) {
    // The node list uses "process_whitelist" and entries with "path"; the container list further
    // down uses "whitelist" and entries with "process_path".
    v("process_whitelist", NetworkProcessWhitelistList, kEmptyList);
  }
};

struct CreateOrUpdateContainerNetworkProcessWhitelistRequest {
  std::string ProcessPath;

  template <class V>
  void Visit(V& v) {
    v("process_path", ProcessPath, "required");
  }
};

struct DeleteContainerNetworkProcessWhitelistRequest {
  std::string NetworkProcessWhitelistID;

  template <class V>
  void Visit(V& v) {
    v("network_process_whitelist_id", NetworkProcessWhitelistID, "required");
  }
};

using CreateContainerNetworkProcessWhitelistResponse = IDText;

struct ContainerNetworkProcessWhitelistListResponse {
  std::vector<ContainerNetworkProcessWhitelist> Whitelist;

  template <class V>
  void Visit(V& v) {
    v("whitelist", Whitelist, kEmptyList);
  }
};

// ---- container interfaces and rules --------------------------------------------

struct CreateContainerNetworkResponse {
  // Starts true, so a reply in which just ID is set still reports true.
  bool CreateContainerNetwork = true;
  // A number, unlike the id of IDText: 7 is written as 7 here and as "7" there. The key test
  // compares names alone and can't tell the two apart.
  uint64_t ID = 0;

  template <class V>
  void Visit(V& v) {
    v("create_container_network", CreateContainerNetwork);
    v("id", ID);
  }
};

// Its entries are NetworkItem, with the short keys "ip" and "mac", not ContainerNetwork, which
// writes "ip_address" and "mac_address".
struct NetworkList {
  std::vector<NetworkItem> Networks;

  template <class V>
  void Visit(V& v) {
    v("networks", Networks, kEmptyList);
  }
};

using CreateContainerNetworkWhiteListResponse = IDText;

struct ContainerNetworkWhiteListItems {
  std::vector<ContainerNetworkWhiteListItem> Items;

  template <class V>
  void Visit(V& v) {
    v("items", Items, kEmptyList);
  }
};

}  // namespace http_common
