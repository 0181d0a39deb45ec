// Seeding on a real MariaDB: what a fresh schema receives, that a second
// start changes nothing, and what a read-only server and a bad
// configuration get.
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/dbinit/dbinit.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/setting.h"
#include "pkg/storage/db/models/user.h"
#include "pkg/utils/utils.h"
#include "tests/support/test_db.h"

namespace storage::db::dbinit {
namespace {

using testsupport::TestDB;

// node1 appears twice with different addresses, to show that the first entry wins and the second
// is skipped.
config::ServerConfig Config() {
  config::ServerConfig c;
  c.Password.Salt = "pepper";
  c.Password.InitialPasswords = {{"admin", "Adm-1-pass"}, {"securitor", "Sec-1-pass"}, {"auditor", "Aud-1-pass"}};
  c.Nodes = {{"10.0.0.2", "node1", "first"}, {"10.0.0.3", "node2", ""}, {"10.0.0.9", "node1", "again"}};
  return c;
}

// Counts with plain SQL rather than through the models, so rows that a model's Delete leaves in
// the table are counted as well. A failed query gives -1, which no expected count equals.
int64_t Rows(DB& db, const std::string& table) {
  auto r = db.Query("SELECT count(*) FROM " + Quote(table), {});
  EXPECT_TRUE(r.Ok()) << r.Message();
  return r.Ok() ? r->rows[0][0].Int().ValueOr(-1) : -1;
}

// The schema of TestDB already has its tables, so the first run reports the settings table as
// existing and adds just the records.
TEST(SeedTest, FreshSchemaThenRestartChangesNothing) {
  TestDB t;
  std::ostringstream first;
  ASSERT_TRUE(Seed(t.db(), Config(), first).Ok()) << first.str();
  EXPECT_NE(first.str().find("INFO Table settings already exists, skip creation"), std::string::npos) << first.str();

  auto users = Find<models::User>(t.db(), Statement::Of<models::User>().Order("`id`"));
  ASSERT_TRUE(users.Ok());
  ASSERT_EQ(users->size(), 3u);
  std::map<std::string, std::string> want_pw = {
      {"admin", "Adm-1-pass"}, {"securitor", "Sec-1-pass"}, {"auditor", "Aud-1-pass"}};
  std::set<uint64_t> ids;
  for (const auto& u : *users) {
    ids.insert(u.ID);
    // Holds because the built-in users are named after their roles.
    EXPECT_EQ(u.Role, u.Name);
    EXPECT_EQ(u.Passwd, utils::Sha256Sum(want_pw[u.Name], "pepper")) << u.Name;
    EXPECT_EQ(u.Status, http_common::Unlocked);
    EXPECT_NE(u.UpdatePasswdTime, Time{});
  }
  // Id 1 has to be among them, since SeedUsers takes its presence as the sign that the users were
  // inserted.
  EXPECT_EQ(ids, (std::set<uint64_t>{1, 2, 3}));
  EXPECT_EQ((*users)[0].Desc + (*users)[1].Desc + (*users)[2].Desc, "系统管理员安全管理员审计管理员");

  // The second entry named node1 finds the first.
  auto nodes = Find<models::Node>(t.db(), Statement::Of<models::Node>().Order("`id`"));
  ASSERT_TRUE(nodes.Ok());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].IP, "10.0.0.2");
  EXPECT_EQ((*nodes)[0].Description, "first");
  EXPECT_EQ((*nodes)[1].Name, "node2");

  models::Setting s;
  // The JSON number 6 comes back as int64_t and the flags as bool; std::get throws if the stored
  // type was lost on the way.
  EXPECT_EQ(std::get<int64_t>(s.Get(t.db(), "audit.log.clean.policy").Value()), 6);
  EXPECT_EQ(std::get<bool>(s.Get(t.db(), "systemApprove").Value()), true);
  EXPECT_EQ(std::get<bool>(s.Get(t.db(), "manualApprove").Value()), true);

  // An operator's changes survive the next start; a configured node that
  // was deleted comes back.
  ASSERT_TRUE(s.Set(t.db(), "manualApprove", false).Ok());
  ASSERT_TRUE((*nodes)[1].Delete(t.db()).Ok());
  std::ostringstream second;
  ASSERT_TRUE(Seed(t.db(), Config(), second).Ok());
  EXPECT_EQ(Rows(t.db(), "users"), 3);
  EXPECT_EQ(Rows(t.db(), "settings"), 3);
  // Two nodes came from the first run and the second run added node2 again. The deleted row still
  // counts here, hence 3, while the lookup by name in SeedNodes no longer finds it.
  EXPECT_EQ(Rows(t.db(), "nodes"), 3);
  // The default is true, so false shows that the record was skipped and not overwritten.
  EXPECT_EQ(std::get<bool>(s.Get(t.db(), "manualApprove").Value()), false);
  for (const char* name : {"audit.log.clean.policy", "systemApprove", "manualApprove"})
    EXPECT_NE(second.str().find(std::string("INFO Table settings record ") + name + " exists, skip set"),
              std::string::npos)
        << second.str();
}

// Only settings is dropped; users and nodes stay, so this run takes the branch that migrates a
// single table and then fills it with the three defaults.
TEST(SeedTest, MissingSettingsTableIsCreatedAlone) {
  TestDB t;
  ASSERT_TRUE(t.db().Exec("DROP TABLE `settings`", {}).Ok());
  std::ostringstream err;
  ASSERT_TRUE(Seed(t.db(), Config(), err).Ok());
  EXPECT_NE(err.str().find("INFO Table settings init succeed"), std::string::npos) << err.str();
  EXPECT_EQ(Rows(t.db(), "settings"), 3);
}

// Covers both halves of the password check: a name absent from the map and a name with an empty
// password.
TEST(SeedTest, ABuiltinUserWithoutInitialPasswordStopsSeeding) {
  for (const char* gap : {"missing", "empty"}) {
    TestDB t;
    config::ServerConfig c = Config();
    if (std::string(gap) == "missing")
      c.Password.InitialPasswords.erase("auditor");
    else
      c.Password.InitialPasswords["auditor"] = "";
    std::ostringstream err;
    Status st = Seed(t.db(), c, err);
    EXPECT_EQ(st.Message(), "Password.InitialPasswords has no password for the built-in user auditor") << gap;
    // auditor is last in BuiltinUsers, so admin and securitor were already prepared when the check
    // failed. Zero rows shows that the users are written together after the loop or not at all.
    EXPECT_EQ(Rows(t.db(), "users"), 0) << gap;
  }
}

TEST(SeedTest, ServersStartingAtOnceInsertTheUsersOnce) {
  TestDB t;
  // A second pool on the same schema, as a second server would have.
  auto opts = ConnOptionsFor(t.section(), t.schema());
  ASSERT_TRUE(opts.Ok());
  auto other = DB::Open(*opts);
  ASSERT_TRUE(other.Ok());
  // Each thread writes its own slot and stream, and the slots are read after both joins, so no
  // lock is needed.
  Status results[2];
  std::ostringstream err[2];
  std::thread a([&] { results[0] = Seed(t.db(), Config(), err[0]); });
  std::thread b([&] { results[1] = Seed(**other, Config(), err[1]); });
  a.join();
  b.join();
  // The loser of a lock conflict fails like any seeding failure; never are
  // the users inserted twice.
  EXPECT_TRUE(results[0].Ok() || results[1].Ok()) << results[0].Message() << " / " << results[1].Message();
  // Three rows, not six: whichever server comes second either finds user 1 or fails without adding
  // users.
  EXPECT_EQ(Rows(t.db(), "users"), 3);
}

// The test creates an empty schema through the admin connection and opens its own pool on it, so
// any table found at the end could only come from Seed.
TEST(SeedTest, ReadOnlyServerIsNotSeeded) {
  TestDB t{TestDB::Options{.service = "mariadb_ro", .open = false}};
  ASSERT_TRUE(t.admin().Exec("CREATE DATABASE " + Quote(t.schema()), {}).Ok());
  auto opts = ConnOptionsFor(t.section(), t.schema());
  ASSERT_TRUE(opts.Ok());
  auto db = DB::Open(*opts);
  ASSERT_TRUE(db.Ok());
  std::ostringstream err;
  ASSERT_TRUE(Seed(**db, Config(), err).Ok());
  EXPECT_NE(err.str().find(" Database is in read-only mode, skipping database creation and further initialization "
                           "steps\n"),
            std::string::npos)
      << err.str();
  // With no settings table present, a run that went past the read-only check would have tried to
  // create one; zero tables shows that Seed returned before SeedSettings.
  auto tables = t.admin().Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = ?", {t.schema()});
  ASSERT_TRUE(tables.Ok());
  EXPECT_EQ(tables->rows[0][0].Int().ValueOr(-1), 0);
}

}  // namespace
}  // namespace storage::db::dbinit
