/*
 * Stores container templates as one row in templates plus rows in eight child tables, tied to it
 * by template_id. Template is the entry point for the children: it lists them, counts some and
 * inserts them in bulk, while single rows go through the methods of the child records and
 * GetOfTemplate. The lists share a few helpers that combine a condition on the template id with a
 * set of fields to bind, so most of them return web API items rather than table records. The forms
 * without id serve the export, where row ids would mean nothing. The rest declares the tables and
 * the updates that write chosen columns only.
 */
#include "pkg/storage/db/models/template.h"

#include "pkg/query/query.h"
#include "pkg/storage/db/models/read_shapes.h"
#include "pkg/storage/db/models/row_impl.h"

namespace storage::db::models {

// The bodies of RowMethods come from row_impl.h, so each record has to be instantiated in a source
// that includes it. A new child record without a line here compiles but fails to link where its
// shared methods are called.
template class RowMethods<Template>;
template class RowMethods<TemplateEnvironment>;
template class RowMethods<TemplateSharedDirectory>;
template class RowMethods<TemplateNetwork>;
template class RowMethods<TemplateFile>;
template class RowMethods<TemplateProc>;
template class RowMethods<TemplateNetworkWhitelist>;
template class RowMethods<TemplateNetworkProcessWhitelist>;
template class RowMethods<TemplateVolume>;

const db::Table<Template>& Template::Schema() {
  // Built once, on the first call, and kept for the life of the program; the lambda is there
  // because RunSettingsColumns has to be called between the two column chains.
  static const auto t = [] {
    using T = Template;
    db::Table<T> t("templates");
    t.Base()
        .Col(&T::Name, "name", db::Varchar(255), {.not_null = true, .unique = true, .index = true})
        .Col(&T::Description, "description", db::Text())
        .Col(&T::IsHighAvailability, "is_high_availability", db::Bool())
        .Col(&T::HaAlertType, "ha_alert_type", db::LongText())
        .Col(&T::HaRestartNumber, "ha_restart_number", db::BigInt())
        .Col(&T::HaRestartTimeInterval, "ha_restart_time_interval", db::BigInt());
    // Works on t in place, which is why the chain is broken here and its result is not used.
    RunSettingsColumns(t);
    // These four switches declare false as their default, unlike is_high_availability above, which
    // declares none.
    t.Col(&T::Debug, "debug", db::Bool(), {.def = false})
        .Col(&T::ProcessMode, "process_mode", db::Bool(), {.def = false})
        .Col(&T::KeyFile, "key_file", db::Bool(), {.def = false})
        .Col(&T::NetworkProcessMode, "network_process_mode", db::Bool(), {.def = false});
    return t;
  }();
  return t;
}

namespace {

// A child table: the base record and the template's id.
template <class R>
db::Table<R> ChildTable(std::string name) {
  db::Table<R> t(std::move(name));
  // TemplateID is a member of the common base TemplateChild, so this one declaration serves all
  // the child records. The callers append their own columns to the table returned.
  t.Base().Col(&TemplateChild::TemplateID, "template_id", db::UBigInt(), {.not_null = true});
  return t;
}

// The condition shared by lists and counts: the live rows of R that belong to the template.
template <class R>
db::Statement OfTemplate(uint64_t template_id) {
  return db::Statement::Of<R>().Eq("template_id", template_id);
}

// R names the table that is queried and Item the type that is filled, so the rows become API items
// without passing through a table record. The names in `fields` must be columns of R's table.
template <class R, class Item>
Expected<std::vector<Item>> Children(db::Executor& ex, uint64_t template_id, const db::Fields<Item>& fields) {
  return db::Find(ex, OfTemplate<R>(template_id), fields);
}

// A count that fails gives 0, so 0 stands for no rows as well as for an error; use a list where
// the two must be told apart.
template <class R>
int64_t CountChildren(db::Executor& ex, uint64_t template_id) {
  return db::Count(ex, OfTemplate<R>(template_id)).ValueOr(0);
}

const db::Fields<http_common::KeyFileItem>& KeyFileItemFields(bool with_id) {
  using K = http_common::KeyFileItem;
  // WithOrWithoutID keeps its two field sets in statics of its own instantiation, and each lambda
  // has its own type, so these sets are built once and not shared with another function's. The
  // lambda names only the content columns; the ids are added there.
  return WithOrWithoutID<K>(with_id, [](db::Fields<K> f) {
    return f.Field(&K::AbsolutePath, "absolute_path")
        .Field(&K::DeleteProtection, "delete_protection")
        .Field(&K::ModifyProtection, "modify_protection");
  });
}

const db::Fields<http_common::ProcessItem>& ProcessItemFields(bool with_id) {
  using P = http_common::ProcessItem;
  return WithOrWithoutID<P>(with_id, [](db::Fields<P> f) { return f.Field(&P::AbsolutePath, "absolute_path"); });
}

const db::Fields<http_common::ContainerNetworkProcessWhitelist>& ProcessPathFields(bool with_id) {
  using P = http_common::ContainerNetworkProcessWhitelist;
  return WithOrWithoutID<P>(with_id, [](db::Fields<P> f) { return f.Field(&P::ProcessPath, "process_path"); });
}

// Has no with_id switch because its one user, ListVolumesWithoutID, never wants the ids;
// GetTemplateVolumes returns whole records instead.
const db::Fields<http_common::TemplateVolumeItem>& VolumeItemFields() {
  using V = http_common::TemplateVolumeItem;
  static const auto f = db::Fields<V>()
                            .Field(&V::Name, "name")
                            .Field(&V::Desc, "desc")
                            .Field(&V::Size, "size")
                            .Field(&V::Endpoint, "endpoint");
  return f;
}

}  // namespace

Expected<Template::Page> Template::List(db::Executor& ex, const http_common::Queries& q) const {
  // The total is counted without q, which shapes only the items below: with 25 templates and a q
  // that selects 10 of them, the page holds 10 items and a total of 25. The two are separate
  // statements, so unless ex is a transaction a template created in between can show in one and
  // not the other.
  auto total = db::Count(ex, db::Statement::Of<Template>());
  if (!total) return total.Err();
  auto items = query::List<Template>(ex, db::Statement::Of<Template>(), q);
  if (!items) return items.Err();
  return Page{std::move(*items), *total};
}

// Name is the input, and the row found overwrites the whole record, its ID included.
Status Template::GetByName(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<Template>().Eq("name", Name), *this);
}

// Writes just the columns named in `sets`, for the row with this record's ID; the record's other
// fields are neither read nor stored. The shared Update saves every column instead, so it needs a
// record that was loaded first. The names are column names, such as "key_file", not member names.
Status Template::UpdateFields(db::Executor& ex, const std::vector<std::pair<std::string, db::Value>>& sets) const {
  return db::UpdateColumns(ex, db::Statement::Of<Template>().ById(ID), sets).Err();
}

// The row is both the question and the answer: its ID and TemplateID must be set beforehand, and
// the match fills the rest. Requiring both keeps a child within its template: if row 7 belongs to
// template 2, asking for 7 with TemplateID 3 does not find it.
template <class R>
Status GetOfTemplate(db::Executor& ex, R& row) {
  return db::First(ex, db::Statement::Of<R>().ById(row.ID).Eq("template_id", row.TemplateID), row);
}
// The template's body is in this source, so every type that other sources call it with needs a
// line here.
template Status GetOfTemplate(db::Executor&, TemplateEnvironment&);
template Status GetOfTemplate(db::Executor&, TemplateSharedDirectory&);
template Status GetOfTemplate(db::Executor&, TemplateNetwork&);
template Status GetOfTemplate(db::Executor&, TemplateFile&);
template Status GetOfTemplate(db::Executor&, TemplateProc&);
template Status GetOfTemplate(db::Executor&, TemplateNetworkWhitelist&);
template Status GetOfTemplate(db::Executor&, TemplateNetworkProcessWhitelist&);
template Status GetOfTemplate(db::Executor&, TemplateVolume&);

// As in the other lists that take template_id, the argument picks the template and this record's
// own ID plays no part, so an empty Template will do.
Expected<std::vector<http_common::Env>> Template::ListEnvs(db::Executor& ex, uint64_t template_id) const {
  return Children<TemplateEnvironment>(ex, template_id, EnvFields(true));
}
Expected<std::vector<http_common::Env>> Template::ListEnvsWithoutID(db::Executor& ex, uint64_t template_id) const {
  return Children<TemplateEnvironment>(ex, template_id, EnvFields(false));
}
// The rows are inserted as they come: the caller sets TemplateID in each of them first, since
// neither this record's ID nor anything else here fills it in. The same holds for the other bulk
// inserts below.
Status Template::CreateEnvs(db::Executor& ex, std::vector<TemplateEnvironment>& rows) const {
  return db::CreateMany(ex, rows);
}

Expected<std::vector<http_common::ShareDirectoryItem>> Template::ListSharedDirectories(db::Executor& ex,
                                                                                       uint64_t template_id) const {
  return Children<TemplateSharedDirectory>(ex, template_id, ShareDirectoryFields(true));
}
Expected<std::vector<http_common::ShareDirectoryItem>> Template::ListSharedDirectoriesWithoutID(
    db::Executor& ex, uint64_t template_id) const {
  return Children<TemplateSharedDirectory>(ex, template_id, ShareDirectoryFields(false));
}
Status Template::CreateSharedDirectories(db::Executor& ex, std::vector<TemplateSharedDirectory>& rows) const {
  return db::CreateMany(ex, rows);
}

Expected<std::vector<http_common::NetworkItem>> Template::ListNetworks(db::Executor& ex, uint64_t template_id) const {
  return Children<TemplateNetwork>(ex, template_id, NetworkItemFields(true));
}
Expected<std::vector<http_common::NetworkItem>> Template::ListNetworksWithoutID(db::Executor& ex,
                                                                                uint64_t template_id) const {
  return Children<TemplateNetwork>(ex, template_id, NetworkItemFields(false));
}
// Unlike the lists, the counts go by this record's own ID, which must be set.
int64_t Template::GetNetworkCount(db::Executor& ex) const { return CountChildren<TemplateNetwork>(ex, ID); }
Status Template::CreateNetworks(db::Executor& ex, std::vector<TemplateNetwork>& rows) const {
  return db::CreateMany(ex, rows);
}

Expected<std::vector<http_common::KeyFileItem>> Template::ListKeyFiles(db::Executor& ex, uint64_t template_id) const {
  return Children<TemplateFile>(ex, template_id, KeyFileItemFields(true));
}
Expected<std::vector<http_common::KeyFileItem>> Template::ListKeyFilesWithoutID(db::Executor& ex,
                                                                                uint64_t template_id) const {
  return Children<TemplateFile>(ex, template_id, KeyFileItemFields(false));
}
Status Template::CreateKeyFiles(db::Executor& ex, std::vector<TemplateFile>& rows) const {
  return db::CreateMany(ex, rows);
}

Expected<std::vector<http_common::ProcessItem>> Template::ListProcesses(db::Executor& ex, uint64_t template_id) const {
  return Children<TemplateProc>(ex, template_id, ProcessItemFields(true));
}
Expected<std::vector<http_common::ProcessItem>> Template::ListProcessesWithoutID(db::Executor& ex,
                                                                                 uint64_t template_id) const {
  return Children<TemplateProc>(ex, template_id, ProcessItemFields(false));
}
Status Template::CreateProcesses(db::Executor& ex, std::vector<TemplateProc>& rows) const {
  return db::CreateMany(ex, rows);
}

// Returns the table's records themselves, ids included, and not API items as the neighbouring
// lists do; there is no form without id.
Expected<std::vector<TemplateNetworkWhitelist>> Template::ListNetworkWhiteList(db::Executor& ex,
                                                                               uint64_t template_id) const {
  return db::Find<TemplateNetworkWhitelist>(ex, OfTemplate<TemplateNetworkWhitelist>(template_id));
}
Status Template::CreateNetworkWhiteList(db::Executor& ex, std::vector<TemplateNetworkWhitelist>& rows) const {
  return db::CreateMany(ex, rows);
}

Expected<std::vector<http_common::ContainerNetworkProcessWhitelist>> Template::ListNetworkProcessWhiteList(
    db::Executor& ex, uint64_t template_id) const {
  return Children<TemplateNetworkProcessWhitelist>(ex, template_id, ProcessPathFields(true));
}
Expected<std::vector<http_common::ContainerNetworkProcessWhitelist>> Template::ListNetworkProcessWhiteListWithoutId(
    db::Executor& ex, uint64_t template_id) const {
  return Children<TemplateNetworkProcessWhitelist>(ex, template_id, ProcessPathFields(false));
}
Status Template::CreateNetworkProcessWhiteList(db::Executor& ex,
                                               std::vector<TemplateNetworkProcessWhitelist>& rows) const {
  return db::CreateMany(ex, rows);
}

// Goes by this record's ID, whereas ListVolumesWithoutID takes the template as an argument.
Expected<std::vector<TemplateVolume>> Template::GetTemplateVolumes(db::Executor& ex) const {
  return db::Find<TemplateVolume>(ex, OfTemplate<TemplateVolume>(ID));
}
Expected<std::vector<http_common::TemplateVolumeItem>> Template::ListVolumesWithoutID(db::Executor& ex,
                                                                                      uint64_t template_id) const {
  return Children<TemplateVolume>(ex, template_id, VolumeItemFields());
}
int64_t Template::GetDiskCount(db::Executor& ex) const { return CountChildren<TemplateVolume>(ex, ID); }
Status Template::CreateVolumes(db::Executor& ex, std::vector<TemplateVolume>& rows) const {
  return db::CreateMany(ex, rows);
}

// ---- the child tables -----------------------------------------------------------

const db::Table<TemplateEnvironment>& TemplateEnvironment::Schema() {
  using E = TemplateEnvironment;
  // `key` is a reserved word in MySQL, so any statement written by hand for this table has to
  // quote the column.
  static const auto t = ChildTable<E>("template_environments")
                            .Col(&E::Key, "key", db::LongText())
                            .Col(&E::Value, "value", db::LongText());
  return t;
}

// Hides the shared Update. Select restricts the write to the two content columns, so a record
// holding just the ID, key and value cannot overwrite the row's template_id.
Status TemplateEnvironment::Update(db::Executor& ex) const {
  return db::Updates(ex, *this, db::Statement::Of<TemplateEnvironment>().ById(ID).Select({"key", "value"})).Err();
}

const db::Table<TemplateSharedDirectory>& TemplateSharedDirectory::Schema() {
  using D = TemplateSharedDirectory;
  static const auto t = ChildTable<D>("template_shared_directories")
                            .Col(&D::Source, "source", db::LongText())
                            .Col(&D::Target, "target", db::LongText())
                            .Col(&D::Readonly, "readonly", db::Bool());
  return t;
}

// Names its columns one by one, and Readonly is passed whatever its value, so false can be stored
// over true. A column added to the table must be added here as well, or edits of it are not saved.
Status TemplateSharedDirectory::Update(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<TemplateSharedDirectory>().ById(ID),
                           {{"source", Source}, {"target", Target}, {"readonly", Readonly}})
      .Err();
}

const db::Table<TemplateNetwork>& TemplateNetwork::Schema() {
  using N = TemplateNetwork;
  // Both unique keys begin with template_id: one template cannot use a name or an IP twice, while
  // two templates may each have a network of the same name. A soft-deleted row still occupies its
  // keys in such an index unless its deletion frees them through kFreedKeys.
  static const auto t = ChildTable<N>("template_networks")
                            .Col(&N::Name, "name", db::Varchar(64))
                            .Col(&N::IP, "ip", db::Varchar(64))
                            .Col(&N::Netmask, "netmask", db::Varchar(64))
                            .Col(&N::Gateway, "gateway", db::Varchar(64))
                            .Col(&N::Mac, "mac", db::Varchar(64))
                            .Col(&N::PlatformNetwork, "platform_network", db::Varchar(64))
                            .Unique("tid_name", {"template_id", "name"})
                            .Unique("tid_ip", {"template_id", "ip"});
  return t;
}

// Leaves template_id out, so an edit cannot move a network to another template. Changing the name
// or the IP to one that another row of the template holds fails on the unique keys.
Status TemplateNetwork::Update(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<TemplateNetwork>().ById(ID),
                           {{"name", Name},
                            {"ip", IP},
                            {"netmask", Netmask},
                            {"gateway", Gateway},
                            {"mac", Mac},
                            {"platform_network", PlatformNetwork}})
      .Err();
}

const db::Table<TemplateFile>& TemplateFile::Schema() {
  using F = TemplateFile;
  // Despite its name, the index covers the template and the path: a path is protected once per
  // template, with both switches on that single row.
  static const auto t = ChildTable<F>("template_files")
                            .Col(&F::AbsolutePath, "absolute_path", db::Varchar(512))
                            .Col(&F::DeleteProtection, "delete_protection", db::Bool())
                            .Col(&F::ModifyProtection, "modify_protection", db::Bool())
                            .Unique("idx_node_name_path", {"template_id", "absolute_path"});
  return t;
}

const db::Table<TemplateProc>& TemplateProc::Schema() {
  using P = TemplateProc;
  static const auto t = ChildTable<P>("template_procs")
                            .Col(&P::AbsolutePath, "absolute_path", db::Varchar(512))
                            .Unique("idx_name_path", {"template_id", "absolute_path"});
  return t;
}

const db::Table<TemplateNetworkWhitelist>& TemplateNetworkWhitelist::Schema() {
  using W = TemplateNetworkWhitelist;
  // All four columns make up the key, so one CIDR may appear with port 80 and again with port 443,
  // or under another protocol; only an exact repeat within the template is refused.
  static const auto t = ChildTable<W>("template_network_whitelists")
                            .Col(&W::CIDR, "cidr", db::Varchar(255))
                            .Col(&W::Port, "port", db::BigInt())
                            .Col(&W::Protocol, "protocol", db::Varchar(255))
                            .Unique("tid_cidr_port_protocol", {"template_id", "cidr", "port", "protocol"});
  return t;
}

const db::Table<TemplateNetworkProcessWhitelist>& TemplateNetworkProcessWhitelist::Schema() {
  using P = TemplateNetworkProcessWhitelist;
  static const auto t =
      ChildTable<P>("template_network_process_whitelists")
          .Col(&P::ProcessPath, "process_path", db::Varchar(512), {.not_null = true, .comment = "进程绝对路径"})
          .Unique("tid_path", {"template_id", "process_path"});
  return t;
}

const db::Table<TemplateVolume>& TemplateVolume::Schema() {
  using V = TemplateVolume;
  // `desc` is reserved in MySQL and needs quoting in statements written by hand. The key name
  // tid_name also occurs in template_networks, which is allowed because index names are local to
  // their table.
  static const auto t = ChildTable<V>("template_volumes")
                            .Col(&V::Name, "name", db::Varchar(64))
                            .Col(&V::Desc, "desc", db::Varchar(255))
                            .Col(&V::Size, "size", db::BigInt())
                            .Col(&V::Endpoint, "endpoint", db::Varchar(255))
                            .Unique("tid_name", {"template_id", "name"});
  return t;
}

}  // namespace storage::db::models
