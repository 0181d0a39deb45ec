// Containers and their environment and shared directories on a real
// MariaDB.
#include <gtest/gtest.h>

#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/models_testing.h"
#include "pkg/storage/db/models/node.h"

namespace storage::db::models {
namespace {

// Make inserts a container with just node and name set, so its other columns come from the
// defaults and its UUID is fresh.
class CriTest : public TablesTest {
 protected:
  Cri Make(uint64_t node, const std::string& name) {
    Cri c;
    c.NodeID = node;
    c.Name = name;
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed insert is recorded
    // and the test goes on.
    EXPECT_TRUE(c.Create(db).Ok()) << name;
    return c;
  }
};

// Defaults arrive by two routes, both covered: through a record that is created, and through a
// plain INSERT that names only a few columns.
TEST_F(CriTest, CreateAppliesDefaultsAndAFreshVersionFourUUID) {
  Cri c;
  c.NodeID = 1;
  c.Name = "web";
  ASSERT_TRUE(c.Create(db).Ok());
  // Each entry pairs the value in the record after Create with the one expected, and the loop also
  // reads the column. This shows that record and table agree without a second read of the row.
  struct Want {
    const char* column;
    int64_t record;
    int64_t want;
  } ints[] = {{"level", c.Level, 4},
              {"cpus", c.Cpus, 1},
              {"memory_reservation", c.MemoryReservation, 100},
              {"memory_limit", c.MemoryLimit, 100},
              {"cpu_priority", c.CPUPriority, 1},
              {"disk_priority", c.DiskPriority, 1},
              {"storage_option", c.StorageOption, 10},
              {"softstop", c.Softstop, 0}};
  for (const auto& w : ints) {
    EXPECT_EQ(w.record, w.want) << "record " << w.column;
    // A column name can't be bound as a parameter, so it is formatted into the text; the id is
    // bound.
    EXPECT_EQ(Int(fmt::format("SELECT `{}` FROM `cris` WHERE `id` = ?", w.column), {c.ID}), w.want) << w.column;
  }
  EXPECT_EQ(c.Status, "installing");
  EXPECT_EQ(c.UUID.Version(), 4);
  std::string text = Row("SELECT `uuid` FROM `cris` WHERE `id` = ?", {c.ID}).at(0).Text();
  EXPECT_EQ(text, c.UUID.String());
  // 32 hex digits and 4 hyphens, which is the width of the char(36) column.
  EXPECT_EQ(text.size(), 36u);

  // The table's own defaults serve rows inserted without the record.
  ASSERT_TRUE(db.Exec("INSERT INTO `cris` (`node_id`, `name`, `uuid`) VALUES (9, 'raw', '')", {}).Ok());
  Cri raw;
  raw.NodeID = 9;
  raw.Name = "raw";
  ASSERT_TRUE(raw.GetByNodeIDAndName(db).Ok());
  EXPECT_EQ(raw.Status, "installing");
  EXPECT_TRUE(raw.UUID.IsZero()) << "an empty UUID column reads as zero";
  EXPECT_EQ(raw.Level, 4);
  EXPECT_EQ(raw.Cpus, 1);
  EXPECT_EQ(raw.MemoryLimit, 100);
  EXPECT_EQ(raw.StorageOption, 10);

  // A UUID the caller chose stays, and finds the container.
  Cri chosen;
  chosen.NodeID = 1;
  chosen.Name = "db";
  chosen.UUID = uuid::UUID::Parse("c0ffee00-0000-4000-8000-000000000001").Value();
  // A value other than zero must win over the default of 4.
  chosen.Level = 2;
  ASSERT_TRUE(chosen.Create(db).Ok());
  EXPECT_EQ(chosen.Level, 2);
  Cri by;
  by.UUID = chosen.UUID;
  // `by` holds nothing but the UUID, so a matching ID can only come from the row found.
  ASSERT_TRUE(by.GetByUUID(db).Ok());
  EXPECT_EQ(by.ID, chosen.ID);

  Node n;
  n.ID = 1;
  // "web" and "db" are on node 1; "raw" is on node 9 and doesn't count.
  EXPECT_EQ(n.GetContainerCount(db).ValueOr(-1), 2);
}

// The cases build on each other: the first two rows go in, and the last two must collide with the
// first of them.
TEST_F(CriTest, NameIsUniquePerNodeAndDeletionFreesIt) {
  struct Case {
    uint64_t node;
    const char* name;
    const char* key;  // the duplicate key named, or nullptr
  } cases[] = {
      {1, "web", nullptr},
      {2, "web", nullptr},
      {1, "web", "'name_node_id'"},
      {1, "WEB", "'name_node_id'"},  // the collation ignores case
  };
  Cri first;
  for (const auto& c : cases) {
    Cri r;
    r.NodeID = c.node;
    r.Name = c.name;
    Status st = r.Create(db);
    if (!c.key) {
      ASSERT_TRUE(st.Ok()) << c.node << c.name << ": " << st.Message();
      // ID is zero until a record is stored, so this keeps the "web" of node 1 and not the one of
      // node 2.
      if (!first.ID) first = r;
      continue;
    }
    // The key is checked as well as the error, since the uuid column could raise a duplicate error
    // too.
    EXPECT_TRUE(st.Contains("Duplicate entry") && st.Contains(c.key)) << st.Message();
  }
  Cri twin;
  // Node and name are both unused, which leaves the UUID as the one value that can collide.
  twin.NodeID = 3;
  twin.Name = "twin";
  twin.UUID = first.UUID;
  Status dup = twin.Create(db);
  EXPECT_TRUE(dup.Contains("Duplicate entry") && dup.Contains("'uuid'")) << dup.Message();

  // A fixed clock makes the deletion time and the suffix added to the name predictable.
  FreezeClock();
  ASSERT_TRUE(first.Delete(db).Ok());
  // The time is compared inside the query, so the test reads back a boolean and needn't parse a
  // date.
  auto row =
      Row("SELECT `name`, `deleted_at` = ?, `uuid` FROM `cris` WHERE `id` = ?", {At(2024, 5, 1, 13, 45, 7), first.ID});
  EXPECT_EQ(row.at(0).Text(), std::string("web") + kSuffix);
  EXPECT_TRUE(row.at(1).Bool().ValueOr(false));
  EXPECT_EQ(row.at(2).Text(), first.UUID.String()) << "the UUID stays with the deleted row";
  // Works only because the deleted row was renamed: the unique key covers just node and name, so a
  // marked row that kept "web" would still block it.
  Cri again = Make(1, "web");
  EXPECT_NE(again.UUID, first.UUID);
  Cri gone;
  gone.ID = first.ID;
  // The row still exists, as the query above shows, but ordinary reads pass over rows marked
  // deleted.
  EXPECT_EQ(gone.Get(db).Message(), "record not found");

  // Without an ID there is nothing to limit the statement, and it is refused instead of reaching
  // the whole table.
  Cri none;
  EXPECT_EQ(none.Delete(db).Message(), "WHERE conditions required");
}

TEST_F(CriTest, UpdatesFromARecordKeepWhatIsEmpty) {
  Cri c = Make(1, "web");
  // `u` starts blank apart from the ID, so any field not set below tests that an empty value is
  // skipped.
  Cri u;
  u.ID = c.ID;
  u.Status = "running";
  u.RootPath = "/var/lib/root";
  ASSERT_TRUE(u.UpdateRootPath(db).Ok());  // the Docker id is empty and stays
  // Second round with the roles reversed: the Docker id is now set while path and status are
  // blank, so container_id alone may change.
  u.ContainerID = "d1";
  u.RootPath = "";
  u.Status = "";
  ASSERT_TRUE(u.UpdateRootPath(db).Ok());
  ASSERT_TRUE(u.UpdateStatus(db).Ok());
  u.ImageTag = "2.0";
  u.RegistryImage = "reg/web:2.0";
  // The field is filled but not among the columns UpdateVersion selects, so the stored description
  // must stay empty.
  u.Description = "not written";
  ASSERT_TRUE(u.UpdateVersion(db).Ok());
  Cri read;
  read.ID = c.ID;
  ASSERT_TRUE(read.Get(db).Ok());
  EXPECT_EQ(read.Status, "running");
  EXPECT_EQ(read.RootPath, "/var/lib/root");
  EXPECT_EQ(read.ContainerID, "d1");
  EXPECT_EQ(read.ImageTag, "2.0");
  EXPECT_EQ(read.RegistryImage, "reg/web:2.0");
  EXPECT_EQ(read.Description, "");

  // The flag is the only column written: a later clock leaves no trace in
  // updated_at.
  Time updated = read.UpdatedAt;
  // With the clock years ahead, an update that touched updated_at would show in the comparison
  // below.
  db.SetClockForTest([] { return At(2030, 1, 2, 3, 4, 5); });
  // The order matters: the column starts as false, so writing false proves something only after
  // true has been stored.
  for (bool flag : {true, false}) {
    ASSERT_TRUE(c.UpdateIsHighAvailability(db, flag).Ok());
    ASSERT_TRUE(read.Get(db).Ok());
    EXPECT_EQ(read.IsHighAvailability, flag);
    EXPECT_EQ(read.UpdatedAt, updated);
  }
  // The last Get of the loop left `read` holding the full row, so this Update changes two fields
  // and writes the rest back unchanged.
  read.Description = "saved";
  read.Level = 1;
  ASSERT_TRUE(read.Update(db).Ok());
  Cri saved;
  saved.ID = c.ID;
  ASSERT_TRUE(saved.Get(db).Ok());
  EXPECT_EQ(saved.Description, "saved");
  EXPECT_EQ(saved.Level, 1);
  EXPECT_EQ(saved.UUID, c.UUID);
}

TEST_F(CriTest, LookupsCountsAndLists) {
  // The seeds overlap on purpose: "web" exists on two nodes, "grp" joins two containers of node 1,
  // and one image is used on both nodes. A query that drops a condition then gives a wrong row or
  // count.
  struct Seed {
    uint64_t node;
    const char* name;
    const char* docker;
    const char* ipc;
    const char* status;
    const char* image;
  } seeds[] = {
      {1, "web", "d1", "grp", "running", "reg/web:1"},
      {1, "api", "d2", "grp", "stopped", "reg/web:1"},
      {1, "cache", "", "", "running", "reg/cache:1"},
      {2, "web", "d9", "", "running", "reg/web:1"},
  };
  std::vector<Cri> made;
  for (const auto& r : seeds) {
    Cri c;
    c.NodeID = r.node;
    c.Name = r.name;
    c.ContainerID = r.docker;
    c.IPC = r.ipc;
    c.Status = r.status;
    c.RegistryImage = r.image;
    c.ImageName = "web";
    c.Description = "about " + c.Name;
    ASSERT_TRUE(c.Create(db).Ok());
    made.push_back(c);
  }

  struct Lookup {
    const char* what;
    uint64_t node;
    std::string docker;
    // Zero can stand for no match because generated row ids start at 1.
    uint64_t want;  // the id found; 0 for none
  } lookups[] = {
      {"any node", 0, "d9", made[3].ID},
      {"node and Docker id", 1, "d2", made[1].ID},
      {"Docker id on another node", 2, "d1", 0},
      {"node alone: its first container", 2, "", made[3].ID},
  };
  for (const auto& l : lookups) {
    Cri c;
    Status st = c.GetByNodeOrContainerID(db, l.node, l.docker);
    if (!l.want) {
      EXPECT_EQ(st.Message(), "record not found") << l.what;
      continue;
    }
    ASSERT_TRUE(st.Ok()) << l.what << ": " << st.Message();
    EXPECT_EQ(c.ID, l.want) << l.what;
  }

  // One record serves several lookups in a row. Those that read into it replace its fields, so
  // each step sets what its own query needs.
  Cri probe;
  probe.NodeID = 1;
  probe.ContainerID = "d2";
  auto short_read = probe.GetByNodeAndContainerID(db);
  ASSERT_TRUE(short_read.Ok());
  EXPECT_EQ(short_read->ID, made[1].ID);
  EXPECT_EQ(short_read->Name, "api");
  EXPECT_TRUE(short_read->Description.empty() && short_read->UUID.IsZero()) << "only id and name are read";
  probe.IPC = "grp";
  ASSERT_TRUE(probe.GetByNodeIDAndIpc(db).Ok());
  // "web" and "api" both belong to "grp"; the first inserted is returned. The Docker id "d2" still
  // in the record plays no part.
  EXPECT_EQ(probe.Name, "web");
  probe.Name = "web";
  ASSERT_TRUE(probe.GetByName(db).Ok());
  EXPECT_EQ(probe.ID, made[0].ID) << "the first of that name on any node";

  Cri node1;
  node1.NodeID = 1;
  node1.IPC = "grp";
  node1.RegistryImage = "reg/web:1";
  // Three containers live on node 1 and two of them are in "grp". The image count is also three,
  // but made up differently: "web" and "api" here plus "web" on node 2.
  EXPECT_EQ(node1.CountByNodeID(db).ValueOr(-1), 3);
  EXPECT_EQ(node1.CountByNodeAndIpc(db).ValueOr(-1), 2);
  EXPECT_EQ(node1.GetCountByRegistryImage(db).ValueOr(-1), 3) << "on every node";
  // "web" and "cache" run on node 1; the running "web" of node 2 must not be counted.
  EXPECT_EQ(node1.Count(db, {{"status", "running"}}).ValueOr(-1), 2);
  // The name filter matches part of a name: "api" and "cache" contain an "a", "web" doesn't.
  EXPECT_EQ(node1.Count(db, {{"container_name", "a"}}).ValueOr(-1), 2) << "api and cache";
  auto names = node1.GetNameByNodeID(db);
  ASSERT_TRUE(names.Ok());
  // The query asks for no order, so the names are compared as a set.
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), (std::set<std::string>{"web", "api", "cache"}));
  auto ipcs = node1.ListIpcByNodeID(db);
  ASSERT_TRUE(ipcs.Ok());
  ASSERT_EQ(ipcs->size(), 3u);
  // An id of 0 and an empty status show that only name and ipc were selected.
  for (const auto& c : *ipcs) EXPECT_TRUE(c.ID == 0 && c.Status.empty() && !c.Name.empty()) << c.Name;
  EXPECT_EQ(node1.ListByMonitor(db, 2).Value().at(0).Description, "about web");

  http_common::Queries q;
  q.pager->Page = 1;
  q.pager->PageSize = 2;
  // The filter drops "api", so the page of two holds "cache", inserted third, and then "web",
  // inserted first.
  q.query["status"] = "running";
  auto page = node1.ListByNodeID(db, q);
  ASSERT_TRUE(page.Ok()) << page.Message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Name, "cache") << "newest first";
  EXPECT_EQ((*page)[0].Cpus, 1);
  // The list item carries the UUID as text, not as the parsed type.
  EXPECT_EQ((*page)[1].UUID, made[0].UUID.String());
  EXPECT_EQ((*page)[1].ImageName, "web");
  EXPECT_EQ((*page)[1].Level, 4);
  EXPECT_EQ((*page)[1].Description, "about web");
  Cri empty_node;
  empty_node.NodeID = 7;
  // A node without containers gives success and an empty list, not a record-not-found error.
  auto none = empty_node.ListByNodeID(db, q);
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(CriTest, EnvironmentAndSharedDirectories) {
  Cri c = Make(1, "web");
  std::vector<CriEnvironment> envs(3);
  const char* keys[] = {"UUID", "A", "B"};
  for (int i = 0; i < 3; ++i) {
    envs[i].ContainerID = c.ID;
    envs[i].Key = keys[i];
    // Only the first row has the key "UUID", the one that DeleteEnvsWithoutUUID must spare.
    envs[i].Value = i == 0 ? c.UUID.String() : "v";
  }
  ASSERT_TRUE(c.CreateEnvs(db, envs).Ok());
  // The insert writes the new ids back into the vector, and the update and the checks below rely
  // on them.
  EXPECT_NE(envs[2].ID, 0u);
  EXPECT_EQ(c.ListEnvs(db, c.ID).Value().size(), 3u);
  envs[1].Key = "";
  envs[1].Value = "w";
  ASSERT_TRUE(envs[1].Update(db).Ok());
  CriEnvironment e;
  e.ID = envs[1].ID;
  ASSERT_TRUE(e.Get(db).Ok());
  EXPECT_EQ(e.Key + "=" + e.Value, "A=w") << "an empty key leaves the stored one";

  ASSERT_TRUE(c.DeleteEnvsWithoutUUID(db).Ok());
  auto left = c.ListEnvs(db, c.ID);
  ASSERT_TRUE(left.Ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Key, "UUID");
  EXPECT_EQ((*left)[0].ID, envs[0].ID);
  // Raw SQL sees marked rows too, so three remain here while ListEnvs returns one.
  EXPECT_EQ(Int("SELECT count(*) FROM `cri_environments`"), 3) << "soft deletion";
  ASSERT_TRUE(c.DeleteEnvs(db).Ok());
  EXPECT_EQ(Int("SELECT count(*) FROM `cri_environments`"), 0) << "removed for good, deleted rows too";

  std::vector<CriSharedDirectory> dirs(2);
  for (int i = 0; i < 2; ++i) {
    dirs[i].ContainerID = c.ID;
    dirs[i].Source = "/srv/" + std::to_string(i);
    dirs[i].Target = "/data";
    dirs[i].Readonly = true;
  }
  ASSERT_TRUE(c.CreateSharedDirectories(db, dirs).Ok());
  // Two of the three new values are empty, "" and false, and a record-based update would have
  // skipped both.
  dirs[0].Source = "/srv/new";
  dirs[0].Target = "";
  dirs[0].Readonly = false;
  ASSERT_TRUE(dirs[0].Update(db).Ok());
  ASSERT_TRUE(dirs[1].Delete(db).Ok());
  auto shared = c.ListShareDirectories(db, c.ID);
  ASSERT_TRUE(shared.Ok());
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ((*shared)[0].Source, "/srv/new");
  EXPECT_EQ((*shared)[0].Target, "") << "a map update writes empty values";
  EXPECT_FALSE((*shared)[0].Readonly);
  // Counting the table itself shows that Delete removed the second directory instead of marking
  // it.
  EXPECT_EQ(Int("SELECT count(*) FROM `cri_shared_directories`"), 1);
  ASSERT_TRUE(c.DeleteShareDirectories(db).Ok());
  EXPECT_EQ(Int("SELECT count(*) FROM `cri_shared_directories`"), 0);
}

}  // namespace
}  // namespace storage::db::models
