// The companion tables of containers on a real MariaDB: the two
// transactional inserts of the network-process whitelist, interfaces and
// their NULL-while-empty keys, and the removal of a container's rows.
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/logger/logger.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/models_testing.h"

namespace storage::db::models {
namespace {

using ContainerTest = TablesTest;

// Three calls for one container take the insert, the update in place and the replacement of a
// soft-deleted row in turn. The row counts have no filter on deleted_at, so a leftover deleted row
// would show up as 2.
TEST_F(ContainerTest, SwitchCreateOrUpdateKeepsOneLiveRow) {
  ContainerNetworkProcessWhitelistConfig sw;
  sw.NodeID = 1;
  sw.ContainerName = "web";
  sw.ContainerID = "d1";
  sw.Enabled = true;
  ASSERT_TRUE(sw.CreateOrUpdate(db).Ok());
  uint64_t first_id = sw.ID;
  ASSERT_NE(first_id, 0u);

  // A fresh record without an id, so the live row has to be matched by node and container name.
  // The Docker id and the switch both differ from the first record, so that the update of each is
  // visible.
  ContainerNetworkProcessWhitelistConfig second;
  second.NodeID = 1;
  second.ContainerName = "web";
  second.ContainerID = "d2";
  second.Enabled = false;
  ASSERT_TRUE(second.CreateOrUpdate(db).Ok());
  ContainerNetworkProcessWhitelistConfig read;
  read.NodeID = 1;
  read.ContainerName = "web";
  ASSERT_TRUE(read.GetByNodeAndContainerName(db).Ok());
  // An unchanged id shows that the live row was updated, not deleted and inserted again.
  EXPECT_EQ(read.ID, first_id);
  EXPECT_EQ(read.ContainerID, "d2");
  EXPECT_FALSE(read.Enabled);
  EXPECT_EQ(Int("SELECT count(*) FROM `container_network_process_whitelist_configs`"), 1);

  // A soft-deleted switch still holds the key; the next call removes it.
  ASSERT_TRUE(SoftDelete(db, Statement::Of<ContainerNetworkProcessWhitelistConfig>().ById(first_id)).Ok());
  // Clearing the id of the copy makes it a new record, so the id checked below comes from the
  // insert.
  ContainerNetworkProcessWhitelistConfig third = second;
  third.ID = 0;
  third.Enabled = true;
  ASSERT_TRUE(third.CreateOrUpdate(db).Ok());
  EXPECT_NE(third.ID, first_id);
  EXPECT_EQ(Int("SELECT count(*) FROM `container_network_process_whitelist_configs`"), 1);
  // The record still holds first_id from the earlier read. The lookup goes by node and container
  // name, so the stale id does not keep it from finding the new row.
  ASSERT_TRUE(read.GetByNodeAndContainerName(db).Ok());
  EXPECT_EQ(read.ID, third.ID);
  EXPECT_TRUE(read.Enabled);
}

TEST_F(ContainerTest, ItemCreateWithCheckRefusesALivePath) {
  auto item = [](const char* path) {
    ContainerNetworkProcessWhitelistItem i;
    i.NodeID = 1;
    i.ContainerName = "web";
    i.ContainerID = "d1";
    i.ProcessPath = path;
    return i;
  };
  auto a = item("/usr/bin/curl");
  ASSERT_TRUE(a.CreateWithCheck(db).Ok());
  EXPECT_NE(a.ID, 0u);
  auto same = item("/USR/BIN/CURL");  // the collation ignores case
  // A different Docker id does not make the item a new one: node, container name and path decide.
  // It also lets the read below tell whether the refused call overwrote the live row.
  same.ContainerID = "d2";
  EXPECT_EQ(same.CreateWithCheck(db).Message(), "该进程路径已存在于白名单中");
  // A refused insert leaves the record without an id, so a caller cannot mistake it for a stored
  // one.
  EXPECT_EQ(same.ID, 0u);
  ContainerNetworkProcessWhitelistItem read;
  read.ID = a.ID;
  ASSERT_TRUE(read.Get(db).Ok());
  EXPECT_EQ(read.ContainerID, "d1") << "the live item is left as it was";

  // A soft-deleted item must not block its path: the next insert of the same path succeeds and
  // gets an id of its own.
  ASSERT_TRUE(SoftDelete(db, Statement::Of<ContainerNetworkProcessWhitelistItem>().ById(a.ID)).Ok());
  auto again = item("/usr/bin/curl");
  ASSERT_TRUE(again.CreateWithCheck(db).Ok());
  EXPECT_NE(again.ID, a.ID);
  auto other = item("/usr/bin/wget");
  ASSERT_TRUE(other.CreateWithCheck(db).Ok());
  auto list = other.ListWhitelistByNodeAndContainer(db);
  ASSERT_TRUE(list.Ok());
  EXPECT_EQ(list->size(), 2u);
  // Three inserts succeeded, curl twice and wget once. A count of 2 without a deleted_at filter
  // means the soft-deleted curl row was removed for good.
  EXPECT_EQ(Int("SELECT count(*) FROM `container_network_process_whitelist_items`"), 2) << "the deleted holder is gone";
}

// Builds an unsaved interface on node 1. The last character of the name ends the MAC, so "eth0"
// gives "02:00:00:00:00:0" and interfaces with the same name share a MAC. The name must not be
// empty, since substr would then start out of range and throw. Status stays empty, for Create or
// the caller to fill.
ContainerNetwork Interface(const std::string& container, const std::string& name, const std::string& ip,
                           const std::string& host = "") {
  ContainerNetwork n;
  n.NodeID = 1;
  n.ContainerName = container;
  n.Name = name;
  n.IP = ip;
  n.Mac = "02:00:00:00:00:" + name.substr(name.size() - 1);
  n.HostInterface = host;
  return n;
}

TEST_F(ContainerTest, InterfacesKeepEmptyKeysNullAndDeletionReleasesThem) {
  auto a = Interface("web", "eth0", "10.0.0.2");
  auto b = Interface("api", "eth0", "10.0.0.3");
  ASSERT_TRUE(a.Create(db).Ok());
  ASSERT_TRUE(b.Create(db).Ok()) << "two interfaces without a host interface yet";
  // Interface() set no status, so the value was filled into the record during Create.
  EXPECT_EQ(a.Status, "inactive");
  EXPECT_EQ(Int("SELECT count(*) FROM `container_networks` WHERE `host_interface` IS NULL AND `egress_qos_id` IS NULL"),
            2);

  ASSERT_TRUE(a.Update(db, {{"host_interface", "veth1"}, {"egress_qos_id", "q1"}, {"status", "up"}}).Ok());
  // NULL values do not collide, but a real port name does: a already holds veth1, so b is refused
  // and keeps its NULL.
  Status dup = b.Update(db, {{"host_interface", "veth1"}});
  EXPECT_TRUE(dup.Contains("Duplicate entry") && dup.Contains("'idx_host_interface'")) << dup.Message();
  ContainerNetwork found;
  ASSERT_TRUE(found.GetByHostInterface(db, "veth1").Ok());
  EXPECT_EQ(found.ID, a.ID);
  // Writing an empty value back makes it NULL again.
  ASSERT_TRUE(a.Patch(db, {{"egress_qos_id", ""}}).Ok());
  // Both rows count again: b never had a QoS id, and a has just lost its own.
  EXPECT_EQ(Int("SELECT count(*) FROM `container_networks` WHERE `egress_qos_id` IS NULL"), 2);
  // Gives a both ids again, so that the deletion below has something to release.
  ASSERT_TRUE(a.Update(db, {{"egress_qos_id", "q1"}, {"egress_queue_id", "u1"}}).Ok());

  // Deleting frees the interface name and releases the node's port and QoS
  // records for the next interface that receives them.
  FreezeClock();
  ASSERT_TRUE(a.Delete(db).Ok());
  auto row =
      Row("SELECT `name`, `host_interface` IS NULL, `egress_qos_id` IS NULL, `egress_queue_id` IS NULL, `deleted_at` "
          "IS NOT "
          "NULL FROM `container_networks` WHERE `id` = ?",
          {a.ID});
  EXPECT_EQ(row.at(0).Text(), std::string("eth0") + kSuffix);
  // Column 0 is the name, checked above. The other four are conditions: three released columns are
  // NULL and deleted_at is set. A value that cannot be read as a bool counts as false and fails
  // the test.
  for (size_t i = 1; i < row.size(); ++i) EXPECT_TRUE(row[i].Bool().ValueOr(false)) << i;
  // Takes over the name and the port of the deleted interface. Had the deletion left veth1 in the
  // old row, this insert would meet the same duplicate error as b did.
  auto again = Interface("web", "eth0", "10.0.0.2", "veth1");
  ASSERT_TRUE(again.Create(db).Ok());
  // q1 and u1 belonged to a until its deletion, and b can now receive them.
  EXPECT_TRUE(b.Update(db, {{"egress_qos_id", "q1"}, {"egress_queue_id", "u1"}}).Ok());
}

// An address counts as in use when its interface is live and "up". The seeds hold one such row,
// one that is down and one that is up but deleted, so that each condition is tested apart.
TEST_F(ContainerTest, ActiveAddressInUse) {
  struct Seed {
    const char* container;
    const char* name;
    const char* ip;
    const char* status;
    bool deleted;
  } seeds[] = {
      {"web", "eth0", "10.0.0.2", "up", false},
      {"api", "eth0", "10.0.0.3", "down", false},
      {"old", "eth0", "10.0.0.4", "up", true},
  };
  std::vector<ContainerNetwork> rows;
  for (const auto& s : seeds) {
    auto n = Interface(s.container, s.name, s.ip);
    n.Status = s.status;
    ASSERT_TRUE(n.Create(db).Ok());
    if (s.deleted) {
      ASSERT_TRUE(n.Delete(db).Ok());
    }
    // Copied after Create, so that the cases below can name the expected row by its id.
    rows.push_back(n);
  }
  struct Case {
    uint64_t node;
    const char* ip;
    const char* except;
    uint64_t want;  // the id of the row in use, 0 for free
  } cases[] = {
      {1, "10.0.0.2", "", rows[0].ID}, {1, "10.0.0.2", "api", rows[0].ID},
      {1, "10.0.0.2", "web", 0},       {2, "10.0.0.2", "", 0},
      {1, "10.0.0.3", "", 0},          {1, "10.0.0.4", "", 0},
  };
  // An empty record is enough, because node, address and exception are passed as arguments.
  ContainerNetwork probe;
  for (const auto& c : cases) {
    auto r = probe.IsActiveIPInUse(db, c.node, c.ip, c.except);
    ASSERT_TRUE(r.Ok()) << r.Message();
    EXPECT_EQ(r->has_value() ? (*r)->ID : 0, c.want) << c.node << " " << c.ip << " except " << c.except;
  }
  // The three seeds are named eth0 and share one MAC. The search still has a match, because web is
  // live and up.
  auto mac = probe.IsActiveMACInUse(db, 1, rows[0].Mac, "");
  ASSERT_TRUE(mac.Ok());
  EXPECT_TRUE(mac->has_value());
  auto ips = probe.ListAllIPs(db);
  ASSERT_TRUE(ips.Ok());
  // Compared as sets, so the order of the list does not matter. The address of the interface that
  // is down is listed too, unlike in the search for active ones; that of the deleted interface is
  // not.
  EXPECT_EQ(std::set<std::string>(ips->begin(), ips->end()), (std::set<std::string>{"10.0.0.2", "10.0.0.3"}));
}

// Rows of container web on node 1 (Docker id d1) and of another container
// in every companion table, then each removal method of Cri.
TEST_F(ContainerTest, RemovalMethodsTouchOnlyTheirContainer) {
  for (const char* name : {"web", "other"}) {
    bool web = std::string(name) == "web";
    std::string docker = web ? "d1" : "d2";
    std::vector<ContainerNetwork> nets{Interface(name, "eth0", web ? "10.0.0.2" : "10.0.0.3", "veth-" + docker)};
    std::vector<ContainerProc> procs(1);
    std::vector<ContainerFile> files(1);
    std::vector<ContainerNetworkProcessWhitelistItem> items(1);
    std::vector<ContainerNetworkWhitelist> rules(1);
    std::vector<ContainerVolume> vols(1);
    procs[0].NodeID = files[0].NodeID = items[0].NodeID = rules[0].NodeID = vols[0].NodeID = 1;
    procs[0].Name = files[0].Name = items[0].ContainerName = rules[0].ContainerName = vols[0].ContainerName = name;
    procs[0].ContainerID = files[0].ContainerID = items[0].ContainerID = docker;
    // Both containers use the same path, so a removal that matched on the path alone would also
    // hit the other container's row.
    procs[0].AbsolutePath = files[0].AbsolutePath = items[0].ProcessPath = "/bin/app";
    rules[0].CIDR = "10.0.0.0/8";
    vols[0].Name = "data";
    vols[0].Status = "inuse";
    Cri c;
    ASSERT_TRUE(c.CreateNetworks(db, nets).Ok());
    ASSERT_TRUE(c.CreateProcesses(db, procs).Ok());
    ASSERT_TRUE(c.CreateKeyFiles(db, files).Ok());
    ASSERT_TRUE(c.CreateNetworkProcessWhiteList(db, items).Ok());
    ASSERT_TRUE(c.CreateNetworkWhiteList(db, rules).Ok());
    ASSERT_TRUE(db::CreateMany(db, vols).Ok());
    Alert alert;
    alert.AlertType = "container";
    alert.NodeId = 1;
    alert.AlertObject = name;
    ASSERT_TRUE(alert.Create(db).Ok());
  }

  Cri web;
  web.NodeID = 1;
  web.Name = "web";
  // Copied before the Docker id is set below; moving that assignment up would defeat the checks on
  // a container without one.
  Cri no_docker = web;  // not run yet
  web.ContainerID = "d1";
  // The owner column must be one that the removal leaves unchanged, or the row could not be found
  // afterwards. This is why container_procs, which gets the suffix on its name, is looked up by
  // container_id. The lambdas hold web by reference and run in the loop below.
  struct Case {
    const char* table;
    const char* column;  // the column that receives the suffix, empty for none
    std::function<Status()> remove;
    const char* owner;  // the column naming the container
  } cases[] = {
      {"container_networks", "name", [&] { return web.DeleteNetworks(db); }, "container_name"},
      {"container_procs", "name", [&] { return web.DeleteProcesses(db); }, "container_id"},
      {"container_files", "absolute_path", [&] { return web.DeleteKeyFiles(db); }, "container_id"},
      {"container_network_process_whitelist_items", "process_path",
       [&] { return web.DeleteNetworkProcessWhiteList(db); }, "container_id"},
      {"container_network_whitelists", "", [&] { return web.DeleteNetworkWhiteList(db); }, "container_name"},
      {"container_volumes", "name", [&] { return web.DeleteContainerVolumes(db); }, "container_name"},
  };
  // With the clock frozen, deleted_at and the suffix have known values that the queries can
  // compare exactly.
  FreezeClock();
  // Without a Docker id the removals by Docker id do nothing.
  ASSERT_TRUE(no_docker.DeleteProcesses(db).Ok());
  ASSERT_TRUE(no_docker.DeleteKeyFiles(db).Ok());
  ASSERT_TRUE(no_docker.DeleteNetworkProcessWhiteList(db).Ok());
  for (const char* table : {"container_procs", "container_files", "container_network_process_whitelist_items"})
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM `{}` WHERE `deleted_at` IS NOT NULL", table)), 0) << table;

  for (const auto& c : cases) {
    ASSERT_TRUE(c.remove().Ok()) << c.table;
    // One condition serves both kinds of owner column: container_name matches 'web' and
    // container_id matches 'd1'.
    std::string of = fmt::format("FROM `{}` WHERE `{}` IN ('web', 'd1')", c.table, c.owner);
    EXPECT_EQ(Int(fmt::format("SELECT count(*) {} AND `deleted_at` = ?", of), {At(2024, 5, 1, 13, 45, 7)}), 1)
        << c.table;
    // An empty column name marks a table whose rows are deleted without a suffix, here the network
    // whitelist rules.
    if (*c.column) {
      EXPECT_TRUE(Row(fmt::format("SELECT `{}` {}", c.column, of)).at(0).Text().ends_with(kSuffix)) << c.table;
    }
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM `{}` WHERE `deleted_at` IS NULL", c.table)), 1)
        << c.table << ": the other container's row stays";
  }
  EXPECT_EQ(Row("SELECT `status` FROM `container_volumes` WHERE `container_name` = 'web'").at(0).Text(), "deleted");
  // The other container keeps its port veth-d2, so just one row has turned NULL.
  EXPECT_EQ(Int("SELECT count(*) FROM `container_networks` WHERE `host_interface` IS NULL"), 1)
      << "the deleted interface released its port";

  web.DeleteAlerts(db);
  EXPECT_EQ(Int("SELECT count(*) FROM `alerts`"), 1);
  // The second call finds no alerts. Its log output is captured, because a failure would be
  // reported there.
  std::ostringstream log;
  logger::SetOutputForTest(log);
  web.DeleteAlerts(db);
  // Puts the logger back on std::cout before the local stream goes out of scope.
  logger::SetOutputForTest(std::cout);
  EXPECT_EQ(log.str(), "") << "no alerts left is no failure";
}

// The row that fails lies between two that can be deleted. Stopping at the first failure would
// leave eth2 live, and the count of live rows at the end would be 2 instead of 1.
TEST_F(ContainerTest, RemovalTriesEveryRowAndReportsTheFirstFailure) {
  // The long interface name leaves no room for the deletion suffix.
  std::vector<ContainerNetwork> nets{Interface("web", "eth0", "10.0.0.2"),
                                     Interface("web", std::string(60, 'x') + "1", "10.0.0.3"),
                                     Interface("web", "eth2", "10.0.0.4")};
  Cri web;
  web.NodeID = 1;
  web.Name = "web";
  ASSERT_TRUE(web.CreateNetworks(db, nets).Ok());
  std::ostringstream log;
  logger::SetOutputForTest(log);
  Status st = web.DeleteNetworks(db);
  logger::SetOutputForTest(std::cout);
  EXPECT_TRUE(st.Contains("Data too long")) << "a failed row is not reported as success: " << st.Message();
  EXPECT_NE(log.str().find("delete network failed: Data too long"), std::string::npos) << log.str();
  EXPECT_EQ(Int("SELECT count(*) FROM `container_networks` WHERE `deleted_at` IS NULL"), 1);
  // 60 times "x" plus "1" makes 61 characters: the failed deletion left the name as it was.
  EXPECT_EQ(Row("SELECT `name` FROM `container_networks` WHERE `deleted_at` IS NULL").at(0).Text().size(), 61u);
}

TEST_F(ContainerTest, FilesAndProcessesOfAContainerByName) {
  for (const char* path : {"/etc/a", "/etc/b"}) {
    ContainerFile f;
    f.NodeID = 1;
    f.Name = "web";
    f.ContainerID = "d1";
    f.AbsolutePath = path;
    f.ModifyProtection = true;
    ASSERT_TRUE(f.Create(db).Ok());
    ContainerProc p;
    p.NodeID = 1;
    p.Name = "web";
    p.ContainerID = "d1";
    p.AbsolutePath = path;
    ASSERT_TRUE(p.Create(db).Ok());
  }
  // No Docker id is set, so the refusal comes from the key on node, container name and path.
  ContainerFile clash;
  clash.NodeID = 1;
  clash.Name = "web";
  clash.AbsolutePath = "/etc/a";
  EXPECT_TRUE(clash.Create(db).Contains("'idx_node_name_path'"));

  ContainerFile files;
  files.NodeID = 1;
  files.Name = "web";
  files.ContainerID = "d1";
  auto listed = files.ListByNodeIDAndContainerID(db);
  ASSERT_TRUE(listed.Ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].ModifyProtection);
  EXPECT_EQ((*listed)[0].ContainerID, "d1");
  // The Docker id stays empty, as this lookup and the deletion below go by node and container
  // name.
  ContainerProc procs;
  procs.NodeID = 1;
  procs.Name = "web";
  EXPECT_EQ(procs.ListByNodeIDAndName(db).Value().size(), 2u);

  FreezeClock();
  ASSERT_TRUE(files.DeleteByNodeIDAndName(db).Ok());
  ASSERT_TRUE(procs.DeleteByNodeIDAndName(db).Ok());
  // Read with plain SQL, without a filter on deleted_at, to see the deleted rows. Ordered by id,
  // row 0 is /etc/a and row 1 is /etc/b.
  auto file_rows = db.Query("SELECT `name`, `absolute_path` FROM `container_files` ORDER BY `id`", {});
  auto proc_rows = db.Query("SELECT `name`, `absolute_path` FROM `container_procs` ORDER BY `id`", {});
  ASSERT_TRUE(file_rows.Ok() && proc_rows.Ok());
  // The two tables free different columns: a file gets the suffix on its path, "web /etc/a" plus
  // suffix, while a process gets it on the container name and keeps "/etc/b".
  EXPECT_EQ(file_rows->rows[0][0].Text() + " " + file_rows->rows[0][1].Text(), std::string("web /etc/a") + kSuffix);
  EXPECT_EQ(proc_rows->rows[1][0].Text() + " " + proc_rows->rows[1][1].Text(),
            std::string("web") + kSuffix + " /etc/b");
  EXPECT_TRUE(clash.Create(db).Ok()) << "the path is free again";

  // One deleted file frees its own path. (A second deletion of the same
  // path within the same second would meet the first one's suffix.)
  db.SetClockForTest([] { return At(2024, 5, 1, 13, 45, 8); });
  // Copied after the successful Create, so it carries the id of the row to delete.
  ContainerFile one = clash;
  ASSERT_TRUE(one.Delete(db).Ok());
  // Without this reset the insert would carry the id of the row just deleted, which still exists
  // in the table.
  clash.ID = 0;
  EXPECT_TRUE(clash.Create(db).Ok());

  ContainerSecurityMode mode;
  mode.NodeID = 1;
  mode.Name = "web";
  mode.ContainerID = "d1";
  ASSERT_TRUE(mode.Create(db).Ok());
  // With the id cleared, the clash comes from the key on name and node, not from the primary key.
  // The same record goes in at the end, once the deletion has freed the name.
  ContainerSecurityMode twin = mode;
  twin.ID = 0;
  EXPECT_TRUE(twin.Create(db).Contains("'name_node_id'"));
  mode.DebugModeSwitch = true;
  ASSERT_TRUE(mode.Update(db).Ok());
  // A fresh record, so the switch checked below was read from the table and not left over from
  // mode.
  ContainerSecurityMode by;
  by.NodeID = 1;
  by.ContainerID = "d1";
  ASSERT_TRUE(by.GetByNodeIDAndContainerID(db).Ok());
  EXPECT_TRUE(by.DebugModeSwitch);
  ASSERT_TRUE(mode.Delete(db).Ok());
  EXPECT_TRUE(twin.Create(db).Ok());
}

TEST_F(ContainerTest, VolumesHighAvailabilityAndRules) {
  // The last two seeds each meet one half of the condition: a root volume needs both the name "-"
  // and the mount point "/".
  struct Seed {
    const char* name;
    const char* endpoint;
    bool root;
  } seeds[] = {{"-", "/", true}, {"data", "/data", false}, {"-", "/data", false}, {"x", "/", false}};
  for (const auto& s : seeds) {
    ContainerVolume v;
    v.Name = s.name;
    v.Endpoint = s.endpoint;
    EXPECT_EQ(v.IsRoot(), s.root) << s.name << " " << s.endpoint;
  }
  const std::string uuid = "c0ffee00-0000-4000-8000-000000000001";
  std::vector<ContainerVolume> vols(3);
  const char* names[] = {"-", "data", "logs"};
  for (int i = 0; i < 3; ++i) {
    vols[i].NodeID = 1;
    vols[i].ContainerID = uuid;
    vols[i].ContainerName = "web";
    vols[i].Name = names[i];
    vols[i].Desc = i == 0 ? "root" : "";
    vols[i].Endpoint = i == 0 ? "/" : std::string("/") + names[i];
    vols[i].Size = 10;
    vols[i].Status = "inuse";
  }
  ASSERT_TRUE(CreateMany(db, vols).Ok());
  // No fields are set, since GetSystemVolume and ListVolumes take the node and the UUID as
  // arguments.
  Cri web;
  http_common::VolumeInfo root;
  ASSERT_TRUE(web.GetSystemVolume(db, 1, uuid, root).Ok());
  EXPECT_EQ(root.ID, vols[0].ID);
  EXPECT_EQ(root.Desc, "root");
  // Plants a stale value: a lookup that finds nothing, here on node 2, must empty the output
  // instead of leaving the previous volume in it.
  root.Name = "left over";
  EXPECT_EQ(web.GetSystemVolume(db, 2, uuid, root).Message(), "record not found");
  EXPECT_EQ(root.Name, "") << "emptied";

  // Has no id, so the update finds the row by node, container name and volume name. Endpoint is
  // empty here, yet the row still has "/data" afterwards: the update does not overwrite the mount
  // point with an empty value.
  ContainerVolume change;
  change.NodeID = 1;
  change.ContainerName = "web";
  change.Name = "data";
  change.Size = 20;
  change.Status = "resizing";
  ASSERT_TRUE(change.Update(db).Ok());
  // Also fills in the id, which the queries after the deletion use to find the renamed row.
  ASSERT_TRUE(change.Get(db).Ok());
  EXPECT_EQ(change.Size, 20);
  EXPECT_EQ(change.Endpoint, "/data");
  http_common::Queries q;
  q.query["status"] = "inuse";
  // "data" is now "resizing", which leaves "-" and "logs". A failed count would give -1 and not
  // pass for a number of rows.
  EXPECT_EQ(change.CountByQueries(db, q).ValueOr(-1), 2);

  FreezeClock();
  ASSERT_TRUE(change.Delete(db).Ok());
  EXPECT_EQ(Row("SELECT `name`, `status` FROM `container_volumes` WHERE `id` = ?", {change.ID}).at(1).Text(),
            "deleted");
  EXPECT_EQ(Row("SELECT `name` FROM `container_volumes` WHERE `id` = ?", {change.ID}).at(0).Text(),
            std::string("data") + kSuffix);
  EXPECT_EQ(web.ListVolumes(db, 1, uuid).Value().size(), 2u);
  // The record is still named "data", but the name does not narrow the batch: the two remaining
  // volumes are deleted as well.
  ASSERT_TRUE(change.BatchDelete(db).Ok());
  EXPECT_TRUE(change.List(db).Value().empty());
  // Leaves out the volume deleted on its own, whose name already has the suffix.
  auto kept = db.Query("SELECT `name`, `status` FROM `container_volumes` WHERE `id` <> ? ORDER BY `id`", {change.ID});
  ASSERT_TRUE(kept.Ok());
  ASSERT_EQ(kept->rows.size(), 2u);
  EXPECT_EQ(kept->rows[0][0].Text() + kept->rows[1][0].Text(), "-logs") << "batch deletion keeps the names";
  EXPECT_EQ(kept->rows[1][1].Text(), "deleted");

  Ha ha;
  ha.NodeID = 1;
  ha.ContainerName = "web";
  ha.HaAlertType = "every";
  ha.HaRestartNumber = 3;
  ASSERT_TRUE(ha.Create(db).Ok());
  Ha read;
  read.NodeID = 1;
  read.ContainerName = "web";
  ASSERT_TRUE(read.Get(db).Ok());
  EXPECT_EQ(read.HaRestartNumber, 3);
  ASSERT_TRUE(read.Delete(db).Ok());
  EXPECT_EQ(read.Get(db).Message(), "record not found");

  ContainerNetworkWhitelist rule;
  rule.NodeID = 1;
  rule.ContainerName = "web";
  rule.CIDR = "10.0.0.0/8";
  rule.Port = 443;
  rule.Protocol = "tcp,udp";
  ASSERT_TRUE(rule.Create(db).Ok());
  // With the id cleared, the rule has to be found by its contents, and the lookup fills the id in.
  ContainerNetworkWhitelist look = rule;
  look.ID = 0;
  ASSERT_TRUE(look.GetByWhitelist(db).Ok());
  EXPECT_EQ(look.ID, rule.ID);
  EXPECT_EQ(GetWhitelistsByContainer(db, 1, "web").Value().size(), 1u);
  ASSERT_TRUE(rule.Delete(db).Ok());
  EXPECT_TRUE(GetWhitelistsByContainer(db, 1, "web").Value().empty());
}

}  // namespace
}  // namespace storage::db::models
