// Templates and their eight child lists on a real MariaDB.
#include <gtest/gtest.h>

#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/models_testing.h"
#include "pkg/storage/db/models/template.h"

namespace storage::db::models {
namespace {

// Runs the template model and its child records against live tables through the fixture's db
// handle, so unique keys and deletion are judged by the server's own answers. One test builds a
// template with all eight lists and reads them back before and after the template is deleted.
// Another takes keyed child rows through insert, duplicate, delete and reinsert, then checks
// updates that skip or keep empty values. The last compares a filtered page with the total.
// Records are reused after Create because it fills in their ID, which later reads and deletes
// need.
class TemplateTest : public TablesTest {
 protected:
  // Uses EXPECT because ASSERT macros need a function returning void. After a failed insert the
  // caller still receives the record.
  Template Make(const std::string& name) {
    Template t;
    t.Name = name;
    EXPECT_TRUE(t.Create(db).Ok()) << name;
    return t;
  }
};

TEST_F(TemplateTest, TemplateWithChildrenIsCreatedListedAndDeleted) {
  Template base = Make("base");
  // Nothing but the name was set, so these numbers are the defaults a new template ends up with.
  EXPECT_EQ(base.Level, 4);
  EXPECT_EQ(base.CPUPriority + base.DiskPriority, 2);
  EXPECT_EQ(base.Cpus, 1);
  EXPECT_EQ(base.MemoryReservation + base.MemoryLimit, 200);
  EXPECT_EQ(base.StorageOption, 10);
  // Copied so that the old template can still be addressed once a second one named "base" exists.
  uint64_t id = base.ID;

  std::vector<TemplateEnvironment> envs(2);
  envs[0].Key = "A";
  envs[1].Key = "B";
  std::vector<TemplateSharedDirectory> dirs(1);
  dirs[0].Source = "/srv";
  dirs[0].Target = "/data";
  std::vector<TemplateNetwork> nets(2);
  nets[0].Name = "eth0";
  nets[0].IP = "10.0.0.2";
  nets[1].Name = "eth1";
  nets[1].IP = "10.0.1.2";
  std::vector<TemplateFile> files(1);
  files[0].AbsolutePath = "/etc/app.conf";
  files[0].DeleteProtection = true;
  std::vector<TemplateProc> procs(1);
  procs[0].AbsolutePath = "/bin/app";
  std::vector<TemplateNetworkWhitelist> rules(1);
  rules[0].CIDR = "10.0.0.0/8";
  rules[0].Port = 443;
  rules[0].Protocol = "tcp";
  std::vector<TemplateNetworkProcessWhitelist> paths(1);
  paths[0].ProcessPath = "/bin/curl";
  std::vector<TemplateVolume> vols(2);
  vols[0].Name = "-";
  vols[0].Desc = "root";
  vols[0].Endpoint = "/";
  vols[0].Size = 10;
  vols[1].Name = "data";
  vols[1].Endpoint = "/data";
  vols[1].Size = 5;
  // Generic because each list has its own row type. A row starts with TemplateID 0 and would
  // otherwise not name this template as its owner.
  auto own = [&](auto& rows) {
    for (auto& r : rows) r.TemplateID = id;
  };
  own(envs), own(dirs), own(nets), own(files), own(procs), own(rules), own(paths), own(vols);
  // These stop the test on failure because the table below indexes element 0 of each list while it
  // is being built, before any size is compared. The calls also write the new ids back into the
  // vectors, where the expected first ids come from.
  ASSERT_TRUE(base.CreateEnvs(db, envs).Ok());
  ASSERT_TRUE(base.CreateSharedDirectories(db, dirs).Ok());
  ASSERT_TRUE(base.CreateNetworks(db, nets).Ok());
  ASSERT_TRUE(base.CreateKeyFiles(db, files).Ok());
  ASSERT_TRUE(base.CreateProcesses(db, procs).Ok());
  ASSERT_TRUE(base.CreateNetworkWhiteList(db, rules).Ok());
  ASSERT_TRUE(base.CreateNetworkProcessWhiteList(db, paths).Ok());
  ASSERT_TRUE(base.CreateVolumes(db, vols).Ok());

  // Each list, with and without ids.
  struct Case {
    // Two entries differ: "rules" has no form without ids, so it passes a plain true, and "paths"
    // has ids as text, so it compares 0 with 0 here and its id is checked after the loop.
    const char* what;
    size_t size, want_size;
    uint64_t first_id, want_first_id;  // of the form with ids
    bool without_ids;                  // the form without ids left them empty
  } cases[] = {
      {"envs", base.ListEnvs(db, id).Value().size(), 2, base.ListEnvs(db, id).Value()[0].ID, envs[0].ID,
       base.ListEnvsWithoutID(db, id).Value()[1].ID == 0},
      {"dirs", base.ListSharedDirectories(db, id).Value().size(), 1, base.ListSharedDirectories(db, id).Value()[0].ID,
       dirs[0].ID, base.ListSharedDirectoriesWithoutID(db, id).Value()[0].ID == 0},
      {"nets", base.ListNetworks(db, id).Value().size(), 2, base.ListNetworks(db, id).Value()[0].ID, nets[0].ID,
       base.ListNetworksWithoutID(db, id).Value()[0].ID == 0},
      {"files", base.ListKeyFiles(db, id).Value().size(), 1, base.ListKeyFiles(db, id).Value()[0].ID, files[0].ID,
       base.ListKeyFilesWithoutID(db, id).Value()[0].ID == 0 &&
           base.ListKeyFilesWithoutID(db, id).Value()[0].TemplateID == 0},
      {"procs", base.ListProcesses(db, id).Value().size(), 1, base.ListProcesses(db, id).Value()[0].ID, procs[0].ID,
       base.ListProcessesWithoutID(db, id).Value()[0].TemplateID == 0},
      {"rules", base.ListNetworkWhiteList(db, id).Value().size(), 1, base.ListNetworkWhiteList(db, id).Value()[0].ID,
       rules[0].ID, true},
      {"paths", base.ListNetworkProcessWhiteList(db, id).Value().size(), 1, 0, 0,
       base.ListNetworkProcessWhiteListWithoutId(db, id).Value()[0].ID.empty()},
      {"volumes", base.GetTemplateVolumes(db).Value().size(), 2, base.GetTemplateVolumes(db).Value()[0].ID, vols[0].ID,
       base.ListVolumesWithoutID(db, id).Value()[0].ID == 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.size, c.want_size) << c.what;
    EXPECT_EQ(c.first_id, c.want_first_id) << c.what;
    EXPECT_TRUE(c.without_ids) << c.what;
  }
  EXPECT_EQ(base.ListKeyFiles(db, id).Value()[0].TemplateID, id);
  EXPECT_TRUE(base.ListKeyFiles(db, id).Value()[0].DeleteProtection);
  EXPECT_EQ(base.ListNetworkProcessWhiteList(db, id).Value()[0].ID, std::to_string(paths[0].ID));
  // Held by value, since the list it is taken from is a temporary that ends with this statement.
  auto vol = base.ListVolumesWithoutID(db, id).Value()[0];
  EXPECT_EQ(vol.Name + " " + vol.Desc + " " + vol.Endpoint, "- root /");
  EXPECT_EQ(vol.Size, 10.0);
  // A failed count yields 0, so 2 also shows that the query succeeded.
  EXPECT_EQ(base.GetNetworkCount(db), 2);
  EXPECT_EQ(base.GetDiskCount(db), 2);

  // Deleting the template frees its name and leaves the children.
  FreezeClock();
  ASSERT_TRUE(base.Delete(db).Ok());
  // Read with plain SQL because the model's lookups skip deleted rows. The clock is stopped before
  // the deletion so that the suffix added to the name can be compared exactly.
  EXPECT_EQ(Row("SELECT `name` FROM `templates` WHERE `id` = ?", {id}).at(0).Text(), std::string("base") + kSuffix);
  Template again = Make("base");
  EXPECT_NE(again.ID, id);
  // The record keeps its ID after Delete, so this still counts the networks of the deleted
  // template, not those of its namesake.
  EXPECT_EQ(base.GetNetworkCount(db), 2);
  EXPECT_EQ(base.ListEnvs(db, id).Value().size(), 2u);
  Template gone;
  gone.Name = "base";
  ASSERT_TRUE(gone.GetByName(db).Ok());
  EXPECT_EQ(gone.ID, again.ID);
}

TEST_F(TemplateTest, ChildDeletionFreesItsKeysWithinTheTemplate) {
  Template t = Make("t");
  Template other = Make("other");
  // A second row with the same key in the same template is refused; once
  // the first is deleted it is accepted. The other template was never
  // affected.
  struct Case {
    const char* what;
    // Returns the Status instead of asserting, because the third call is expected to fail and its
    // message is examined.
    std::function<Status(uint64_t template_id)> insert;  // the same key each time
    std::function<Status()> remove_first;
    // Index name as the server quotes it in the error. The quotes are part of the searched text,
    // so a longer name that merely contains this one does not match.
    const char* key;
  };
  // These outlive the lambdas that capture them by reference; each holds the row its remove_first
  // deletes.
  TemplateFile file;
  TemplateProc proc;
  TemplateNetworkWhitelist rule;
  TemplateNetworkProcessWhitelist path;
  TemplateVolume volume;
  TemplateNetwork net;
  // Inserts the row and keeps the first one stored in `kept`.
  auto first = [this](auto& kept, auto row) {
    // The row is a copy, so its new ID is lost unless kept here. The first insert goes to t and
    // sets kept.ID; the later ones, for the other template and after the deletion, find it nonzero
    // and leave it, so remove_first deletes t's original row.
    Status st = row.Create(db);
    if (st.Ok() && kept.ID == 0) kept = row;
    return st;
  };
  Case cases[] = {
      {"key file",
       [&](uint64_t tid) {
         TemplateFile r;
         r.TemplateID = tid;
         r.AbsolutePath = "/etc/a";
         return first(file, r);
       },
       [&] { return file.Delete(db); }, "'idx_node_name_path'"},
      {"process",
       [&](uint64_t tid) {
         TemplateProc r;
         r.TemplateID = tid;
         r.AbsolutePath = "/bin/a";
         return first(proc, r);
       },
       [&] { return proc.Delete(db); }, "'idx_name_path'"},
      {"network whitelist rule",
       [&](uint64_t tid) {
         // The key spans three columns, but deletion alters just the cidr. That is enough: with
         // port 80 and tcp unchanged, the combination is already a different one.
         TemplateNetworkWhitelist r;
         r.TemplateID = tid;
         r.CIDR = "10.0.0.0/8";
         r.Port = 80;
         r.Protocol = "tcp";
         return first(rule, r);
       },
       [&] { return rule.Delete(db); }, "'tid_cidr_port_protocol'"},
      {"network-process path",
       [&](uint64_t tid) {
         TemplateNetworkProcessWhitelist r;
         r.TemplateID = tid;
         r.ProcessPath = "/bin/curl";
         return first(path, r);
       },
       [&] { return path.Delete(db); }, "'tid_path'"},
      {"volume",
       [&](uint64_t tid) {
         TemplateVolume r;
         r.TemplateID = tid;
         r.Name = "data";
         return first(volume, r);
       },
       [&] { return volume.Delete(db); }, "'tid_name'"},
      {"network name",
       [&](uint64_t tid) {
         // A duplicate of this row clashes on both name and address; the error is expected to name
         // the name index. The address index gets its own check after the loop.
         TemplateNetwork r;
         r.TemplateID = tid;
         r.Name = "eth0";
         r.IP = "10.0.0.2";
         return first(net, r);
       },
       [&] { return net.Delete(db); }, "'tid_name'"},
  };
  // The order matters: the duplicate must be tried while the first row is live, and the last
  // insert must follow its deletion. Each case leaves one live row in t and one in the other
  // template, which later checks build on.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.insert(t.ID).Ok()) << c.what;
    ASSERT_TRUE(c.insert(other.ID).Ok()) << c.what << ": the same key in another template";
    Status dup = c.insert(t.ID);
    EXPECT_TRUE(dup.Contains("Duplicate entry") && dup.Contains(c.key)) << c.what << ": " << dup.Message();
    ASSERT_TRUE(c.remove_first().Ok()) << c.what;
    EXPECT_TRUE(c.insert(t.ID).Ok()) << c.what << ": the key is free again";
  }

  // A network is unique by address too, and its deletion frees both.
  TemplateNetwork same_ip;
  // Clashes with the eth0 row that the loop inserted again. The new name eth9 keeps the name index
  // out of it, so the address index must be the one that refuses.
  same_ip.TemplateID = t.ID;
  same_ip.Name = "eth9";
  same_ip.IP = "10.0.0.2";
  EXPECT_TRUE(same_ip.Create(db).Contains("'tid_ip'"));
  TemplateNetwork live;
  // A fresh record with nothing but the deleted row's id, so no old field values can pass for a
  // result.
  live.ID = net.ID;
  EXPECT_EQ(live.Get(db).Message(), "record not found");
  auto ip = Row("SELECT `ip` FROM `template_networks` WHERE `id` = ?", {net.ID}).at(0).Text();
  // The clock is not stopped in this test, so just the start of the suffixed address is compared.
  EXPECT_TRUE(ip.starts_with("10.0.0.2-")) << ip;

  // Environment rows and shared directories are only marked deleted.
  TemplateEnvironment env;
  env.TemplateID = t.ID;
  env.Key = "A";
  env.Value = "1";
  ASSERT_TRUE(env.Create(db).Ok());
  // An empty key means "keep the stored one", so the update changes the value alone: A=1 becomes
  // A=2. The Get that follows is needed because the record in memory still has the empty key.
  env.Key = "";
  env.Value = "2";
  ASSERT_TRUE(env.Update(db).Ok());
  ASSERT_TRUE(env.Get(db).Ok());
  EXPECT_EQ(env.Key + "=" + env.Value, "A=2");
  ASSERT_TRUE(env.Delete(db).Ok());
  // The key stays a plain "A", without a suffix, as this table has no freed keys.
  EXPECT_EQ(Row("SELECT `key` FROM `template_environments` WHERE `id` = ?", {env.ID}).at(0).Text(), "A");
  EXPECT_TRUE(t.ListEnvs(db, t.ID).Value().empty());

  TemplateSharedDirectory dir;
  dir.TemplateID = t.ID;
  dir.Source = "/srv";
  dir.Target = "/data";
  dir.Readonly = true;
  ASSERT_TRUE(dir.Create(db).Ok());
  // Empty and false are real values here, unlike in the environment update, and must replace
  // "/data" and true.
  dir.Target = "";
  dir.Readonly = false;
  ASSERT_TRUE(dir.Update(db).Ok());
  auto dirs = t.ListSharedDirectories(db, t.ID).Value();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].Target, "");
  EXPECT_FALSE(dirs[0].Readonly);

  TemplateNetwork n;
  n.TemplateID = other.ID;
  n.Name = "eth5";
  n.IP = "10.0.5.2";
  n.Mac = "02:00:00:00:00:05";
  ASSERT_TRUE(n.Create(db).Ok());
  n.Mac = "";
  ASSERT_TRUE(n.Update(db).Ok());
  ASSERT_TRUE(n.Get(db).Ok());
  EXPECT_EQ(n.Mac, "") << "all six network columns are written";
  // eth0 from the loop plus eth5; the single volume below is the loop's "data".
  EXPECT_EQ(other.GetNetworkCount(db), 2);
  EXPECT_EQ(other.GetDiskCount(db), 1);
}

TEST_F(TemplateTest, ListCountsEveryLiveTemplate) {
  // With "d" deleted, three live templates remain. The total of 3 holds only if the table had no
  // other live ones at the start.
  for (const char* name : {"a", "b", "c"}) Make(name);
  Template gone = Make("d");
  ASSERT_TRUE(gone.Delete(db).Ok());
  http_common::Queries q;
  // A page of ten has room for all three, so a single item is the work of the name filter and not
  // of paging.
  q.pager->Page = 1;
  q.pager->PageSize = 10;
  q.query["name"] = "b";
  Template t;
  auto page = t.List(db, q);
  ASSERT_TRUE(page.Ok()) << page.Message();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].Name, "b");
  EXPECT_EQ(page->total, 3) << "the total ignores the filters";
}

}  // namespace
}  // namespace storage::db::models
