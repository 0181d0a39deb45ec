// The table records on a real MariaDB: the schema the migration creates,
// and the query methods whose behaviour callers rely on.
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/migrate.h"
#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/audit.h"
#include "pkg/storage/db/models/ipc.h"
#include "pkg/storage/db/models/models_testing.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/setting.h"
#include "pkg/storage/db/models/stats.h"
#include "pkg/storage/db/models/tables.h"
#include "pkg/storage/db/models/user.h"
#include "tests/support/test_db.h"

namespace storage::db::models {
namespace {

using testsupport::TestDB;
using namespace std::chrono_literals;

// Every index of the schema as "table index U|- col,col".
std::set<std::string> Indexes(DB& admin, const std::string& schema) {
  // Gives one row per index, with its columns joined in key order, so two keys over the same
  // columns in another order compare as different.
  auto rows = admin.Query(
      "SELECT table_name, index_name, non_unique, GROUP_CONCAT(column_name ORDER BY seq_in_index) FROM "
      "information_schema.statistics WHERE table_schema = ? GROUP BY table_name, index_name, non_unique",
      {schema});
  // ASSERT needs a void function, so a failed query is recorded here and the empty set returned
  // below then fails the caller's comparison as well.
  EXPECT_TRUE(rows.Ok()) << rows.Message();
  std::set<std::string> out;
  if (!rows.Ok()) return out;
  // A non_unique of 0 gives U. A value that cannot be read falls back to 1 and shows as a dash, so
  // it cannot pass for a unique key.
  for (const auto& r : rows->rows)
    out.insert(r[0].Text() + " " + r[1].Text() + " " + (r[2].Int().ValueOr(1) ? "-" : "U") + " " + r[3].Text());
  return out;
}

// Flattens the column definitions and indexes of a schema into one text, so that two states can be
// compared with a single equality. The rows are ordered by table and position, because an
// unordered result could differ between two reads of the same schema.
std::string Snapshot(DB& admin, const std::string& schema) {
  auto cols = admin.Query(
      "SELECT table_name, column_name, column_type, is_nullable, IFNULL(column_default, 'none'), column_comment "
      "FROM information_schema.columns WHERE table_schema = ? ORDER BY table_name, ordinal_position",
      {schema});
  EXPECT_TRUE(cols.Ok());
  std::string s;
  for (const auto& r : cols->rows)
    for (const auto& v : r) s += v.Text() + "|";
  // The set iterates in sorted order, which keeps this half of the text stable too.
  for (const auto& i : Indexes(admin, schema)) s += i + "\n";
  return s;
}

TEST(SchemaTest, MigrationCreatesExactlyTheseTablesAndKeysAndAgainChangesNothing) {
  // The migration order.
  const std::vector<std::string> order = {"users",
                                          "nodes",
                                          "node_files",
                                          "captchas",
                                          "tokens",
                                          "login_error_records",
                                          "audits",
                                          "cris",
                                          "system_stats",
                                          "container_stats",
                                          "images",
                                          "settings",
                                          "cri_environments",
                                          "cri_shared_directories",
                                          "alerts",
                                          "has",
                                          "ipcs",
                                          "container_security_modes",
                                          "container_files",
                                          "container_procs",
                                          "container_networks",
                                          "container_network_process_whitelist_items",
                                          "node_network_process_whitelist_items",
                                          "node_network_process_whitelist_configs",
                                          "container_network_process_whitelist_configs",
                                          "container_network_whitelists",
                                          "node_network_whitelists",
                                          "templates",
                                          "template_environments",
                                          "template_shared_directories",
                                          "container_volumes",
                                          "template_networks",
                                          "template_files",
                                          "template_procs",
                                          "template_network_whitelists",
                                          "template_network_process_whitelists",
                                          "template_volumes"};
  // Compared as a list, because the order of migration counts here; the names read from the
  // database below are compared as a set, since that query asks for no order.
  std::vector<std::string> migrated;
  for (const TableDef* d : AllTables()) migrated.push_back(d->name);
  EXPECT_EQ(migrated, order);

  // The schema is already migrated once this object exists, so the test can read its tables at
  // once.
  TestDB t;
  auto tables =
      t.admin().Query("SELECT table_name FROM information_schema.tables WHERE table_schema = ?", {t.schema()});
  ASSERT_TRUE(tables.Ok());
  std::set<std::string> names;
  for (const auto& r : tables->rows) names.insert(r[0].Text());
  EXPECT_EQ(names, std::set<std::string>(order.begin(), order.end()));

  // The comparison works both ways: an index too many fails it just like a missing one. An entry
  // reads table, index, U for unique, then the columns, so "container_stats PRIMARY U id,ip" is a
  // primary key over two columns. The tokens table is listed with its one index and no primary
  // key.
  std::set<std::string> want = {
      "users PRIMARY U id",
      "users name U name",
      "users idx_name_passwd - name,passwd",
      "users idx_users_deleted_at - deleted_at",
      "nodes PRIMARY U id",
      "nodes name U name",
      "nodes idx_nodes_deleted_at - deleted_at",
      "node_files PRIMARY U id",
      "node_files idx_node_path U node_id,absolute_path",
      "node_files idx_node_files_deleted_at - deleted_at",
      "captchas PRIMARY U id",
      "captchas idx_captchas_captcha_key - captcha_key",
      "captchas idx_captchas_client_ip - client_ip",
      "tokens idx_tokens_refreshtoken - refreshtoken",
      "login_error_records PRIMARY U id",
      "login_error_records idx_user_times - user_name,times",
      "audits PRIMARY U id",
      "audits idx_audits_created_at - created_at",
      "audits idx_audits_deleted_at - deleted_at",
      "audits idx_audits_user_name - user_name",
      "audits idx_audits_event_type - event_type",
      "audits idx_audits_operation_type - operation_type",
      "audits idx_objtype_obj - object_type,object_name",
      "audits idx_audits_node_id - node_id",
      "audits idx_audits_result - result",
      "system_stats PRIMARY U id",
      "system_stats idx_system_stats_deleted_at - deleted_at",
      "system_stats idx_system_stats_ip_type_created - ip,type,created_at",
      "system_stats idx_system_stats_ip_created - ip,created_at",
      "system_stats idx_system_stats_type_created - type,created_at",
      "container_stats PRIMARY U id,ip",
      "container_stats idx_container_stats_deleted_at - deleted_at",
      "container_stats idx_container_stats_ip_type_created - ip,type,created_at",
      "container_stats idx_container_stats_ip_created - ip,created_at",
      "container_stats idx_container_stats_type_created - type,created_at",
      "settings PRIMARY U id",
      "settings name U name",
      "alerts PRIMARY U id",
      "alerts idx_alerts_node_type - node_id,alert_type",
      "alerts idx_alerts_node_unread - node_id,readed,alert_type,alert_object",
      "ipcs PRIMARY U id",
      "ipcs nodeid_name U node_id,name",
      "ipcs idx_ipcs_deleted_at - deleted_at",
      "node_network_process_whitelist_items PRIMARY U id",
      "node_network_process_whitelist_items idx_node_path - node_id",
      "node_network_process_whitelist_items idx_node_network_process_whitelist_items_deleted_at - deleted_at",
      "node_network_process_whitelist_configs PRIMARY U id",
      "node_network_process_whitelist_configs node_id U node_id",
      "node_network_process_whitelist_configs idx_node_network_process_whitelist_configs_deleted_at - deleted_at",
      "node_network_whitelists PRIMARY U id",
      "node_network_whitelists idx_node_network_whitelists_deleted_at - deleted_at",
      // Containers, images, templates: their own keys; the base record's
      // two are added below.
      "cris uuid U uuid",
      "cris name_node_id U node_id,name",
      "cris idx_cris_ipc - ipc",
      "cri_environments idx_cri_environments_container_id - container_id",
      "container_security_modes name_node_id U node_id,name",
      "container_files idx_node_name_path U node_id,name,absolute_path",
      "container_procs idx_node_name_path U node_id,name,absolute_path",
      "container_networks idx_node_container_netname U node_id,container_name,name",
      "container_networks idx_host_interface U host_interface",
      "container_networks idx_qos_host_interface U egress_qos_id",
      "container_networks idx_queue_host_interface U egress_queue_id",
      "container_network_process_whitelist_items idx_node_container_name_path U node_id,container_name,process_path",
      "container_network_process_whitelist_configs idx_node_container_name U node_id,container_name",
      "container_network_whitelists idx_container_network_whitelists_node_id - node_id",
      "container_network_whitelists idx_container_network_whitelists_container_name - container_name",
      "container_volumes idx_node_container - node_id,container_id",
      "container_volumes idx_container_name - container_name",
      "templates name U name",
      "templates idx_templates_name - name",
      "templates idx_templates_ipc - ipc",
      "template_networks tid_name U template_id,name",
      "template_networks tid_ip U template_id,ip",
      "template_files idx_node_name_path U template_id,absolute_path",
      "template_procs idx_name_path U template_id,absolute_path",
      "template_network_whitelists tid_cidr_port_protocol U template_id,cidr,port,protocol",
      "template_network_process_whitelists tid_path U template_id,process_path",
      "template_volumes tid_name U template_id,name",
  };
  // Adds the two keys each of these tables gets from the base record. For cris they are "cris
  // PRIMARY U id" and "cris idx_cris_deleted_at - deleted_at". Some tables, images among them,
  // have no other index and so appear only here.
  for (const char* table : {"cris",
                            "images",
                            "cri_environments",
                            "cri_shared_directories",
                            "has",
                            "container_security_modes",
                            "container_files",
                            "container_procs",
                            "container_networks",
                            "container_network_process_whitelist_items",
                            "container_network_process_whitelist_configs",
                            "container_network_whitelists",
                            "templates",
                            "template_environments",
                            "template_shared_directories",
                            "container_volumes",
                            "template_networks",
                            "template_files",
                            "template_procs",
                            "template_network_whitelists",
                            "template_network_process_whitelists",
                            "template_volumes"}) {
    want.insert(std::string(table) + " PRIMARY U id");
    want.insert(fmt::format("{0} idx_{0}_deleted_at - deleted_at", table));
  }
  EXPECT_EQ(Indexes(t.admin(), t.schema()), want);

  // Samples of the column comments, which must come back from the database character for
  // character, Chinese text included.
  struct Comment {
    const char* table;
    const char* column;
    const char* text;
  } comments[] = {
      {"node_network_process_whitelist_items", "process_path", "进程绝对路径"},
      {"container_network_process_whitelist_configs", "container_name", "容器名称"},
      {"container_network_process_whitelist_configs", "enabled", "是否启用白名单功能"},
      {"container_network_process_whitelist_items", "node_id", "节点ID"},
      {"container_network_process_whitelist_items", "container_id", "容器ID"},
      {"template_network_process_whitelists", "process_path", "进程绝对路径"},
  };
  for (const auto& c : comments) {
    auto comment = t.admin().Query(
        "SELECT column_comment FROM information_schema.columns WHERE table_schema = ? AND table_name = ? AND "
        "column_name = ?",
        {t.schema(), c.table, c.column});
    ASSERT_TRUE(comment.Ok());
    // A missing column yields no row rather than an error, so the size is checked before the first
    // row is used.
    ASSERT_EQ(comment->rows.size(), 1u) << c.table << "." << c.column;
    EXPECT_EQ(comment->rows[0][0].Text(), c.text) << c.table << "." << c.column;
  }

  // A second start on the same schema changes nothing.
  std::string before = Snapshot(t.admin(), t.schema());
  // Opening an engine with the table list runs the migration again on the same schema, as a
  // restarted server would. The snapshot has to be taken before this.
  storage::db::EngineOptions eo;
  eo.tables = AllTables();
  auto again = OpenEngine(t.section(), eo);
  ASSERT_TRUE(again.Ok()) << again.Message();
  // Covers types, null rules, defaults, comments and indexes, so a repeated migration that alters
  // a column in place is noticed even though the table names stay the same.
  EXPECT_EQ(Snapshot(t.admin(), t.schema()), before);
}

// The framework builds a new fixture for each test, so each one starts with its own TestDB and
// cannot see rows of another.
class ModelsTest : public ::testing::Test {
 protected:
  TestDB t;
  // Must stay below t: members are initialised in the order they are declared, and this reference
  // is taken from t.
  DB& db = t.db();
};

TEST_F(ModelsTest, NodeDeletionFreesItsNameAndCountsSeeLiveRowsOnly) {
  Node n;
  n.Name = "edge";
  n.IP = "10.0.0.5";
  n.CPUThreshold = 80.5;
  ASSERT_TRUE(n.Create(db).Ok());
  // The deletion time becomes part of the node's name, so the clock is fixed to make the new name
  // predictable.
  db.SetClockForTest([] { return At(2024, 3, 2, 9, 5, 3); });
  ASSERT_TRUE(n.Delete(db).Ok());
  // Puts the real clock back, so that later rows do not carry the fixed time.
  db.SetClockForTest(utils::SystemNow);

  // Reads the table directly, because the record's own methods hide deleted rows. The name edge
  // has become edge-2024-03-02T09-05-03, which frees edge under the unique key on name.
  auto raw = db.Query("SELECT `name`, `deleted_at` IS NOT NULL FROM `nodes` WHERE `id` = ?", {n.ID});
  ASSERT_TRUE(raw.Ok());
  EXPECT_EQ(raw->rows[0][0].Text(), "edge-2024-03-02T09-05-03");
  EXPECT_TRUE(raw->rows[0][1].Bool().ValueOr(false));

  Node probe;
  probe.Name = "edge";
  EXPECT_EQ(probe.GetNodeCountByName(db).ValueOr(-1), 0);
  EXPECT_EQ(probe.GetNodeByName(db).Message(), "record not found");
  // The same name and the same address are both accepted again once the first node is deleted.
  Node again;
  again.Name = "edge";
  again.IP = "10.0.0.5";
  ASSERT_TRUE(again.Create(db).Ok());
  EXPECT_EQ(probe.GetNodeCountByName(db).ValueOr(-1), 1);
  probe.IP = "10.0.0.5";
  EXPECT_EQ(probe.GetNodeCountByIP(db).ValueOr(-1), 1);

  Node other;
  other.Name = "core";
  other.IP = "10.0.0.6";
  ASSERT_TRUE(other.Create(db).Ok());
  // The name matches no node and the address matches one, so the lookup succeeds only if either of
  // the two is enough.
  Node by;
  by.Name = "nothing";
  by.IP = "10.0.0.6";
  ASSERT_TRUE(by.GetNodeByNameOrIP(db).Ok());
  EXPECT_EQ(by.ID, other.ID);

  // Called on the deleted node, yet it lists the live ones, since the record's own fields do not
  // narrow it: the new edge and core make two.
  auto items = n.List(db);
  ASSERT_TRUE(items.Ok());
  ASSERT_EQ(items->size(), 2u);
  http_common::Queries q;
  q.pager->Page = 1;
  q.pager->PageSize = 10;
  // The filter must return just the new edge; the deleted node, now under its longer name, stays
  // out.
  q.query["name"] = "edge";
  auto listed = n.ListWithQuery(db, q);
  ASSERT_TRUE(listed.Ok()) << listed.Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, again.ID);
  EXPECT_EQ((*listed)[0].IP, "10.0.0.5");
  EXPECT_EQ(n.Count(db, {{"ip", "10.0.0.6"}}).ValueOr(-1), 1);

  again.MaxContainer = 3;
  ASSERT_TRUE(again.UpdateMaxContainers(db).Ok());
  // Zero has to reach the table. An update that skips zero values would leave the 3 written just
  // before.
  again.MaxContainer = 0;
  ASSERT_TRUE(again.UpdateMaxContainers(db).Ok());
  // Reads into a new record, since the old one holds 0 in memory whatever the table says.
  Node reread;
  reread.ID = again.ID;
  ASSERT_TRUE(reread.Get(db).Ok());
  EXPECT_EQ(reread.MaxContainer, 0);
}

TEST_F(ModelsTest, NodeChildrenKeysAndLookups) {
  // A deleted IPC group keeps its name on its node.
  Ipc ipc;
  ipc.NodeID = "1";
  ipc.Name = "grp";
  ASSERT_TRUE(ipc.Create(db).Ok());
  // The unique key covers node and name together, so the same group name on another node is
  // accepted.
  Ipc other;
  other.NodeID = "2";
  other.Name = "grp";
  ASSERT_TRUE(other.Create(db).Ok());
  // Two nodes now have a group of this name, so a lookup that ignored the node could return the
  // wrong row.
  Ipc find;
  find.NodeID = "2";
  find.Name = "grp";
  ASSERT_TRUE(find.GetByNameAndNodeID(db).Ok());
  EXPECT_EQ(find.ID, other.ID);
  EXPECT_EQ(find.GetIDByNameAndNodeID(db).ValueOr(0), other.ID);
  find.NodeID = "3";
  EXPECT_EQ(find.GetByNameAndNodeID(db).Message(), "record not found");
  ASSERT_TRUE(ipc.Delete(db).Ok());
  // The deleted row still occupies the pair of node 1 and grp, so the insert is refused by the
  // database. The check looks for the key's name to make sure that this key, and no other, refused
  // it.
  Ipc reuse;
  reuse.NodeID = "1";
  reuse.Name = "grp";
  Status dup = reuse.Create(db);
  EXPECT_TRUE(dup.Contains("Duplicate entry") && dup.Contains("'nodeid_name'")) << dup.Message();
  // The row still exists, but reads of the name by id see live rows only.
  EXPECT_EQ(ipc.GetNameByID(db).Message(), "record not found");

  // A node's key file path is freed by its deletion.
  NodeFile f;
  f.NodeID = 1;
  f.AbsolutePath = "/etc/passwd";
  f.Locked = true;
  ASSERT_TRUE(f.Create(db).Ok());
  NodeFile clash = f;
  // The copy carries the first row's id. Without this reset the primary key could refuse the
  // insert instead of the path key the test is about.
  clash.ID = 0;
  EXPECT_TRUE(clash.Create(db).Contains("'idx_node_path'"));
  auto files = f.ListByNodeID(db);
  ASSERT_TRUE(files.Ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_TRUE((*files)[0].Locked);
  ASSERT_TRUE(f.Delete(db).Ok());
  clash.ID = 0;
  EXPECT_TRUE(clash.Create(db).Ok());

  // Network-process whitelist items: a live path is refused, a deleted
  // one is not.
  NodeNetworkProcessWhitelistItem item;
  item.NodeID = 1;
  item.ProcessPath = "/usr/bin/curl";
  ASSERT_TRUE(item.Create(db).Ok());
  // The table has no unique key on the path: its node index covers node_id alone and is not
  // unique. The refusal therefore comes from Create, with its own message instead of a duplicate
  // entry error.
  NodeNetworkProcessWhitelistItem same = item;
  same.ID = 0;
  EXPECT_EQ(same.Create(db).Message(), "process path already exists for this node");
  ASSERT_TRUE(SoftDelete(db, Statement::Of<NodeNetworkProcessWhitelistItem>().ById(item.ID)).Ok());
  EXPECT_TRUE(same.Create(db).Ok());
  // With curl entered again, these two bring the live items to three; the deleted curl row does
  // not count.
  for (const char* p : {"/bin/a", "/bin/b"}) {
    NodeNetworkProcessWhitelistItem more;
    more.NodeID = 1;
    more.ProcessPath = p;
    ASSERT_TRUE(more.Create(db).Ok());
  }
  auto all = same.ListByNodeID(db, 0, 10);
  ASSERT_TRUE(all.Ok());
  EXPECT_EQ(all->items.size(), 3u);
  EXPECT_EQ(all->total, 3);
  // One item is left for this request, yet total still counts the three live ones, so a caller can
  // work out the number of pages from any page.
  auto second = same.ListByNodeID(db, 2, 2);
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->total, 3);
  // Removes the second curl row, which leaves /bin/a and /bin/b.
  ASSERT_TRUE(same.Delete(db).Ok());
  EXPECT_EQ(same.ListByNodeID(db, 0, 0).Value().total, 2);

  // The switch: update writes false too.
  NodeNetworkProcessWhitelistConfig sw;
  sw.NodeID = 1;
  sw.Enabled = true;
  ASSERT_TRUE(sw.Create(db).Ok());
  // The stored value is true, so reading false below proves that the update wrote the field rather
  // than skipping it as unset.
  sw.Enabled = false;
  ASSERT_TRUE(sw.Update(db).Ok());
  NodeNetworkProcessWhitelistConfig read;
  read.NodeID = 1;
  ASSERT_TRUE(read.GetByNodeID(db).Ok());
  EXPECT_FALSE(read.Enabled);

  NodeNetworkWhitelist rule;
  rule.NodeID = 1;
  rule.Network = "10.0.0.0/8";
  rule.Port = 443;
  rule.Protocols = "tcp";
  ASSERT_TRUE(rule.Create(db).Ok());
  // Keeps the rule's own fields and drops the id, so the lookup has to find the row by content and
  // fill the id in.
  NodeNetworkWhitelist look = rule;
  look.ID = 0;
  ASSERT_TRUE(look.GetByWhitelist(db).Ok());
  EXPECT_EQ(look.ID, rule.ID);
}

TEST_F(ModelsTest, SettingsStoreTypedValues) {
  Setting s;
  // Each value is stored as JSON with a type name and the data as text, so the integer 6 becomes
  // type int with data "6". Floats and null have no type name here and are refused.
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string stored;  // empty: refused
    std::string error;
  } cases[] = {
      {"int", 6, R"({"type":"int","data":"6"})", ""},         {"bool", false, R"({"type":"bool","data":"false"})", ""},
      {"text", "on", R"({"type":"string","data":"on"})", ""}, {"float", 1.5, "", "unsupported type: float64"},
      {"null", nullptr, "", "unsupported type: <nil>"},
  };
  for (const auto& c : cases) {
    Status st = s.Set(db, c.name, c.value);
    // The table is read for refused values as well, to show that Set leaves no row behind when it
    // fails.
    auto row = db.Query("SELECT `value` FROM `settings` WHERE `name` = ?", {c.name});
    ASSERT_TRUE(row.Ok());
    if (c.stored.empty()) {
      EXPECT_EQ(st.Message(), c.error) << c.name;
      EXPECT_TRUE(row->rows.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(st.Ok()) << c.name << ": " << st.Message();
    EXPECT_EQ(row->rows.at(0).at(0).Text(), c.stored) << c.name;
  }
  // Integers come back as int64_t whatever width was given to Set; asking the variant for another
  // type would throw.
  EXPECT_EQ(std::get<int64_t>(s.Get(db, "int").Value()), 6);
  EXPECT_EQ(std::get<bool>(s.Get(db, "bool").Value()), false);

  // Setting a name again replaces the value in its one row.
  ASSERT_TRUE(s.Set(db, "int", 12).Ok());
  EXPECT_EQ(Count(db, Statement::Of<Setting>().Eq("name", "int")).ValueOr(0), 1);
  EXPECT_EQ(std::get<int64_t>(s.Get(db, "int").Value()), 12);

  // Stored values that Set does not produce, such as a bare NULL, a boolean spelled yes or data
  // given as a number. Get must report each one instead of returning a default.
  struct Bad {
    Value stored;
    const char* error;
  } bad[] = {
      {nullptr, "failed to unmarshal value: <nil>"},
      {R"({"type":"bool","data":"yes"})", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {R"({"type":"int","data":"x1"})", "strconv.ParseInt: parsing \"x1\": invalid syntax"},
      {R"({"type":"float","data":"1.5"})", "unsupported type: float"},
      {R"({"type":"int","data":6})", "cannot unmarshal number"},
  };
  for (const auto& b : bad) {
    // Written past Set, which would refuse them. The unique key on name makes each round overwrite
    // the same row, so each case is read back alone.
    ASSERT_TRUE(db.Exec("INSERT INTO `settings` (`name`, `value`) VALUES ('bad', ?) ON DUPLICATE KEY UPDATE "
                        "`value` = VALUES(`value`)",
                        {b.stored})
                    .Ok());
    auto got = s.Get(db, "bad");
    // Only part of the message is compared, because some errors carry further detail.
    EXPECT_TRUE(got.Err().Contains(b.error)) << b.stored.Text() << ": " << got.Message();
  }
  EXPECT_EQ(s.Get(db, "absent").Message(), "record not found");
}

TEST_F(ModelsTest, UsersKeepNamesAndUnlockIsOneTransaction) {
  User u;
  u.Name = "alice";
  u.Passwd = "digest";
  ASSERT_TRUE(u.Create(db).Ok());
  // The default role is already in the record after Create; the read below shows that it is in the
  // table too.
  EXPECT_EQ(u.Role, "user");
  EXPECT_EQ(u.LoginTime, Time{});
  User read;
  read.ID = u.ID;
  ASSERT_TRUE(read.GetById(db).Ok());
  EXPECT_EQ(read.Role, "user");
  // A time that was not set reads back as Time{}, so callers can test for it without a separate
  // flag.
  EXPECT_EQ(read.LoginTime, Time{});
  EXPECT_EQ(read.UpdatePasswdTime, Time{});

  // Passwords may be written empty; both columns are written.
  u.Passwd = "";
  u.UpdatePasswdTime = At(2024, 1, 2, 3, 4, 5);
  ASSERT_TRUE(u.UpdatePasswd(db).Ok());
  ASSERT_TRUE(read.GetById(db).Ok());
  EXPECT_EQ(read.Passwd, "");
  EXPECT_EQ(read.UpdatePasswdTime, At(2024, 1, 2, 3, 4, 5));

  // The list of ids is the only limit on this deletion, so an empty one has to end without
  // touching any row.
  ASSERT_TRUE(u.Delete(db, {}).Ok());
  ASSERT_TRUE(read.GetById(db).Ok()) << "an empty list deletes nothing";
  ASSERT_TRUE(u.Delete(db, {u.ID}).Ok());
  User byname;
  // One record serves both lookups: the first misses because the user is deleted, and the second
  // includes deleted rows.
  byname.Name = "ALICE";  // the collation ignores case
  EXPECT_EQ(byname.GetByUserName(db).Message(), "record not found");
  ASSERT_TRUE(byname.GetByUserNameWithDeleted(db).Ok());
  EXPECT_EQ(byname.ID, u.ID);
  EXPECT_EQ(u.GetNameByIDWithDeleted(db).ValueOr(""), "alice");
  User again;
  again.Name = "alice";
  EXPECT_TRUE(again.Create(db).Contains("Duplicate entry")) << "a deleted user's name stays taken";

  // Unlocking changes the status and the counter together, or neither.
  User bob;
  bob.Name = "bob";
  bob.Status = http_common::Locked;
  ASSERT_TRUE(bob.Create(db).Ok());
  LoginErrorRecord rec;
  rec.UserName = "bob";
  rec.Times = 5;
  ASSERT_TRUE(rec.Create(db).Ok());
  // These are the values the unlock should write. The rows in the table still say locked and five
  // failures.
  rec.Times = 0;
  bob.Status = http_common::Unlocked;
  // Makes the second half of the unlock fail for certain, so the test can see what happens to the
  // first half.
  ASSERT_TRUE(db.Exec("DROP TABLE `login_error_records`", {}).Ok());
  Status failed = bob.UnlockUser(db, rec);
  // Finding the prefix at position 0 means the message starts with it, which shows that the
  // counter update was the step that failed.
  EXPECT_EQ(failed.Message().rfind("dbLoginRecord.Update: ", 0), 0u) << failed.Message();
  // The record bob already says unlocked in memory, so the status is read from the table into a
  // new one.
  User check;
  check.ID = bob.ID;
  ASSERT_TRUE(check.GetById(db).Ok());
  EXPECT_EQ(check.Status, http_common::Locked);

  // Brings the dropped table back, empty, so the counter row has to be created again before the
  // unlock can be repeated.
  ASSERT_TRUE(MigrateTable(db, LoginErrorRecord::Schema().def()).Ok());
  // The row starts at five, so the zero read at the end must come from UnlockUser.
  rec.Times = 5;
  ASSERT_TRUE(rec.Create(db).Ok());
  rec.Times = 0;
  ASSERT_TRUE(bob.UnlockUser(db, rec).Ok());
  ASSERT_TRUE(check.GetById(db).Ok());
  EXPECT_EQ(check.Status, http_common::Unlocked);
  LoginErrorRecord counter;
  counter.UserName = "BOB";
  ASSERT_TRUE(counter.GetByUserName(db).Ok());
  EXPECT_EQ(counter.Times, 0);
}

TEST_F(ModelsTest, RefreshTokensAreStoredAsDigests) {
  // The token is 80 characters long, 64 plus 16, while the stored text must have 64, so a token
  // stored as it is would fail the size check.
  const std::string token = std::string(64, 'a') + "1234567890abcdef";
  Token tok;
  tok.UserID = 7;
  tok.RefreshToken = token;
  ASSERT_TRUE(tok.Create(db).Ok());
  auto stored = db.Query("SELECT `refreshtoken` FROM `tokens`", {});
  ASSERT_TRUE(stored.Ok());
  ASSERT_EQ(stored->rows.size(), 1u);
  EXPECT_EQ(stored->rows[0][0].Text(), Token::Digest(token));
  EXPECT_EQ(stored->rows[0][0].Text().size(), 64u);
  EXPECT_EQ(stored->rows[0][0].Text().find(token), std::string::npos);

  Token look;
  look.RefreshToken = token;
  ASSERT_TRUE(look.GetByToken(db).Ok());
  EXPECT_EQ(look.UserID, 7u);
  // The record keeps the token it was asked for; the digest from the row does not replace it, so
  // the same record can be used for further calls.
  EXPECT_EQ(look.RefreshToken, token);
  Token wrong;
  // The lookup hashes whatever it is given, so a digest copied from the table is hashed once more
  // and matches no row.
  wrong.RefreshToken = Token::Digest(token);  // the digest itself is no token
  EXPECT_EQ(wrong.GetByToken(db).Message(), "record not found");

  // The new time comes from the database object's clock, so a fixed clock gives an exact value to
  // compare.
  db.SetClockForTest([] { return At(2030, 1, 1, 0, 0, 0); });
  ASSERT_TRUE(look.UpdateTime(db).Ok());
  ASSERT_TRUE(look.GetByToken(db).Ok());
  EXPECT_EQ(look.UpdatedAt, At(2030, 1, 1, 0, 0, 0));
  ASSERT_TRUE(look.DeleteByToken(db).Ok());
  EXPECT_EQ(look.GetByToken(db).Message(), "record not found");
  EXPECT_TRUE(look.DeleteByToken(db).Ok()) << "no rows is no error";

  Captcha c;
  c.CaptchaKey = "key";
  c.Answer = "12,34";
  ASSERT_TRUE(c.Create(db).Ok());
  Captcha got;
  // The key was stored in lower case and is still found, since the comparison ignores case.
  got.CaptchaKey = "KEY";
  ASSERT_TRUE(got.GetByKey(db).Ok());
  EXPECT_EQ(got.Answer, "12,34");
}

TEST_F(ModelsTest, CounterIncrementsAtomicallyAndCaptchasAreTakenOnce) {
  LoginErrorRecord rec;
  rec.UserName = "mallory";
  ASSERT_TRUE(rec.Create(db).Ok());
  // Parallel wrong guesses: exactly five get a count, in some order 1..5.
  std::vector<std::thread> threads;
  // Guards only the set of results. The increments run outside the lock, so they really do compete
  // in the database.
  std::mutex mu;
  std::multiset<int> got;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&] {
      auto n = rec.Increment(db, 5);
      std::lock_guard lock(mu);
      // Tells three outcomes apart: -1 for a failed call, 0 for a guess refused at the limit,
      // otherwise the count that was reached.
      got.insert(!n ? -1 : *n ? **n : 0);
    });
  for (auto& th : threads) th.join();
  // Twelve calls against a limit of five give the counts 1 to 5 once each and seven refusals. A
  // repeated count would mean that two threads had read the same old value. The multiset ignores
  // the order in which the threads finished.
  EXPECT_EQ(got, (std::multiset<int>{0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
  LoginErrorRecord read;
  read.UserName = "MALLORY";
  ASSERT_TRUE(read.GetByUserName(db).Ok());
  // The refused calls must not have raised the stored count beyond the limit.
  EXPECT_EQ(read.Times, 5);
  LoginErrorRecord nobody;
  nobody.UserName = "nobody";
  auto none = nobody.Increment(db, 5);
  ASSERT_TRUE(none.Ok()) << none.Message();
  EXPECT_FALSE(none->has_value()) << "no row, no count";

  // A captcha row is removed once; the second taker learns it lost.
  db.SetClockForTest([] { return At(2030, 1, 1, 0, 0, 0); });
  // Created at 00:00, while the next two captchas are created at 00:10. The cut-off of 00:05
  // further down lies between them.
  Captcha old;
  old.CaptchaKey = "old";
  ASSERT_TRUE(old.Create(db).Ok());
  db.SetClockForTest([] { return At(2030, 1, 1, 0, 10, 0); });
  Captcha fresh;
  fresh.CaptchaKey = "fresh";
  ASSERT_TRUE(fresh.Create(db).Ok());
  // The result says whether this call removed the row. The fallbacks are the opposite of what is
  // expected, false here and true in the next line, so a failed query cannot pass either check.
  EXPECT_EQ(fresh.Delete(db).ValueOr(false), true);
  EXPECT_EQ(fresh.Delete(db).ValueOr(true), false);
  Captcha newer;
  newer.CaptchaKey = "newer";
  ASSERT_TRUE(newer.Create(db).Ok());
  // Called on an empty record, since the time alone selects the rows: the old captcha goes and the
  // newer one stays.
  ASSERT_TRUE(Captcha{}.DeleteCreatedBefore(db, At(2030, 1, 1, 0, 5, 0)).Ok());
  Captcha look;
  look.CaptchaKey = "old";
  EXPECT_EQ(look.GetByKey(db).Message(), "record not found");
  look.CaptchaKey = "newer";
  EXPECT_TRUE(look.GetByKey(db).Ok());

  // The status read of every request sees live users only.
  User u;
  u.Name = "carol";
  u.Status = http_common::Locked;
  ASSERT_TRUE(u.Create(db).Ok());
  EXPECT_EQ(u.GetStatusById(db).ValueOr(0), http_common::Locked);
  ASSERT_TRUE(u.Delete(db, {u.ID}).Ok());
  // A deleted user ends in an error rather than a status, so callers cannot mistake the account
  // for an unlocked one.
  EXPECT_EQ(u.GetStatusById(db).Message(), "record not found");
}

TEST_F(ModelsTest, AuditRetentionAndFilters) {
  Time now = utils::SystemNow();
  // The ages of 31 and 29 days lie on either side of the 30-day limit used below.
  struct Row {
    std::string user;
    int days_ago;
    std::string result;
  } rows[] = {{"old", 31, "成功"}, {"recent", 29, "失败"}, {"today", 0, "成功"}};
  for (const auto& r : rows) {
    Audit a;
    a.UserName = r.user;
    a.Result = r.result;
    // Set before Create, which keeps a creation time that is already there; otherwise all three
    // rows would be new and none would be pruned.
    a.CreatedAt = Truncate(now - std::chrono::hours(24 * r.days_ago));
    ASSERT_TRUE(a.Create(db).Ok());
  }
  Audit audit;
  ASSERT_TRUE(audit.DeleteByDuration(db, std::chrono::hours(24 * 30)).Ok());
  EXPECT_EQ(audit.Count(db, {}).ValueOr(-1), 2);
  http_common::Queries q;
  auto listed = audit.List(db, q);
  ASSERT_TRUE(listed.Ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].UserName, "today") << "newest first";

  // A list of values matches any one of them, and the separate filters must all hold. The start
  // time reaches back 40 days and so excludes nothing here: old is gone through pruning, and
  // recent has the other result, which leaves today.
  auto filtered =
      audit.ListByFilter(db, {{"user_name", std::vector<Value>{Value("old"), Value("recent"), Value("today")}},
                              {"start_at", Value(now - std::chrono::hours(24 * 40))},
                              {"result", Value("成功")}});
  ASSERT_TRUE(filtered.Ok()) << filtered.Message();
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ((*filtered)[0].UserName, "today");
  // An unknown filter name is an error; if it were ignored, the call would return far more rows
  // than asked for.
  EXPECT_FALSE(audit.ListByFilter(db, {{"nope", Value("x")}}).Ok());
}

TEST_F(ModelsTest, AlertsOfAContainerAreRemovedAndCounted) {
  // The cpu alert belongs to the node itself and carries container id 0. One of the two web alerts
  // has been read.
  struct Row {
    uint64_t container;
    const char* type;
    const char* object;
    bool readed;
  } rows[] = {{5, "container", "web", false},
              {5, "container", "web", true},
              {0, "node", "cpu", false},
              {6, "container", "db", false}};
  for (const auto& r : rows) {
    Alert a;
    a.NodeId = 1;
    a.ContainerId = r.container;
    a.AlertType = r.type;
    a.AlertObject = r.object;
    a.Readed = r.readed;
    ASSERT_TRUE(a.Create(db).Ok());
  }
  Alert probe;
  probe.NodeId = 1;
  // Counts read alerts as well, hence four, while the next call leaves out the read one.
  EXPECT_EQ(probe.CountByNode(db), 4);
  auto unread = probe.AlertCountByNodeAndNotReaded(db);
  // Gathered in a map because the groups may come in any order. Unread are web and db for
  // containers, which makes two, and cpu for the node.
  std::map<std::string, int64_t> by_type;
  for (const auto& r : unread) by_type[r.AlertType] = r.Count;
  EXPECT_EQ(by_type, (std::map<std::string, int64_t>{{"container", 2}, {"node", 1}}));
  // Narrows the count to one object: of the two web alerts only the unread one is counted.
  probe.AlertObject = "web";
  auto web = probe.AlertCountByContainerAndNotReaded(db);
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].Count, 1);

  // An id of 0 adds no condition, and a deletion without conditions is refused. Otherwise this
  // call would empty the table, or remove the alerts of nodes.
  Alert host;
  EXPECT_EQ(host.Delete(db).Message(), "WHERE conditions required") << "container id 0 names no container";
  Alert five;
  five.ContainerId = 5;
  // Removes both web alerts, read and unread, so the total falls from four to two.
  ASSERT_TRUE(five.Delete(db).Ok());
  EXPECT_EQ(probe.CountByNode(db), 2);
  auto left = probe.CountGroupNode(db);
  std::map<std::string, int64_t> groups;
  // The key joins node id and type, so node 1 with type container becomes 1container.
  for (const auto& r : left) groups[std::to_string(r.NodeId) + r.AlertType] = r.Count;
  EXPECT_EQ(groups, (std::map<std::string, int64_t>{{"1container", 1}, {"1node", 1}}));
}

TEST_F(ModelsTest, MetricsRangesAndPruning) {
  Time now = Truncate(utils::SystemNow());
  // Each row differs from the first in what a query below has to tell apart: age, type, address or
  // deletion.
  struct Row {
    const char* ip;
    const char* type;
    int minutes_ago;
    bool deleted;
  } rows[] = {{"10.0.0.1", "5m", 20, false},
              {"10.0.0.1", "5m", 10, false},
              {"10.0.0.1", "1h", 5, false},
              {"10.0.0.2", "5m", 1, false},
              {"10.0.0.1", "5m", 30, true}};
  for (const auto& r : rows) {
    ContainerStats s;
    s.Ip = r.ip;
    s.Type = r.type;
    s.Metrics = "[]";
    // The age is set by hand, so the rows lie at known distances from the 15-minute cut-off.
    s.CreatedAt = now - std::chrono::minutes(r.minutes_ago);
    ASSERT_TRUE(s.Create(db).Ok());
    if (r.deleted) {
      ASSERT_TRUE(SoftDelete(db, Statement::Of<ContainerStats>().ById(s.ID)).Ok());
    }
  }
  ContainerStats c;
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The range runs from the epoch to now in seconds, so time excludes nothing. The 1h row, the
  // other address and the deleted row drop out, which leaves the samples 20 and 10 minutes old.
  auto range = c.QueryRange(db, "10.0.0.1", "5m", 0, now_s);
  ASSERT_TRUE(range.Ok()) << range.Message();
  EXPECT_EQ(range->size(), 2u);
  // The type plays no part in this read: the 1h sample is 5 minutes old and so newer than the 5m
  // samples of that address.
  ASSERT_TRUE(c.Get(db, "10.0.0.1").Ok());
  EXPECT_EQ(c.Type, "1h") << "the latest row of the address";
  // Takes samples from the cut-off onwards, here the one 10 minutes old.
  EXPECT_EQ(c.AggregateByContainer(db, "10.0.0.1", "5m", now - std::chrono::minutes(15)).Value().size(), 1u);
  // The other side of the same cut-off: the sample 20 minutes old. The one 30 minutes old is
  // deleted and stays out.
  EXPECT_EQ(c.SelectOldRecords(db, "5m", now - std::chrono::minutes(15)).Value().size(), 1u);
  ASSERT_TRUE(c.DeleteOldRecords(db, "5m", now - std::chrono::minutes(15)).Ok());
  // Counted in plain SQL, because the record's own reads would hide a soft-deleted row that was
  // left behind. Of five rows, those 20 and 30 minutes old are gone, which leaves three.
  auto all = db.Query("SELECT count(*) FROM `container_stats`", {});
  EXPECT_EQ(all->rows[0][0].Int().ValueOr(0), 3) << "soft-deleted old rows go too";

  SystemStats sys;
  sys.Ip = "10.0.0.1";
  sys.Type = "raw";
  ASSERT_TRUE(sys.Create(db).Ok());
  EXPECT_EQ(sys.List(db).Value().size(), 1u);
}

}  // namespace
}  // namespace storage::db::models
