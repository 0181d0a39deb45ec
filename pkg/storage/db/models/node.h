// Managed hosts and what hangs off them: protected key files, the
// network-process whitelist switch and items, and network whitelist rules.
#pragma once

#include <string>
#include <vector>

#include "pkg/http-common/node.h"
#include "pkg/http-common/queries.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

using errcode::Expected;
using errcode::Status;

// Table nodes.
struct Node : db::Model {
  std::string Name;
  std::string Description;
  std::string IP;  // the agent is dialled there
  double CPUThreshold = 0;
  double MemoryThreshold = 0;
  double DiskThreshold = 0;
  int64_t MaxContainer = 0;
  bool Status = false;  // answered its last status check

  static const db::Table<Node>& Schema();

  errcode::Status Create(db::Executor& ex);
  errcode::Status Update(db::Executor& ex);
  // Frees the name: it becomes name-<deletion time>, and the row is marked
  // deleted, in one update.
  errcode::Status Delete(db::Executor& ex) const;
  errcode::Status Get(db::Executor& ex);
  errcode::Status GetNodeByName(db::Executor& ex);
  errcode::Status GetNodeByIP(db::Executor& ex);
  errcode::Status GetNodeByNameOrIP(db::Executor& ex);
  Expected<int64_t> GetNodeCountByName(db::Executor& ex) const;
  Expected<int64_t> GetNodeCountByIP(db::Executor& ex) const;
  // Live containers of the node (table cris).
  Expected<int64_t> GetContainerCount(db::Executor& ex) const;
  Expected<std::vector<http_common::NodeItem>> List(db::Executor& ex) const;
  Expected<std::vector<Node>> ListEntity(db::Executor& ex) const;
  Expected<std::vector<http_common::NodeItem>> ListWithQuery(db::Executor& ex, const http_common::Queries& q) const;
  Expected<int64_t> Count(db::Executor& ex, const http_common::Query& filters) const;
  errcode::Status UpdateMaxContainers(db::Executor& ex) const;
};

// Table node_files: protected key files of hosts.
struct NodeFile : db::Model {
  uint64_t NodeID = 0;
  std::string AbsolutePath;
  bool Locked = false;
  bool DeleteProtection = false;
  bool ModifyProtection = false;

  static const db::Table<NodeFile>& Schema();

  Status Create(db::Executor& ex);
  Status Get(db::Executor& ex);
  Expected<std::vector<http_common::NodeKeyFile>> ListByNodeID(db::Executor& ex) const;
  Status Update(db::Executor& ex);
  // Frees the path for a new row of the node.
  Status Delete(db::Executor& ex) const;
};

// Table node_network_process_whitelist_configs: one switch per node.
struct NodeNetworkProcessWhitelistConfig : db::Model {
  uint64_t NodeID = 0;
  bool Enabled = false;

  static const db::Table<NodeNetworkProcessWhitelistConfig>& Schema();

  Status Create(db::Executor& ex);
  Status GetByNodeID(db::Executor& ex);
  Status Update(db::Executor& ex) const;
  // The node id stays taken by the deleted row.
  Status Delete(db::Executor& ex) const;
};

// Table node_network_process_whitelist_items: host programs that may use
// the network.
struct NodeNetworkProcessWhitelistItem : db::Model {
  uint64_t NodeID = 0;
  std::string ProcessPath;
  std::string Description;

  static const db::Table<NodeNetworkProcessWhitelistItem>& Schema();

  Expected<bool> Exists(db::Executor& ex) const;
  // "process path already exists for this node" when a live row has the path.
  Status Create(db::Executor& ex);
  Status Get(db::Executor& ex);
  Status Update(db::Executor& ex) const;
  Status Delete(db::Executor& ex) const;
  struct Page {
    std::vector<NodeNetworkProcessWhitelistItem> items;
    int64_t total = 0;
  };
  // All rows unless page and page size are both above 0.
  Expected<Page> ListByNodeID(db::Executor& ex, int page, int page_size) const;
};

// Table node_network_whitelists: network whitelist rules of hosts.
struct NodeNetworkWhitelist : db::Model {
  uint64_t NodeID = 0;
  std::string Network;  // address or CIDR
  uint32_t Port = 0;
  std::string Protocols;

  static const db::Table<NodeNetworkWhitelist>& Schema();

  Status Create(db::Executor& ex);
  Status Update(db::Executor& ex);
  Status Delete(db::Executor& ex) const;
  Status Get(db::Executor& ex);
  Status GetByWhitelist(db::Executor& ex);
};

}  // namespace storage::db::models
