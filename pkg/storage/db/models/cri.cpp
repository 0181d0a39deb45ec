/*
 * Describes three tables to the storage layer and turns the fields of a record into queries on
 * them. Lookups and counts mostly take their conditions from the record they are called on, so the
 * caller fills node id, name or the like beforehand. Updates mostly find the row by ID and name
 * the columns they may write, which keeps other filled fields out of the database. Variables and
 * shared directories hang on a container by its numeric row id, not by its Docker id or UUID.
 */
#include "pkg/storage/db/models/cri.h"

#include "pkg/query/query.h"
#include "pkg/storage/db/models/read_shapes.h"
#include "pkg/storage/db/models/row_impl.h"

namespace storage::db::models {

// Explicit instantiation generates the shared row methods here, where row_impl.h is visible, so
// that files which include only cri.h can link to them.
template class RowMethods<Cri>;
template class RowMethods<CriEnvironment>;
template class RowMethods<CriSharedDirectory>;

// The table description is built on the first call and kept for the life of the program, so the
// reference stays valid. The lambda is there because RunSettingsColumns needs a named table to add
// to.
const db::Table<Cri>& Cri::Schema() {
  static const auto t = [] {
    db::Table<Cri> t("cris");
    t.Base()
        .Col(&Cri::UUID, "uuid", db::Char(36), {.unique = true})
        .Col(&Cri::NodeID, "node_id", db::UBigInt())
        .Col(&Cri::Name, "name", db::Varchar(100))
        .Col(&Cri::ContainerID, "container_id", db::LongText())
        .Col(&Cri::Description, "description", db::LongText())
        .Col(&Cri::ImageName, "image_name", db::LongText())
        .Col(&Cri::ImageTag, "image_tag", db::LongText())
        .Col(&Cri::RegistryImage, "registry_image", db::LongText())
        .Col(&Cri::Status, "status", db::Varchar(191), {.def = http_common::CRIStatusInstalling})
        .Col(&Cri::RootPath, "root_path", db::LongText())
        .Col(&Cri::IsHighAvailability, "is_high_availability", db::Bool());
    // Adds level through storage_option after the container's own columns. Cri inherits
    // RunSettings, so the member pointers used there fit this row type.
    RunSettingsColumns(t);
    // Node 1 and node 2 may each have a "web", but node 1 can't have two. With node_id first, the
    // index also serves queries on the node alone.
    t.Unique("name_node_id", {"node_id", "name"});
    return t;
  }();
  return t;
}

namespace {

// Common start of the queries bound to one node. The condition is added whatever the id, unlike in
// GetByNodeOrContainerID, where zero means no condition.
db::Statement CriOfNode(uint64_t node_id) { return db::Statement::Of<Cri>().Eq("node_id", node_id); }

// Pairs members of the list item with columns of cris for ListByNodeID. Each string must match a
// column name in Cri::Schema, RunSettingsColumns or the base columns; a column not named here
// doesn't reach the item.
const db::Fields<http_common::ContainerItem>& ContainerItemFields() {
  using I = http_common::ContainerItem;
  static const auto f = db::Fields<I>()
                            .Field(&I::ID, "id")
                            .Field(&I::Name, "name")
                            .Field(&I::UUID, "uuid")
                            .Field(&I::Description, "description")
                            .Field(&I::ImageName, "image_name")
                            .Field(&I::ImageTag, "image_tag")
                            .Field(&I::Status, "status")
                            .Field(&I::IsHighAvailability, "is_high_availability")
                            .Field(&I::Level, "level")
                            .Field(&I::GraphicalLaunch, "graphical_launch")
                            .Field(&I::IPC, "ipc")
                            .Field(&I::Softstop, "softstop")
                            .Field(&I::AccessControl, "access_control")
                            .Field(&I::Cpus, "cpus");
  return f;
}

}  // namespace

errcode::Status Cri::Create(db::Executor& ex) {
  // The uuid column is unique, so two records stored with the same zero UUID would collide. A UUID
  // chosen by the caller is kept.
  if (UUID.IsZero()) UUID = uuid::UUID::New();
  return db::Create(ex, *this);
}

// Names are unique only within a node, so several rows may match and one of them is read. Use
// GetByNodeIDAndName where the node matters.
errcode::Status Cri::GetByName(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<Cri>().Eq("name", Name), *this);
}

errcode::Status Cri::GetByNodeIDAndName(db::Executor& ex) {
  return db::First(ex, CriOfNode(NodeID).Eq("name", Name), *this);
}

// The row read into `found` is dropped; only the lock of SELECT ... FOR UPDATE counts. `ex` must
// be a transaction, since with autocommit the lock would end with the statement.
errcode::Status Cri::LockByNodeIDAndName(db::Executor& ex) const {
  Cri found;
  auto s = CriOfNode(NodeID).Eq("name", Name).Select({"id"}).ForUpdate();
  // Example: the record has ID 7, and the name now belongs to a new row 9. Both conditions must
  // hold, so nothing is found and row 9 isn't taken for the old container.
  if (ID != 0) s.ById(ID);
  return db::First(ex, s, found);
}

errcode::Status Cri::GetByUUID(db::Executor& ex) {
  // The comparison is on text, so it relies on String() giving the same form that Encode writes to
  // the column.
  return db::First(ex, db::Statement::Of<Cri>().Eq("uuid", UUID.String()), *this);
}

// The result is a separate record and this one stays unchanged. Its other fields hold their
// initial values, not the stored ones, so don't take it for the whole row.
Expected<Cri> Cri::GetByNodeAndContainerID(db::Executor& ex) const {
  Cri found;
  if (errcode::Status st =
          db::First(ex, CriOfNode(NodeID).Select({"id", "name"}).Eq("container_id", ContainerID), found);
      !st.Ok())
    return st;
  return found;
}

// Given both values, the conditions are joined with AND despite the name: node 2 with a Docker id
// of node 1 finds nothing. Node 0 with "d9" searches every node, and node 2 with "" reads that
// node's first container.
errcode::Status Cri::GetByNodeOrContainerID(db::Executor& ex, uint64_t node_id, const std::string& container_id) {
  auto s = db::Statement::Of<Cri>();
  if (node_id != 0) s.Eq("node_id", node_id);
  if (!container_id.empty()) s.Eq("container_id", container_id);
  return db::First(ex, s, *this);
}

// Several containers may share an IPC group; one is read, and it overwrites this record, its name
// included.
errcode::Status Cri::GetByNodeIDAndIpc(db::Executor& ex) {
  return db::First(ex, CriOfNode(NodeID).Eq("ipc", IPC), *this);
}

// Counts across nodes, since the record's node id takes no part.
Expected<int64_t> Cri::GetCountByRegistryImage(db::Executor& ex) const {
  return db::Count(ex, db::Statement::Of<Cri>().Eq("registry_image", RegistryImage));
}

Expected<int64_t> Cri::CountByNodeID(db::Executor& ex) const { return db::Count(ex, CriOfNode(NodeID)); }

// The filters narrow the count further; the node condition stays in force whatever they contain.
Expected<int64_t> Cri::Count(db::Executor& ex, const http_common::Query& filters) const {
  return query::Count(ex, CriOfNode(NodeID), filters);
}

Expected<int64_t> Cri::CountByNodeAndIpc(db::Executor& ex) const {
  return db::Count(ex, CriOfNode(NodeID).Eq("ipc", IPC));
}

Expected<std::vector<std::string>> Cri::GetNameByNodeID(db::Executor& ex) const {
  auto rows = db::Find<Cri>(ex, CriOfNode(NodeID).Select({"name"}));
  if (!rows) return rows.Err();
  std::vector<std::string> names;
  names.reserve(rows->size());
  // The rows are discarded after the loop, so their strings can be moved instead of copied.
  for (auto& r : *rows) names.push_back(std::move(r.Name));
  return names;
}

Expected<std::vector<http_common::ContainerItem>> Cri::ListByNodeID(db::Executor& ex,
                                                                    const http_common::Queries& q) const {
  // The node condition comes first, then query::List applies the filters and page from `q` and
  // fills items through ContainerItemFields.
  return query::List(ex, CriOfNode(NodeID), q, ContainerItemFields());
}

// Takes the node from the argument and ignores the record's own NodeID.
Expected<std::vector<Cri>> Cri::ListByMonitor(db::Executor& ex, uint64_t node_id) const {
  return db::Find<Cri>(ex, CriOfNode(node_id));
}

Expected<std::vector<Cri>> Cri::ListIpcByNodeID(db::Executor& ex) const {
  // The id isn't selected, so it reads as 0 in the results and can't be used to address the rows.
  return db::Find<Cri>(ex, CriOfNode(NodeID).Select({"name", "ipc"}));
}

errcode::Status Cri::UpdateRootPath(db::Executor& ex) const {
  // One statement covers all three columns, so a caller can store the outcome of a start at once,
  // or fill just one field and leave the other two as stored.
  return db::Updates(ex, *this, db::Statement::Of<Cri>().ById(ID).Select({"root_path", "status", "container_id"}))
      .Err();
}

errcode::Status Cri::UpdateStatus(db::Executor& ex) const {
  return db::Updates(ex, *this, db::Statement::Of<Cri>().ById(ID).Select({"status"})).Err();
}

// Tag and pull reference go out in one statement, so no reader sees a new tag beside the old
// reference.
errcode::Status Cri::UpdateVersion(db::Executor& ex) const {
  return db::Updates(ex, *this, db::Statement::Of<Cri>().ById(ID).Select({"image_tag", "registry_image"})).Err();
}

errcode::Status Cri::UpdateIsHighAvailability(db::Executor& ex, bool flag) const {
  // The flag and nothing else: unlike the other updates, this one leaves
  // updated_at as it was.
  std::vector<db::Value> args{flag};
  // Placeholders are filled in order: the flag is already in `args`, and the values of the WHERE
  // part must follow it. The table and column names are spelled out here, so a rename in Schema
  // has to be repeated.
  std::string sql = "UPDATE `cris` SET `is_high_availability` = ?" + CriOfNode(NodeID).Eq("name", Name).WhereSQL(args);
  return ex.Exec(sql, args).Err();
}

// ---- environment variables and shared directories ----------------------------

Expected<std::vector<http_common::Env>> Cri::ListEnvs(db::Executor& ex, uint64_t container_id) const {
  return db::Find(ex, db::Statement::Of<CriEnvironment>().Eq("container_id", container_id), EnvFields());
}

// Each row must already carry its ContainerID; it isn't filled in from this record. The vector
// isn't const because the new row ids are written back.
errcode::Status Cri::CreateEnvs(db::Executor& ex, std::vector<CriEnvironment>& envs) const {
  return db::CreateMany(ex, envs);
}

errcode::Status Cri::DeleteEnvs(db::Executor& ex) const {
  // Unscoped takes in rows already marked deleted, such as those left by DeleteEnvsWithoutUUID.
  // Without it they would stay in the table.
  return db::HardDelete(ex, db::Statement::Of<CriEnvironment>().Unscoped().Eq("container_id", ID)).Err();
}

errcode::Status Cri::DeleteEnvsWithoutUUID(db::Executor& ex) const {
  // KEY is a reserved word in MariaDB, hence the backticks in the hand-written condition.
  return db::SoftDelete(ex, db::Statement::Of<CriEnvironment>().Eq("container_id", ID).Where("`key` <> ?", {"UUID"}))
      .Err();
}

Expected<std::vector<http_common::ShareDirectoryItem>> Cri::ListShareDirectories(db::Executor& ex,
                                                                                 uint64_t container_id) const {
  return db::Find(ex, db::Statement::Of<CriSharedDirectory>().Eq("container_id", container_id), ShareDirectoryFields());
}

errcode::Status Cri::CreateSharedDirectories(db::Executor& ex, std::vector<CriSharedDirectory>& dirs) const {
  return db::CreateMany(ex, dirs);
}

errcode::Status Cri::DeleteShareDirectories(db::Executor& ex) const {
  return db::HardDelete(ex, db::Statement::Of<CriSharedDirectory>().Unscoped().Eq("container_id", ID)).Err();
}

// Key carries no unique index, so the table itself accepts the same variable twice for one
// container.
const db::Table<CriEnvironment>& CriEnvironment::Schema() {
  using E = CriEnvironment;
  static const auto t = db::Table<E>("cri_environments")
                            .Base()
                            .Col(&E::ContainerID, "container_id", db::UBigInt(), {.index = true})
                            .Col(&E::Key, "key", db::LongText())
                            .Col(&E::Value, "value", db::LongText());
  return t;
}

Status CriEnvironment::Update(db::Executor& ex) const {
  // ContainerID isn't among the selected columns, so an update can't move a variable to another
  // container.
  return db::Updates(ex, *this, db::Statement::Of<CriEnvironment>().ById(ID).Select({"key", "value"})).Err();
}

Status CriEnvironment::Delete(db::Executor& ex) const {
  return db::HardDelete(ex, db::Statement::Of<CriEnvironment>().Unscoped().ById(ID)).Err();
}

const db::Table<CriSharedDirectory>& CriSharedDirectory::Schema() {
  using D = CriSharedDirectory;
  static const auto t = db::Table<D>("cri_shared_directories")
                            .Base()
                            .Col(&D::ContainerID, "container_id", db::UBigInt())
                            .Col(&D::Source, "source", db::LongText())
                            .Col(&D::Target, "target", db::LongText())
                            .Col(&D::Readonly, "readonly", db::Bool());
  return t;
}

Status CriSharedDirectory::Update(db::Executor& ex) const {
  // Explicit column values are written even when empty. A record-based update would skip false,
  // and a directory could never go from read-only back to writable. The caller must therefore fill
  // all three fields, not only the changed one.
  return db::UpdateColumns(ex, db::Statement::Of<CriSharedDirectory>().ById(ID),
                           {{"source", Source}, {"target", Target}, {"readonly", Readonly}})
      .Err();
}

Status CriSharedDirectory::Delete(db::Executor& ex) const {
  return db::HardDelete(ex, db::Statement::Of<CriSharedDirectory>().Unscoped().ById(ID)).Err();
}

}  // namespace storage::db::models
