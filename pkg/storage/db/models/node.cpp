/*
 * Stores and queries nodes and their per-node records: key files, a process whitelist switch with
 * its items, and network whitelist entries. A record object serves as both input and output: the
 * caller fills the key fields, a method builds a statement from them, and the single-row getters
 * load the match back into the same object. The Schema functions tie members to columns, and the
 * statements are built per record type. Database errors travel back through Status or Expected,
 * and the executor is passed in on each call, so no connection is held here.
 */
#include "pkg/storage/db/models/node.h"

#include "pkg/query/query.h"
#include "pkg/storage/db/crud.h"

namespace storage::db::models {

namespace {

// Maps only the columns that the NodeItem listings expose, so List and ListWithQuery return the
// same shape. A new NodeItem member stays unfilled in both until it is added here.
const db::Fields<http_common::NodeItem>& NodeItemFields() {
  using I = http_common::NodeItem;
  // Built once, on the first call, and kept for the life of the program, which is why returning a
  // reference is sound.
  static const auto f = db::Fields<I>()
                            .Field(&I::ID, "id")
                            .Field(&I::Name, "name")
                            .Field(&I::IP, "ip")
                            .Field(&I::Description, "description")
                            .Field(&I::Status, "status")
                            .Field(&I::MaxContainer, "max_container")
                            .Field(&I::CPUThreshold, "cpu_threshold")
                            .Field(&I::MemoryThreshold, "memory_threshold")
                            .Field(&I::DiskThreshold, "disk_threshold");
  return f;
}

}  // namespace

// The name is unique but the IP is only required, so two nodes may share an IP. That is why a
// count by IP can exceed one.
const db::Table<Node>& Node::Schema() {
  static const auto t = db::Table<Node>("nodes")
                            .Base()
                            .Col(&Node::Name, "name", db::Varchar(100), {.not_null = true, .unique = true})
                            .Col(&Node::Description, "description", db::LongText())
                            .Col(&Node::IP, "ip", db::LongText(), {.not_null = true})
                            .Col(&Node::CPUThreshold, "cpu_threshold", db::Double())
                            .Col(&Node::MemoryThreshold, "memory_threshold", db::Double())
                            .Col(&Node::DiskThreshold, "disk_threshold", db::Double())
                            .Col(&Node::MaxContainer, "max_container", db::BigInt(), {.def = 0})
                            .Col(&Node::Status, "status", db::Bool());
  return t;
}

errcode::Status Node::Create(db::Executor& ex) { return db::Create(ex, *this); }
errcode::Status Node::Update(db::Executor& ex) { return db::Save(ex, *this); }

// Passes "name" along because it is the column under the unique constraint, the one a deleted row
// could otherwise keep occupied.
errcode::Status Node::Delete(db::Executor& ex) const {
  return db::DeleteFreeingKeys(ex, db::Statement::Of<Node>().ById(ID), {"name"}).Err();
}

errcode::Status Node::Get(db::Executor& ex) { return db::First(ex, db::Statement::Of<Node>().Eq("id", ID), *this); }

errcode::Status Node::GetNodeByName(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<Node>().Eq("name", Name), *this);
}

errcode::Status Node::GetNodeByIP(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<Node>().Eq("ip", IP), *this);
}

// Name and IP may match two different rows, yet only one is loaded. A caller that cares which
// condition matched must compare the loaded fields afterwards. Both members are bound as they
// stand, so set both before the call.
errcode::Status Node::GetNodeByNameOrIP(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<Node>().Where("`name` = ? OR `ip` = ?", {Name, IP}), *this);
}

Expected<int64_t> Node::GetNodeCountByName(db::Executor& ex) const {
  return db::Count(ex, db::Statement::Of<Node>().Eq("name", Name));
}

Expected<int64_t> Node::GetNodeCountByIP(db::Executor& ex) const {
  return db::Count(ex, db::Statement::Of<Node>().Eq("ip", IP));
}

// Counts rows of another table, `cris`, that point at this node. As this is raw SQL, the
// deleted_at condition is written out by hand; without it, deleted containers would count too.
// Only ID has to be set.
Expected<int64_t> Node::GetContainerCount(db::Executor& ex) const {
  auto rows = ex.Query("SELECT count(*) FROM `cris` WHERE `node_id` = ? AND `deleted_at` IS NULL", {ID});
  if (!rows) return rows.Err();
  // Guards the [0][0] access below; a result without rows counts as zero, while a failed query has
  // already returned its error.
  if (rows->rows.empty()) return int64_t{0};
  return rows->rows[0][0].Int();
}

Expected<std::vector<http_common::NodeItem>> Node::List(db::Executor& ex) const {
  return db::Find(ex, db::Statement::Of<Node>(), NodeItemFields());
}

// Returns full Node records rather than the reduced NodeItem view. Like the other listings of
// nodes, it reads nothing from the object it is called on.
Expected<std::vector<Node>> Node::ListEntity(db::Executor& ex) const {
  return db::Find<Node>(ex, db::Statement::Of<Node>());
}

Expected<std::vector<http_common::NodeItem>> Node::ListWithQuery(db::Executor& ex,
                                                                 const http_common::Queries& q) const {
  return query::List(ex, db::Statement::Of<Node>(), q, NodeItemFields());
}

Expected<int64_t> Node::Count(db::Executor& ex, const http_common::Query& filters) const {
  return query::Count(ex, db::Statement::Of<Node>(), filters);
}

// Names a single column, so other members of this object, which may be unset or stale, are not
// handed over. ID and MaxContainer are all that must be filled.
errcode::Status Node::UpdateMaxContainers(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<Node>().ById(ID), {{"max_container", MaxContainer}}).Err();
}

// The raw statement sets status and nothing else, and the deleted_at condition keeps it from
// touching a deleted node.
errcode::Status Node::UpdateStatus(db::Executor& ex) const {
  return ex.Exec("UPDATE `nodes` SET `status` = ? WHERE `id` = ? AND `deleted_at` IS NULL", {Status, ID}).Err();
}

// ---- node_files -------------------------------------------------------------

const db::Table<NodeFile>& NodeFile::Schema() {
  // The unique key covers the pair, not the path alone: /etc/hosts may be stored for node 1 and
  // again for node 2, but not twice for node 1.
  static const auto t = db::Table<NodeFile>("node_files")
                            .Base()
                            .Col(&NodeFile::NodeID, "node_id", db::UBigInt())
                            .Col(&NodeFile::AbsolutePath, "absolute_path", db::Varchar(512))
                            .Col(&NodeFile::Locked, "locked", db::Bool())
                            .Col(&NodeFile::DeleteProtection, "delete_protection", db::Bool())
                            .Col(&NodeFile::ModifyProtection, "modify_protection", db::Bool())
                            .Unique("idx_node_path", {"node_id", "absolute_path"});
  return t;
}

Status NodeFile::Create(db::Executor& ex) { return db::Create(ex, *this); }

Status NodeFile::Get(db::Executor& ex) { return db::First(ex, db::Statement::Of<NodeFile>().Eq("id", ID), *this); }

Expected<std::vector<http_common::NodeKeyFile>> NodeFile::ListByNodeID(db::Executor& ex) const {
  using K = http_common::NodeKeyFile;
  static const auto fields = db::Fields<K>()
                                 .Field(&K::ID, "id")
                                 .Field(&K::AbsolutePath, "absolute_path")
                                 .Field(&K::Locked, "locked")
                                 .Field(&K::DeleteProtection, "delete_protection")
                                 .Field(&K::ModifyProtection, "modify_protection");
  return db::Find(ex, db::Statement::Of<NodeFile>().Eq("node_id", NodeID), fields);
}

Status NodeFile::Update(db::Executor& ex) { return db::Save(ex, *this); }

// Only the path is named, since changing one half of the (node_id, absolute_path) pair is enough
// to make it distinct.
Status NodeFile::Delete(db::Executor& ex) const {
  return db::DeleteFreeingKeys(ex, db::Statement::Of<NodeFile>().ById(ID), {"absolute_path"}).Err();
}

// ---- node_network_process_whitelist_configs ---------------------------------

const db::Table<NodeNetworkProcessWhitelistConfig>& NodeNetworkProcessWhitelistConfig::Schema() {
  using C = NodeNetworkProcessWhitelistConfig;
  // The unique node_id allows one switch row per node, which is what lets the methods below
  // address it by node instead of by row ID.
  static const auto t =
      db::Table<C>("node_network_process_whitelist_configs")
          .Base()
          .Col(&C::NodeID, "node_id", db::UBigInt(), {.not_null = true, .unique = true, .comment = "关联节点ID"})
          .Col(&C::Enabled, "enabled", db::Bool(), {.def = false, .comment = "是否启用白名单功能"});
  return t;
}

Status NodeNetworkProcessWhitelistConfig::Create(db::Executor& ex) { return db::Create(ex, *this); }

Status NodeNetworkProcessWhitelistConfig::GetByNodeID(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<NodeNetworkProcessWhitelistConfig>().Eq("node_id", NodeID), *this);
}

// Finds the row by NodeID, so the caller need not load it or know its ID first. Only the enabled
// column is passed on.
Status NodeNetworkProcessWhitelistConfig::Update(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<NodeNetworkProcessWhitelistConfig>().Eq("node_id", NodeID),
                           {{"enabled", Enabled}})
      .Err();
}

Status NodeNetworkProcessWhitelistConfig::Delete(db::Executor& ex) const {
  return db::SoftDelete(ex, db::Statement::Of<NodeNetworkProcessWhitelistConfig>().Eq("node_id", NodeID)).Err();
}

// ---- node_network_process_whitelist_items -----------------------------------

const db::Table<NodeNetworkProcessWhitelistItem>& NodeNetworkProcessWhitelistItem::Schema() {
  using I = NodeNetworkProcessWhitelistItem;
  // The index covers node_id alone and is not unique, so the table itself does not reject a
  // repeated path; Create checks for that.
  static const auto t =
      db::Table<I>("node_network_process_whitelist_items")
          .Base()
          .Col(&I::NodeID, "node_id", db::UBigInt(), {.not_null = true, .comment = "关联节点ID"})
          .Col(&I::ProcessPath, "process_path", db::Varchar(500), {.not_null = true, .comment = "进程绝对路径"})
          .Col(&I::Description, "description", db::Varchar(255), {.comment = "条目描述"})
          .Index("idx_node_path", {"node_id"});
  return t;
}

Expected<bool> NodeNetworkProcessWhitelistItem::Exists(db::Executor& ex) const {
  auto n = db::Count(
      ex, db::Statement::Of<NodeNetworkProcessWhitelistItem>().Eq("node_id", NodeID).Eq("process_path", ProcessPath));
  if (!n) return n.Err();
  return *n > 0;
}

// Looks for the same path on the same node before inserting. A failed lookup is returned as its
// own error, so it is not mistaken for "no duplicate".
Status NodeNetworkProcessWhitelistItem::Create(db::Executor& ex) {
  auto exists = Exists(ex);
  if (!exists) return exists.Err();
  if (*exists) return Status::Fail("process path already exists for this node");
  return db::Create(ex, *this);
}

Status NodeNetworkProcessWhitelistItem::Get(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<NodeNetworkProcessWhitelistItem>().Eq("id", ID), *this);
}

Status NodeNetworkProcessWhitelistItem::Update(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<NodeNetworkProcessWhitelistItem>().ById(ID),
                           {{"process_path", ProcessPath}, {"description", Description}})
      .Err();
}

// Removes the row outright, unlike the soft deletes used for the other whitelist tables. Unscoped
// drops the filter on deleted rows, so the ID matches whatever state the row is in.
Status NodeNetworkProcessWhitelistItem::Delete(db::Executor& ex) const {
  return db::HardDelete(ex, db::Statement::Of<NodeNetworkProcessWhitelistItem>().Unscoped().ById(ID)).Err();
}

// Returns one page of items along with the total for the node. If page or page_size is zero or
// negative, no limit is set and all items come back.
Expected<NodeNetworkProcessWhitelistItem::Page> NodeNetworkProcessWhitelistItem::ListByNodeID(db::Executor& ex,
                                                                                              int page,
                                                                                              int page_size) const {
  auto s = db::Statement::Of<NodeNetworkProcessWhitelistItem>().Eq("node_id", NodeID);
  // Counted before the offset and limit are added, so the total covers the whole node and not just
  // the page.
  auto total = db::Count(ex, s);
  if (!total) return total.Err();
  // Pages start at 1: page 3 with size 20 skips 40 rows and takes 20. Widening to 64 bits before
  // multiplying matters for large pages; page 200000001 with size 20 gives 4000000000, too big for
  // a 32-bit int.
  if (page > 0 && page_size > 0) s.Offset(int64_t{page - 1} * page_size).Limit(page_size);
  auto items = db::Find<NodeNetworkProcessWhitelistItem>(ex, s);
  if (!items) return items.Err();
  return Page{std::move(*items), *total};
}

// ---- node_network_whitelists ------------------------------------------------

const db::Table<NodeNetworkWhitelist>& NodeNetworkWhitelist::Schema() {
  using W = NodeNetworkWhitelist;
  static const auto t = db::Table<W>("node_network_whitelists")
                            .Base()
                            .Col(&W::NodeID, "node_id", db::UBigInt())
                            .Col(&W::Network, "network", db::Varchar(64))
                            .Col(&W::Port, "port", db::UInt())
                            .Col(&W::Protocols, "protocols", db::Varchar(64));
  return t;
}

Status NodeNetworkWhitelist::Create(db::Executor& ex) { return db::Create(ex, *this); }
Status NodeNetworkWhitelist::Update(db::Executor& ex) { return db::Save(ex, *this); }

Status NodeNetworkWhitelist::Delete(db::Executor& ex) const {
  return db::SoftDelete(ex, db::Statement::Of<NodeNetworkWhitelist>().ById(ID)).Err();
}

Status NodeNetworkWhitelist::Get(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<NodeNetworkWhitelist>().Eq("id", ID), *this);
}

// Finds an entry by its content when its ID is unknown; once loaded, the ID can serve Update or
// Delete. All four members must be set, since each is an equality condition. Protocols is compared
// as one text, so "tcp,udp" does not match "udp,tcp".
Status NodeNetworkWhitelist::GetByWhitelist(db::Executor& ex) {
  return db::First(ex,
                   db::Statement::Of<NodeNetworkWhitelist>()
                       .Eq("node_id", NodeID)
                       .Eq("network", Network)
                       .Eq("port", Port)
                       .Eq("protocols", Protocols),
                   *this);
}

}  // namespace storage::db::models
