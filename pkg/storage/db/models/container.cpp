/*
 * Holds the tables and queries for what is kept about containers: protection switches, protected
 * files and processes, network interfaces and whitelists, volumes and restart settings. A method
 * usually takes its key from the record's own fields, starts from OfNode and passes the statement
 * to a db helper, so those fields must be set before the call; db::First then overwrites the
 * record with the row found. Soft-deleted rows stay in their tables and still count in unique
 * indexes. That is why some deletes alter key columns and the whitelist inserts first remove
 * deleted rows with the same key.
 */
#include "pkg/storage/db/models/container.h"

#include "pkg/query/query.h"
#include "pkg/storage/db/models/read_shapes.h"
#include "pkg/storage/db/models/row_impl.h"

namespace storage::db::models {

// Explicit instantiations: they emit the shared row methods of these five records here, where
// row_impl.h makes the template bodies visible. Code that sees only the declarations links against
// them, so a record that relies on RowMethods needs its line in some source file.
template class RowMethods<ContainerSecurityMode>;
template class RowMethods<ContainerFile>;
template class RowMethods<ContainerProc>;
template class RowMethods<ContainerNetworkWhitelist>;
template class RowMethods<Ha>;

namespace {

// Common start of the per-node queries. The type argument picks the table; container names are
// unique only within a node, so a query by name needs this condition too.
template <class R>
db::Statement OfNode(uint64_t node_id) {
  return db::Statement::Of<R>().Eq("node_id", node_id);
}

}  // namespace

// ---- container_security_modes -------------------------------------------------

const db::Table<ContainerSecurityMode>& ContainerSecurityMode::Schema() {
  using M = ContainerSecurityMode;
  // The unique key is node and name, not container id: two nodes may each have a container "web",
  // but one node has a single row for it. With node_id first, the index also serves searches by
  // node alone.
  static const auto t = db::Table<M>("container_security_modes")
                            .Base()
                            .Col(&M::ContainerID, "container_id", db::LongText())
                            .Col(&M::NodeID, "node_id", db::UBigInt())
                            .Col(&M::Name, "name", db::Varchar(100))
                            .Col(&M::DebugModeSwitch, "debug_mode_switch", db::Bool())
                            .Col(&M::ProcListSwitch, "proc_list_switch", db::Bool())
                            .Col(&M::KeyFileSwitch, "key_file_switch", db::Bool())
                            .Unique("name_node_id", {"node_id", "name"});
  return t;
}

// Looks the row up by Docker id, which changes when a container is recreated. GetByNodeIDAndName
// finds it by the name, which can stay the same.
Status ContainerSecurityMode::GetByNodeIDAndContainerID(db::Executor& ex) {
  return db::First(ex, OfNode<ContainerSecurityMode>(NodeID).Eq("container_id", ContainerID), *this);
}

Status ContainerSecurityMode::GetByNodeIDAndName(db::Executor& ex) {
  return db::First(ex, OfNode<ContainerSecurityMode>(NodeID).Eq("name", Name), *this);
}

// ---- container_files and container_procs ------------------------------------------

const db::Table<ContainerFile>& ContainerFile::Schema() {
  using F = ContainerFile;
  // One row per file of a container. At three bytes a character (utf8) the unique key holds 8 +
  // 300 + 1536 = 1844 bytes, below InnoDB's limit of 3072 for DYNAMIC rows; widening name or path
  // uses up that room.
  static const auto t = db::Table<F>("container_files")
                            .Base()
                            .Col(&F::ContainerID, "container_id", db::LongText())
                            .Col(&F::NodeID, "node_id", db::UBigInt())
                            .Col(&F::Name, "name", db::Varchar(100))
                            .Col(&F::AbsolutePath, "absolute_path", db::Varchar(512))
                            .Col(&F::DeleteProtection, "delete_protection", db::Bool())
                            .Col(&F::ModifyProtection, "modify_protection", db::Bool())
                            .Unique("idx_node_name_path", {"node_id", "name", "absolute_path"});
  return t;
}

namespace {

// Reads rows of container_files straight into the type used by the HTTP side, without building a
// ContainerFile first. The column names are plain strings the compiler cannot check, so renaming a
// column in Schema means changing it here as well.
const db::Fields<http_common::ContainerKeyFile>& KeyFileFields() {
  using K = http_common::ContainerKeyFile;
  static const auto f = db::Fields<K>()
                            .Field(&K::ID, "id")
                            .Field(&K::NodeID, "node_id")
                            .Field(&K::ContainerID, "container_id")
                            .Field(&K::Name, "name")
                            .Field(&K::AbsolutePath, "absolute_path")
                            .Field(&K::DeleteProtection, "delete_protection")
                            .Field(&K::ModifyProtection, "modify_protection");
  return f;
}

// The same mapping for container_procs, which has no protection switches.
const db::Fields<http_common::ContainerProc>& ProcFields() {
  using P = http_common::ContainerProc;
  static const auto f = db::Fields<P>()
                            .Field(&P::ID, "id")
                            .Field(&P::NodeID, "node_id")
                            .Field(&P::Name, "name")
                            .Field(&P::ContainerID, "container_id")
                            .Field(&P::AbsolutePath, "absolute_path");
  return f;
}

}  // namespace

Expected<std::vector<http_common::ContainerKeyFile>> ContainerFile::ListByNodeIDAndContainerID(db::Executor& ex) const {
  return db::Find(ex, OfNode<ContainerFile>(NodeID).Eq("container_id", ContainerID), KeyFileFields());
}

Expected<std::vector<http_common::ContainerKeyFile>> ContainerFile::ListByNodeIDAndName(db::Executor& ex) const {
  return db::Find(ex, OfNode<ContainerFile>(NodeID).Eq("name", Name), KeyFileFields());
}

// The matched rows share node and name and differ by path. Freeing absolute_path takes the deleted
// rows out of the way of idx_node_name_path, so the same files can be added again later.
Status ContainerFile::DeleteByNodeIDAndName(db::Executor& ex) const {
  return db::DeleteEachFreeingKeys(ex, OfNode<ContainerFile>(NodeID).Eq("name", Name), {"absolute_path"}, "");
}

const db::Table<ContainerProc>& ContainerProc::Schema() {
  using P = ContainerProc;
  // Uses the index name idx_node_name_path as container_files does; MySQL index names need to be
  // unique only within their table.
  static const auto t = db::Table<P>("container_procs")
                            .Base()
                            .Col(&P::ContainerID, "container_id", db::LongText())
                            .Col(&P::NodeID, "node_id", db::UBigInt())
                            .Col(&P::Name, "name", db::Varchar(100))
                            .Col(&P::AbsolutePath, "absolute_path", db::Varchar(512))
                            .Unique("idx_node_name_path", {"node_id", "name", "absolute_path"});
  return t;
}

Expected<std::vector<http_common::ContainerProc>> ContainerProc::ListByNodeIDAndContainerID(db::Executor& ex) const {
  return db::Find(ex, OfNode<ContainerProc>(NodeID).Eq("container_id", ContainerID), ProcFields());
}

Expected<std::vector<http_common::ContainerProc>> ContainerProc::ListByNodeIDAndName(db::Executor& ex) const {
  return db::Find(ex, OfNode<ContainerProc>(NodeID).Eq("name", Name), ProcFields());
}

// Frees name, where the file variant frees the path. Either is enough, because two rows collide in
// the unique index only when all three key columns are equal.
Status ContainerProc::DeleteByNodeIDAndName(db::Executor& ex) const {
  return db::DeleteEachFreeingKeys(ex, OfNode<ContainerProc>(NodeID).Eq("name", Name), {"name"}, "");
}

// ---- network-process whitelist switch and items --------------------------------

const db::Table<ContainerNetworkProcessWhitelistConfig>& ContainerNetworkProcessWhitelistConfig::Schema() {
  using C = ContainerNetworkProcessWhitelistConfig;
  // One switch per node and container name. The container id is stored but is not part of the key,
  // so a container recreated under its old name keeps its row and CreateOrUpdate replaces the id.
  static const auto t =
      db::Table<C>("container_network_process_whitelist_configs")
          .Base()
          .Col(&C::NodeID, "node_id", db::UBigInt(), {.not_null = true, .comment = "节点ID"})
          .Col(&C::ContainerName, "container_name", db::Varchar(128), {.not_null = true, .comment = "容器名称"})
          .Col(&C::ContainerID, "container_id", db::Varchar(64), {.not_null = true, .comment = "容器ID"})
          .Col(&C::Enabled, "enabled", db::Bool(), {.def = false, .comment = "是否启用白名单功能"})
          .Unique("idx_node_container_name", {"node_id", "container_name"});
  return t;
}

namespace {

// The soft-deleted rows that still hold a key the insert needs.
Status RemoveDeletedHolders(db::Executor& ex, db::Statement s) {
  // Unscoped lifts the usual limit to live rows; with it in place, the added condition could never
  // match. The condition in turn keeps live rows from being removed for good.
  auto r = db::HardDelete(ex, s.Unscoped().Where("`deleted_at` IS NOT NULL"));
  return r.Err().Wrap("删除已软删除记录失败");
}

}  // namespace

Status ContainerNetworkProcessWhitelistConfig::CreateOrUpdate(db::Executor& ex) {
  using C = ContainerNetworkProcessWhitelistConfig;
  // Both steps share a transaction, so a failed upsert also restores the deleted row removed
  // before it.
  return ex.Atomically([&](db::Executor& tx) {
    // This is exactly the unique key of the table. Were a deleted row left holding it, the upsert
    // would update that row without clearing deleted_at, and the switch would be saved yet stay
    // invisible to reads.
    auto holders = OfNode<C>(NodeID).Eq("container_name", ContainerName);
    if (Status st = RemoveDeletedHolders(tx, holders); !st.Ok()) return st;
    // On an existing key only these three columns change; id and creation time stay. If node 7 has
    // "web" switched off, a call with a new container id and enabled = true changes both in that
    // same row.
    auto n = db::Upsert(tx, *this, {"container_id", "enabled", "updated_at"});
    return n.Err().Wrap("创建或更新记录失败");
  });
}

Status ContainerNetworkProcessWhitelistConfig::GetByNodeAndContainerName(db::Executor& ex) {
  return db::First(ex, OfNode<ContainerNetworkProcessWhitelistConfig>(NodeID).Eq("container_name", ContainerName),
                   *this);
}

const db::Table<ContainerNetworkProcessWhitelistItem>& ContainerNetworkProcessWhitelistItem::Schema() {
  using I = ContainerNetworkProcessWhitelistItem;
  // The path is part of the key, so a container can have many items but each path once. The key
  // takes 8 + 384 + 1536 = 1928 bytes in utf8.
  static const auto t =
      db::Table<I>("container_network_process_whitelist_items")
          .Base()
          .Col(&I::NodeID, "node_id", db::UBigInt(), {.not_null = true, .comment = "节点ID"})
          .Col(&I::ContainerName, "container_name", db::Varchar(128), {.not_null = true, .comment = "容器名称"})
          .Col(&I::ProcessPath, "process_path", db::Varchar(512), {.not_null = true, .comment = "进程绝对路径"})
          .Col(&I::ContainerID, "container_id", db::Varchar(64), {.not_null = true, .comment = "容器ID"})
          .Unique("idx_node_container_name_path", {"node_id", "container_name", "process_path"});
  return t;
}

// Adds an item and reports an existing one as a duplicate. The insert itself is the check: the
// unique index decides, so two simultaneous calls for the same path cannot both succeed, as they
// could with a separate read beforehand.
Status ContainerNetworkProcessWhitelistItem::CreateWithCheck(db::Executor& ex) {
  using I = ContainerNetworkProcessWhitelistItem;
  return ex.Atomically([&](db::Executor& tx) {
    auto holders = OfNode<I>(NodeID).Eq("container_name", ContainerName).Eq("process_path", ProcessPath);
    // Removes a deleted item with the same key, which would otherwise be taken for an existing
    // one. A live and a deleted row cannot share the key, so when the insert meets a live row,
    // nothing was removed here.
    if (Status st = RemoveDeletedHolders(tx, holders); !st.Ok()) return st;
    // A live row of the same key makes the insert change nothing, which the
    // connection reports as 0 affected rows.
    auto n = db::Upsert(tx, *this, {});
    if (!n) return n.Err().Wrap("创建记录失败");
    // The failure has its own kind, so callers can tell a path already listed from a database
    // error. Being returned from inside the transaction, it also makes that roll back.
    if (*n == 0) {
      return Status::Fail(errcode::ErrorKind::kDuplicate, "该进程路径已存在于白名单中");
    }
    return Status::OK();
  });
}

Status ContainerNetworkProcessWhitelistItem::Get(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<ContainerNetworkProcessWhitelistItem>().Eq("id", ID), *this);
}

Expected<std::vector<ContainerNetworkProcessWhitelistItem>>
ContainerNetworkProcessWhitelistItem::ListWhitelistByNodeAndContainer(db::Executor& ex) const {
  using I = ContainerNetworkProcessWhitelistItem;
  auto rows = db::Find<I>(ex, OfNode<I>(NodeID).Eq("container_name", ContainerName));
  // Puts the failed step in front of the database's message; the new status is built from that
  // text alone.
  if (!rows) return Status::Failf("查询白名单列表失败: {}", rows.Message());
  return rows;
}

// ---- container_networks ---------------------------------------------------------

const std::vector<std::string> ContainerNetwork::kFreedKeys = {"name"};
// A deleted interface is gone from the node, so its port and QoS records
// may be reused there; left in the row they would block the next live row
// that receives them.
const ColumnValues ContainerNetwork::kReleased = {
    {"host_interface", db::Value()}, {"egress_qos_id", db::Value()}, {"egress_queue_id", db::Value()}};

const db::Table<ContainerNetwork>& ContainerNetwork::Schema() {
  using N = ContainerNetwork;
  // A MySQL unique index accepts many NULLs but only one empty string. The port, QoS and queue
  // columns therefore store NULL when empty; otherwise a second interface without a port would be
  // rejected. Their unique indexes leave out the node, so a value can be held by one row in the
  // whole table. A new row without a status starts as "inactive".
  static const auto t =
      db::Table<N>("container_networks")
          .Base()
          .Col(&N::NodeID, "node_id", db::UBigInt())
          .Col(&N::ContainerName, "container_name", db::Varchar(255))
          .Col(&N::Name, "name", db::Varchar(64))
          .Col(&N::IP, "ip", db::Varchar(64))
          .Col(&N::Netmask, "netmask", db::Varchar(64))
          .Col(&N::Gateway, "gateway", db::Varchar(64))
          .Col(&N::Mac, "mac", db::Varchar(64))
          .Col(&N::PlatformNetwork, "platform_network", db::Varchar(64))
          .Col(&N::HostInterface, "host_interface", db::Varchar(64), {.null_when_empty = true})
          .Col(&N::ContainerInterface, "container_interface", db::Varchar(64), {.null_when_empty = true})
          .Col(&N::Status, "status", db::Varchar(32), {.def = "inactive"})
          .Col(&N::EgressQosID, "egress_qos_id", db::Varchar(64), {.null_when_empty = true})
          .Col(&N::EgressQueueID, "egress_queue_id", db::Varchar(64), {.null_when_empty = true})
          .Unique("idx_node_container_netname", {"node_id", "container_name", "name"})
          .Unique("idx_host_interface", {"host_interface"})
          .Unique("idx_qos_host_interface", {"egress_qos_id"})
          .Unique("idx_queue_host_interface", {"egress_queue_id"});
  return t;
}

namespace {

// The natural key of an interface: node, container and interface name, as in
// idx_node_container_netname. Get and Patch use it, so they work without a row id.
db::Statement Interface(const ContainerNetwork& n) {
  return OfNode<ContainerNetwork>(n.NodeID).Eq("container_name", n.ContainerName).Eq("name", n.Name);
}

// Finds an interface that is "up" on the node and has the given address, leaving out the container
// named by `except`. No unique index covers ip or mac, so the table itself does not prevent a
// double use. If "web" is up with the address, asking with except "web" finds nothing from it,
// while asking with except "db" returns its row.
Expected<std::optional<ContainerNetwork>> ActiveInUse(db::Executor& ex, uint64_t node_id, const char* column,
                                                      const std::string& value, const std::string& except) {
  // Interfaces in another state do not count, so an address held only by an "inactive" one is
  // reported as free.
  auto s = OfNode<ContainerNetwork>(node_id).Eq(column, value).Eq("status", "up");
  // An empty name means no exception. A container that keeps its address would otherwise be
  // reported as in conflict with itself.
  if (!except.empty()) s.Where("`container_name` <> ?", {except});
  ContainerNetwork row;
  Status st = db::First(ex, s, row);
  // Not finding a row is a valid answer here and becomes an empty optional. Other failures are
  // passed on, so a database error is not mistaken for a free address.
  if (db::IsRecordNotFound(st)) return std::optional<ContainerNetwork>();
  if (!st.Ok()) return st;
  return std::optional<ContainerNetwork>(std::move(row));
}

}  // namespace

errcode::Status ContainerNetwork::Create(db::Executor& ex) { return db::Create(ex, *this); }

errcode::Status ContainerNetwork::Get(db::Executor& ex) { return db::First(ex, Interface(*this), *this); }

// A container may have several interfaces, and this loads just one of them;
// ListByNodeIDAndContainerName returns the full set.
errcode::Status ContainerNetwork::GetByNodeIDAndContainerName(db::Executor& ex) {
  return db::First(ex, OfNode<ContainerNetwork>(NodeID).Eq("container_name", ContainerName), *this);
}

// Needs no node, because host_interface is unique across the whole table.
errcode::Status ContainerNetwork::GetByHostInterface(db::Executor& ex, const std::string& host_interface) {
  return db::First(ex, db::Statement::Of<ContainerNetwork>().Eq("host_interface", host_interface), *this);
}

Expected<std::vector<ContainerNetwork>> ContainerNetwork::ListByNodeIDAndContainerName(db::Executor& ex) const {
  return db::Find<ContainerNetwork>(ex, OfNode<ContainerNetwork>(NodeID).Eq("container_name", ContainerName));
}

Expected<std::vector<std::string>> ContainerNetwork::ListAllIPs(db::Executor& ex) const {
  // Covers every node and reads only the ip column, so the other fields of these rows are not
  // filled from the database. Equal addresses are not merged.
  auto rows = db::Find<ContainerNetwork>(ex, db::Statement::Of<ContainerNetwork>().Select({"ip"}));
  if (!rows) return rows.Err();
  std::vector<std::string> ips;
  ips.reserve(rows->size());
  for (auto& r : *rows) ips.push_back(std::move(r.IP));
  return ips;
}

Expected<std::optional<ContainerNetwork>> ContainerNetwork::IsActiveIPInUse(db::Executor& ex, uint64_t node_id,
                                                                            const std::string& ip,
                                                                            const std::string& except) const {
  return ActiveInUse(ex, node_id, "ip", ip, except);
}

Expected<std::optional<ContainerNetwork>> ContainerNetwork::IsActiveMACInUse(db::Executor& ex, uint64_t node_id,
                                                                             const std::string& mac,
                                                                             const std::string& except) const {
  return ActiveInUse(ex, node_id, "mac", mac, except);
}

// Writes just the given columns to the row with this ID, whatever else the record holds. Patch
// does the same but finds the row by its natural key.
errcode::Status ContainerNetwork::Update(db::Executor& ex, const ColumnValues& columns) const {
  return db::UpdateColumns(ex, db::Statement::Of<ContainerNetwork>().ById(ID), columns).Err();
}

errcode::Status ContainerNetwork::Patch(db::Executor& ex, const ColumnValues& columns) const {
  return db::UpdateColumns(ex, Interface(*this), columns).Err();
}

// Clears the way in all four unique indexes: freeing name releases the one on node, container and
// name, and the NULLs of kReleased release those on port, QoS and queue. A new unique index on
// this table would need its column in one of the two lists.
errcode::Status ContainerNetwork::Delete(db::Executor& ex) const {
  return db::DeleteFreeingKeys(ex, db::Statement::Of<ContainerNetwork>().ById(ID), kFreedKeys, kReleased).Err();
}

// ---- container_network_whitelists ---------------------------------------------

const db::Table<ContainerNetworkWhitelist>& ContainerNetworkWhitelist::Schema() {
  using W = ContainerNetworkWhitelist;
  // Has no unique index, so the database accepts the same rule twice; GetByWhitelist can show
  // whether a rule is already there.
  static const auto t = db::Table<W>("container_network_whitelists")
                            .Base()
                            .Col(&W::NodeID, "node_id", db::UBigInt(), {.index = true})
                            .Col(&W::ContainerName, "container_name", db::Varchar(255), {.index = true})
                            .Col(&W::CIDR, "cidr", db::Varchar(255))
                            .Col(&W::Port, "port", db::BigInt())
                            .Col(&W::Protocol, "protocol", db::Varchar(255));
  return t;
}

// Matches on the complete rule. Two rules that differ only in port, such as 80 and 443, are
// different rows.
Status ContainerNetworkWhitelist::GetByWhitelist(db::Executor& ex) {
  return db::First(ex,
                   OfNode<ContainerNetworkWhitelist>(NodeID)
                       .Eq("container_name", ContainerName)
                       .Eq("cidr", CIDR)
                       .Eq("port", Port)
                       .Eq("protocol", Protocol),
                   *this);
}

Expected<std::vector<ContainerNetworkWhitelist>> GetWhitelistsByContainer(db::Executor& ex, uint64_t node_id,
                                                                          const std::string& container_name) {
  return db::Find<ContainerNetworkWhitelist>(
      ex, OfNode<ContainerNetworkWhitelist>(node_id).Eq("container_name", container_name));
}

// ---- container_volumes -------------------------------------------------------

const db::Table<ContainerVolume>& ContainerVolume::Schema() {
  using V = ContainerVolume;
  // Volume names are not protected by a unique index. "desc" is a reserved word in SQL, so
  // handwritten statements must put that column in backquotes.
  static const auto t = db::Table<V>("container_volumes")
                            .Base()
                            .Col(&V::NodeID, "node_id", db::UBigInt())
                            .Col(&V::ContainerID, "container_id", db::Varchar(64))
                            .Col(&V::ContainerName, "container_name", db::Varchar(255))
                            .Col(&V::Name, "name", db::Varchar(64))
                            .Col(&V::Desc, "desc", db::Varchar(64))
                            .Col(&V::Size, "size", db::BigInt())
                            .Col(&V::OldSize, "old_size", db::BigInt())
                            .Col(&V::HostPath, "host_path", db::LongText())
                            .Col(&V::Endpoint, "endpoint", db::LongText())
                            .Col(&V::Status, "status", db::Varchar(32))
                            .Index("idx_node_container", {"node_id", "container_id"})
                            .Index("idx_container_name", {"container_name"});
  return t;
}

namespace {

// Selects a container's volumes by name, not by container id, so volumes are still found after the
// container is recreated with a new id.
db::Statement OfContainer(const ContainerVolume& v) {
  return OfNode<ContainerVolume>(v.NodeID).Eq("container_name", v.ContainerName);
}

}  // namespace

errcode::Status ContainerVolume::Create(db::Executor& ex) { return db::Create(ex, *this); }

errcode::Status ContainerVolume::Get(db::Executor& ex) {
  return db::First(ex, OfContainer(*this).Eq("name", Name), *this);
}

errcode::Status ContainerVolume::GetByID(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<ContainerVolume>().Eq("id", ID), *this);
}

// Finds the row by node, container and volume name, so ID need not be set. As Name is part of the
// condition, this cannot rename a volume.
errcode::Status ContainerVolume::Update(db::Executor& ex) const {
  return db::Updates(ex, *this, OfContainer(*this).Eq("name", Name)).Err();
}

// Works by row ID, unlike Get and Update. The status is set along with the deletion, so the row
// itself shows its end state.
errcode::Status ContainerVolume::Delete(db::Executor& ex) const {
  return db::DeleteFreeingKeys(ex, db::Statement::Of<ContainerVolume>().ById(ID), {"name"}, {{"status", "deleted"}})
      .Err();
}

errcode::Status ContainerVolume::BatchDelete(db::Executor& ex) const {
  // Soft-deletes the container's volumes together by writing the mark directly, with the
  // executor's time. The names are left as they are, which is possible because no unique index
  // here would block a later volume of the same name.
  return db::UpdateColumns(ex, OfContainer(*this), {{"deleted_at", ex.Now()}, {"status", "deleted"}}).Err();
}

Expected<std::vector<http_common::VolumeInfo>> ContainerVolume::List(db::Executor& ex) const {
  return db::Find(ex, OfContainer(*this), VolumeInfoFields());
}

// The request's filters are added to the container's condition, so they can narrow the count but
// not reach another container's volumes.
Expected<int64_t> ContainerVolume::CountByQueries(db::Executor& ex, const http_common::Queries& q) const {
  return query::Count(ex, OfContainer(*this), q.query);
}

// ---- has --------------------------------------------------------------------

const db::Table<Ha>& Ha::Schema() {
  static const auto t = db::Table<Ha>("has")
                            .Base()
                            .Col(&Ha::ContainerName, "container_name", db::LongText())
                            .Col(&Ha::NodeID, "node_id", db::UBigInt())
                            .Col(&Ha::HaAlertType, "ha_alert_type", db::LongText())
                            .Col(&Ha::HaRestartNumber, "ha_restart_number", db::BigInt())
                            .Col(&Ha::HaRestartTimeInterval, "ha_restart_time_interval", db::BigInt())
                            .Col(&Ha::HaStatus, "ha_status", db::Bool());
  return t;
}

// A container without restart settings gives the not-found status, which callers can recognise
// with IsRecordNotFound.
Status Ha::Get(db::Executor& ex) {
  return db::First(ex, OfNode<Ha>(NodeID).Eq("container_name", ContainerName), *this);
}

}  // namespace storage::db::models
