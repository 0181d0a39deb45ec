// The data layer against a real MariaDB: declared records, the generic
// statements, transactions, the pool limits and the engine's preparation.
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/logger/logger.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/engine.h"
#include "pkg/storage/db/migrate.h"
#include "pkg/utils/localzone.h"
#include "tests/support/services.h"
#include "tests/support/test_db.h"

namespace storage::db {
namespace {

using testsupport::TestDB;

// A record with the conventions in one place: defaults, a NULL-default
// unique column, reserved words as column names, a unique name freed on
// deletion.
struct Gadget : Model {
  std::string Name;
  std::string Key;
  std::string Desc;
  int64_t Level = 0;
  std::string Role;
  std::string Serial;
  bool Active = false;
  std::string Note;

  static const Table<Gadget>& Schema() {
    static const auto t = Table<Gadget>("gadgets")
                              .Base()
                              .Col(&Gadget::Name, "name", Varchar(100), {.not_null = true, .unique = true})
                              .Col(&Gadget::Key, "key", LongText())
                              .Col(&Gadget::Desc, "desc", Varchar(64))
                              .Col(&Gadget::Level, "level", BigInt(), {.def = 4})
                              .Col(&Gadget::Role, "role", Varchar(12), {.def = "user"})
                              .Col(&Gadget::Serial, "serial", Varchar(64), {.unique = true, .null_when_empty = true})
                              .Col(&Gadget::Active, "active", Bool(), {.def = false})
                              .Col(&Gadget::Note, "note", LongText());
    return t;
  }
};

Time At(int y, int mo, int d, int h, int mi, int s) { return FromLocal(LocalDateTime{y, mo, d, h, mi, s, 0}); }

class DBTest : public ::testing::Test {
 protected:
  TestDB t{TestDB::Options{.tables = {&Gadget::Schema().def()}}};
  DB& db = t.db();

  Gadget Load(uint64_t id) {
    Gadget g;
    EXPECT_TRUE(First(db, Statement::Of<Gadget>().Unscoped().Eq("id", id), g).Ok());
    return g;
  }
  Value Raw(const std::string& sql, std::vector<Value> args = {}) {
    auto r = db.Query(sql, args);
    EXPECT_TRUE(r.Ok()) << r.Message();
    return r.Ok() && !r->rows.empty() ? r->rows[0][0] : Value();
  }
};

TEST_F(DBTest, InsertWritesDefaultsBackAndKeepsEmptyNullDefaultsNull) {
  Gadget a;
  a.Name = "a";
  ASSERT_TRUE(Create(db, a).Ok());
  EXPECT_NE(a.ID, 0u);
  EXPECT_EQ(a.Level, 4);
  EXPECT_EQ(a.Role, "user");
  EXPECT_NE(a.CreatedAt, Time{});
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);

  Gadget stored = Load(a.ID);
  EXPECT_EQ(stored.Level, 4);
  EXPECT_EQ(stored.Role, "user");
  EXPECT_EQ(stored.CreatedAt, a.CreatedAt);  // millisecond precision both ways
  EXPECT_FALSE(stored.DeletedAt.has_value());
  EXPECT_TRUE(Raw("SELECT `serial` IS NULL FROM `gadgets` WHERE `id` = ?", {a.ID}).Bool().ValueOr(false));

  // Empty serials are NULL, so any number of rows may lack one; a serial
  // given twice clashes under the column's own unique key.
  Gadget b;
  b.Name = "b";
  ASSERT_TRUE(Create(db, b).Ok());
  Gadget c, d;
  c.Name = "c";
  c.Serial = "S1";
  d.Name = "d";
  d.Serial = "S1";
  ASSERT_TRUE(Create(db, c).Ok());
  Status dup = Create(db, d);
  EXPECT_EQ(dup.Message(), "Duplicate entry 'S1' for key 'serial'");
  EXPECT_EQ(dup.Kind(), errcode::ErrorKind::kDuplicate) << "told by the server's error number";
  EXPECT_EQ(d.ID, 0u);
}

TEST_F(DBTest, ReservedWordColumnsAndLongValuesRoundTrip) {
  Gadget g;
  g.Name = "名字";
  g.Key = std::string(70000, 'k') + "末";
  g.Desc = "it's a \"desc\" \\ with quotes";
  ASSERT_TRUE(Create(db, g).Ok());
  auto rows = Find<Gadget>(db, Statement::Of<Gadget>().Eq("key", g.Key).Eq("desc", g.Desc));
  ASSERT_TRUE(rows.Ok()) << rows.Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Key, g.Key);
  EXPECT_EQ((*rows)[0].Desc, g.Desc);
  EXPECT_EQ((*rows)[0].Name, "名字");
}

// Times are stored as the server's wall clock: on a zone with summer time
// the column shows the local time on either side of both changes, and
// every instant reads back as itself (but the second pass of the hour the
// clock shows twice, which no wall-clock column can tell apart).
TEST_F(DBTest, TimesCrossDaylightSavingChangesAsWallClockTimes) {
  std::optional<std::string> saved;
  if (const char* tz = std::getenv("TZ")) saved = tz;
  setenv("TZ", "Europe/Berlin", 1);
  utils::LocalZone::ReloadForTest();
  using std::chrono::seconds;
  auto utc = [](int y, int mo, int d, int h, int mi, int s) {
    return Time{} + seconds(utils::SecondsFromCivil(utils::CivilTime{y, mo, d, h, mi, s}));
  };
  struct Case {
    Time at;
    const char* column;  // as the server shows it
    Time read;
  } cases[] = {
      {utc(2024, 3, 31, 0, 59, 59), "2024-03-31 01:59:59.000", utc(2024, 3, 31, 0, 59, 59)},
      {utc(2024, 3, 31, 1, 0, 0) + std::chrono::milliseconds(250), "2024-03-31 03:00:00.250",
       utc(2024, 3, 31, 1, 0, 0) + std::chrono::milliseconds(250)},
      {utc(2024, 7, 1, 10, 0, 0), "2024-07-01 12:00:00.000", utc(2024, 7, 1, 10, 0, 0)},
      {utc(2024, 10, 27, 0, 30, 0), "2024-10-27 02:30:00.000", utc(2024, 10, 27, 0, 30, 0)},
      {utc(2024, 10, 27, 1, 30, 0), "2024-10-27 02:30:00.000", utc(2024, 10, 27, 0, 30, 0)},
      {utc(2024, 10, 27, 2, 0, 0), "2024-10-27 03:00:00.000", utc(2024, 10, 27, 2, 0, 0)},
      {utc(2024, 12, 1, 23, 0, 0), "2024-12-02 00:00:00.000", utc(2024, 12, 1, 23, 0, 0)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    db.SetClockForTest([&] { return c.at; });
    Gadget g;
    g.Name = "dst-" + std::to_string(i);
    ASSERT_TRUE(Create(db, g).Ok());
    EXPECT_EQ(Raw("SELECT CAST(`created_at` AS CHAR) FROM `gadgets` WHERE `id` = ?", {g.ID}).Text(), c.column) << i;
    EXPECT_EQ(Load(g.ID).CreatedAt, c.read) << i;
    // A bound time selects the row by its wall-clock value.
    EXPECT_EQ(Raw("SELECT COUNT(*) FROM `gadgets` WHERE `id` = ? AND `created_at` = ?", {g.ID, c.read}).Text(), "1")
        << i;
  }
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  utils::LocalZone::ReloadForTest();
}

TEST_F(DBTest, NotFoundAndMissingConditionTexts) {
  Gadget g;
  Status none = First(db, Statement::Of<Gadget>().Eq("name", "nobody"), g);
  EXPECT_EQ(none.Message(), "record not found");
  EXPECT_TRUE(none.Wrap("GetGadget").Is(errcode::ErrorKind::kNotFound)) << "the kind survives wrapping";

  Gadget a;
  a.Name = "a";
  a.Desc = "kept";
  ASSERT_TRUE(Create(db, a).Ok());
  // By an id of 0 nothing is selected, so every write is refused.
  struct Case {
    const char* name;
    std::function<Status()> run;
  } cases[] = {
      {"update from record", [&] { return Updates(db, a, Statement::Of<Gadget>().ById(0)).Err(); }},
      {"update from map",
       [&] {
         return UpdateColumns(db, Statement::Of<Gadget>().ById(0), {{"desc", ""}}).Err();
       }},
      {"soft delete", [&] { return SoftDelete(db, Statement::Of<Gadget>().ById(0)).Err(); }},
      {"freeing delete", [&] { return DeleteFreeingKeys(db, Statement::Of<Gadget>().ById(0), {"name"}).Err(); }},
      {"hard delete", [&] { return HardDelete(db, Statement::Of<Gadget>().ById(0)).Err(); }},
  };
  for (auto& c : cases) EXPECT_EQ(c.run().Message(), "WHERE conditions required") << c.name;
  Gadget after = Load(a.ID);
  EXPECT_EQ(after.Desc, "kept");
  EXPECT_EQ(after.Name, "a");
  EXPECT_FALSE(after.DeletedAt.has_value());
}

TEST_F(DBTest, TheThreeKindsOfUpdate) {
  Gadget g;
  g.Name = "g";
  g.Desc = "first";
  g.Note = "note";
  g.Level = 2;
  ASSERT_TRUE(Create(db, g).Ok());
  Time created = g.CreatedAt;
  db.SetClockForTest([&] { return created + std::chrono::seconds(5); });

  // From a record: empty and zero fields leave the stored values alone.
  Gadget change;
  change.Desc = "second";
  auto n = Updates(db, change, Statement::Of<Gadget>().ById(g.ID));
  ASSERT_TRUE(n.Ok()) << n.Message();
  Gadget s = Load(g.ID);
  EXPECT_EQ(s.Desc, "second");
  EXPECT_EQ(s.Note, "note");
  EXPECT_EQ(s.Level, 2);
  EXPECT_EQ(s.Name, "g");
  EXPECT_EQ(s.UpdatedAt, created + std::chrono::seconds(5));

  // From a map: every key is written, empty values included.
  ASSERT_TRUE(UpdateColumns(db, Statement::Of<Gadget>().ById(g.ID), {{"note", ""}, {"level", 0}}).Ok());
  s = Load(g.ID);
  EXPECT_EQ(s.Note, "");
  EXPECT_EQ(s.Level, 0);
  EXPECT_EQ(s.Desc, "second");

  // Saving writes every column of the row; a record without an id is
  // inserted.
  s.Desc = "";
  s.Key = "k";
  ASSERT_TRUE(Save(db, s).Ok());
  Gadget saved = Load(g.ID);
  EXPECT_EQ(saved.Desc, "");
  EXPECT_EQ(saved.Key, "k");
  EXPECT_EQ(saved.CreatedAt, created);
  Gadget fresh;
  fresh.Name = "fresh";
  ASSERT_TRUE(Save(db, fresh).Ok());
  EXPECT_NE(fresh.ID, 0u);
  EXPECT_EQ(fresh.Level, 4);
}

TEST_F(DBTest, FreeingDeletionLetsTheKeyBeUsedAgainAtOnce) {
  Gadget g;
  g.Name = "edge";
  ASSERT_TRUE(Create(db, g).Ok());
  db.SetClockForTest([] { return At(2024, 3, 2, 9, 5, 3); });
  auto n = DeleteFreeingKeys(db, Statement::Of<Gadget>().ById(g.ID), {"name"});
  ASSERT_TRUE(n.Ok()) << n.Message();
  EXPECT_EQ(*n, 1);

  Gadget gone = Load(g.ID);
  EXPECT_EQ(gone.Name, "edge-2024-03-02T09-05-03");
  ASSERT_TRUE(gone.DeletedAt.has_value());
  EXPECT_EQ(*gone.DeletedAt, At(2024, 3, 2, 9, 5, 3));

  // Queries leave the deleted row out by themselves.
  Gadget probe;
  EXPECT_EQ(First(db, Statement::Of<Gadget>().Eq("id", g.ID), probe).Message(), "record not found");
  EXPECT_EQ(Count(db, Statement::Of<Gadget>()).ValueOr(-1), 0);

  Gadget again;
  again.Name = "edge";
  EXPECT_TRUE(Create(db, again).Ok());
  // A second deletion of the same row finds no live row.
  EXPECT_EQ(DeleteFreeingKeys(db, Statement::Of<Gadget>().ById(g.ID), {"name"}).ValueOr(-1), 0);
}

TEST_F(DBTest, RemovalRowByRowTriesEveryRowAndReturnsTheFirstFailure) {
  // The middle name leaves no room for the suffix, so its row fails.
  std::vector<Gadget> rows(3);
  rows[0].Name = "a";
  rows[1].Name = std::string(95, 'x');
  rows[2].Name = "b";
  ASSERT_TRUE(CreateMany(db, rows).Ok());
  std::ostringstream out;
  logger::SetOutputForTest(out);
  db.SetClockForTest([] { return At(2024, 5, 1, 13, 45, 7); });
  Status st = DeleteEachFreeingKeys(db, Statement::Of<Gadget>().Order("`id`"), {"name"}, "delete gadget failed: %s");
  logger::SetOutputForTest(std::cout);
  EXPECT_TRUE(st.Contains("Data too long for column 'name'")) << st.Message();
  EXPECT_NE(out.str().find("delete gadget failed: Data too long"), std::string::npos) << out.str();
  EXPECT_EQ(Load(rows[0].ID).Name, "a-2024-05-01T13-45-07");
  EXPECT_EQ(Load(rows[2].ID).Name, "b-2024-05-01T13-45-07") << "rows after the failure are tried too";
  EXPECT_FALSE(Load(rows[1].ID).DeletedAt.has_value());
  EXPECT_TRUE(DeleteEachFreeingKeys(db, Statement::Of<Gadget>().Eq("name", "none"), {"name"}, "%s").Ok());
}

TEST_F(DBTest, ManyRowsInOneStatementAndUpsertAffectedRows) {
  std::vector<Gadget> none;
  EXPECT_TRUE(CreateMany(db, none).Ok());
  std::vector<Gadget> rows(3);
  for (int i = 0; i < 3; ++i) rows[i].Name = "m" + std::to_string(i);
  rows[1].Level = 9;
  ASSERT_TRUE(CreateMany(db, rows).Ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Load(rows[i].ID).Name, rows[i].Name);
  EXPECT_EQ(rows[1].ID, rows[0].ID + 1);
  EXPECT_EQ(rows[0].Level, 4);
  EXPECT_EQ(rows[1].Level, 9);

  // Affected rows count rows that changed, not rows found: callers rely on
  // 0 for "nothing happened".
  struct Case {
    const char* name;
    std::string desc;
    std::vector<std::string> update;
    int64_t want;
  } cases[] = {
      {"insert", "one", {"desc"}, 1},
      {"update on the unique name", "two", {"desc"}, 2},
      {"same values change nothing", "two", {"desc"}, 0},
      {"keep the row", "three", {}, 0},
  };
  for (const auto& c : cases) {
    Gadget u;
    u.Name = "upsert";
    u.Desc = c.desc;
    auto n = Upsert(db, u, c.update);
    ASSERT_TRUE(n.Ok()) << c.name << ": " << n.Message();
    EXPECT_EQ(*n, c.want) << c.name;
  }
  Gadget u;
  ASSERT_TRUE(First(db, Statement::Of<Gadget>().Eq("name", "upsert"), u).Ok());
  EXPECT_EQ(u.Desc, "two");
  EXPECT_EQ(
      UpdateColumns(db, Statement::Of<Gadget>().Eq("name", "upsert"), {{"desc", "two"}, {"updated_at", u.UpdatedAt}})
          .ValueOr(-1),
      0);
}

// More rows than one statement may carry values for: several statements,
// all or none, on the pool and inside a caller's transaction alike.
TEST_F(DBTest, ManyRowsBeyondOneStatementGoAllOrNone) {
  auto count = [&] { return Raw("SELECT count(*) FROM `gadgets`").Int().ValueOr(-1); };
  auto many = [](const std::string& prefix) {
    std::vector<Gadget> rows(12000);
    for (size_t i = 0; i < rows.size(); ++i) rows[i].Name = prefix + std::to_string(i);
    return rows;
  };
  auto rows = many("g");
  ASSERT_TRUE(CreateMany(db, rows).Ok());
  EXPECT_EQ(count(), 12000);
  EXPECT_EQ(Load(rows.back().ID).Name, "g11999") << "ids reach every statement's rows";

  for (bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "inside a transaction" : "on the pool");
    // The last row clashes with a stored name: the last statement fails.
    auto more = many(in_tx ? "t" : "p");
    more.back().Name = "g0";
    Status st = in_tx ? db.Transaction([&](Tx& tx) { return CreateMany(tx, more); }) : CreateMany(db, more);
    EXPECT_TRUE(st.Is(errcode::ErrorKind::kDuplicate)) << st.Message();
    EXPECT_EQ(count(), 12000) << "nothing of the refused list stays";
  }
}

TEST_F(DBTest, TransactionsRollBackUnlessCommitted) {
  auto count = [&] { return Count(db, Statement::Of<Gadget>()).ValueOr(-1); };
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.Ok()) << tx.Message();
    Gadget g;
    g.Name = "dropped";
    ASSERT_TRUE(Create(**tx, g).Ok());
    EXPECT_EQ(Count(**tx, Statement::Of<Gadget>()).ValueOr(-1), 1);
  }  // destroyed without Commit
  EXPECT_EQ(count(), 0);

  Status failed = db.Transaction([](Tx& tx) {
    Gadget a;
    a.Name = "a";
    if (Status st = Create(tx, a); !st.Ok()) return st;
    Gadget b;
    b.Name = "a";  // clashes: the whole transaction goes
    return Create(tx, b);
  });
  EXPECT_TRUE(failed.Contains("Duplicate entry 'a' for key 'name'")) << failed.Message();
  EXPECT_EQ(count(), 0);

  ASSERT_TRUE(db.Transaction([](Tx& tx) {
                  Gadget a;
                  a.Name = "kept";
                  return Create(tx, a);
                }).Ok());
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(db.Stats().open - db.Stats().idle, 0) << "every transaction gave its connection back";
}

TEST_F(DBTest, SelectForUpdateHoldsTheRowUntilTheTransactionEnds) {
  Gadget g;
  g.Name = "locked";
  ASSERT_TRUE(Create(db, g).Ok());
  auto holder = db.Begin();
  ASSERT_TRUE(holder.Ok());
  Gadget mine;
  ASSERT_TRUE(First(**holder, Statement::Of<Gadget>().Eq("id", g.ID).ForUpdate(), mine).Ok());

  auto other = db.Begin();
  ASSERT_TRUE(other.Ok());
  ASSERT_TRUE((*other)->Exec("SET SESSION innodb_lock_wait_timeout = 1", {}).Ok());
  Gadget theirs;
  Status st = First(**other, Statement::Of<Gadget>().Eq("id", g.ID).ForUpdate(), theirs);
  EXPECT_TRUE(st.Contains("Lock wait timeout")) << st.Message();
  ASSERT_TRUE((*other)->Rollback().Ok());

  ASSERT_TRUE((*holder)->Commit().Ok());
  auto third = db.Begin();
  ASSERT_TRUE(third.Ok());
  EXPECT_TRUE(First(**third, Statement::Of<Gadget>().Eq("id", g.ID).ForUpdate(), theirs).Ok());
}

TEST_F(DBTest, AStatementThatLosesADeadlockOutsideATransactionIsTriedAgain) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 40; ++i) {
    Gadget g;
    g.Name = "dl" + std::to_string(i);
    ASSERT_TRUE(Create(db, g).Ok());
    ids.push_back(g.ID);
  }
  const uint64_t first = ids[0], second = ids[1];
  // A heavy transaction holds the second row; the lone statement changes the
  // first, then waits for the second. When the transaction then asks for the
  // first, InnoDB rolls back the lighter side: the lone statement.
  auto heavy = db.Begin();
  ASSERT_TRUE(heavy.Ok());
  ASSERT_TRUE((*heavy)->Exec("UPDATE `gadgets` SET `level` = `level` + 1 WHERE `id` >= ?", {second}).Ok());
  Expected<ExecResult> lone = Status::Fail("not run");
  std::jthread other([&] {
    lone = db.Exec("UPDATE `gadgets` SET `level` = `level` + 10 WHERE `id` IN (?, ?)", {first, second});
  });
  // The lone statement holds the first row once a look from outside cannot
  // take it; it then waits for the second.
  const std::string probe = "SELECT `id` FROM `" + t.schema() + "`.`gadgets` WHERE `id` = ? FOR UPDATE NOWAIT";
  bool held = false;
  for (int i = 0; i < 2000 && !held; ++i) {
    held = !t.admin().Query(probe, {first}).Ok();
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(held) << "the lone statement never took the first row";
  auto deadlocks = [&] {
    auto r = t.admin().Query(
        "SELECT `VARIABLE_VALUE` FROM information_schema.global_status WHERE `VARIABLE_NAME` = 'INNODB_DEADLOCKS'", {});
    return r.Ok() && !r->rows.empty() ? std::stoll(r->rows[0][0].Text()) : -1;
  };
  const long long before = deadlocks();
  ASSERT_TRUE((*heavy)->Exec("UPDATE `gadgets` SET `level` = `level` + 1 WHERE `id` = ?", {first}).Ok());
  ASSERT_TRUE((*heavy)->Commit().Ok());
  other.join();
  EXPECT_EQ(deadlocks(), before + 1) << "the two met in a deadlock";
  ASSERT_TRUE(lone.Ok()) << lone.Message();
  EXPECT_EQ(lone->affected, 2);
  EXPECT_EQ(Load(first).Level, 4 + 1 + 10);
  EXPECT_EQ(Load(second).Level, 4 + 1 + 10);
}

TEST_F(DBTest, PoolHonoursOpenIdleAndLifetimeLimits) {
  // At most two open: a third caller waits until a connection comes back.
  db.SetLimits(PoolLimits{1, 2, {}});
  auto a = db.Begin();
  auto b = db.Begin();
  ASSERT_TRUE(a.Ok() && b.Ok());
  EXPECT_EQ(db.Stats().open, 2);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(db.Query("SELECT 1", {}).Ok());
    done = true;
  });
  for (int i = 0; i < 2000 && db.Stats().waits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(db.Stats().waits, 1);
  EXPECT_FALSE(done);
  EXPECT_TRUE((*a)->Commit().Ok());
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE((*b)->Commit().Ok());
  // One idle connection is kept, the other closed.
  EXPECT_EQ(db.Stats().open, 1);
  EXPECT_EQ(db.Stats().idle, 1);

  // No idle connection stays open with a limit of 0.
  db.SetLimits(PoolLimits{0, 0, {}});
  EXPECT_EQ(db.Stats().open, 0);
  ASSERT_TRUE(db.Query("SELECT 1", {}).Ok());
  EXPECT_EQ(db.Stats().open, 0);

  // A connection older than its lifetime is replaced.
  Time now = Time{} + std::chrono::hours(1000000);
  db.SetClockForTest([&] { return now; });
  db.SetLimits(PoolLimits{2, 0, std::chrono::minutes(1)});
  auto id = [&] { return Raw("SELECT CONNECTION_ID()").Uint().ValueOr(0); };
  uint64_t first = id();
  now += std::chrono::seconds(30);
  EXPECT_EQ(id(), first);
  now += std::chrono::seconds(31);
  EXPECT_NE(id(), first);
}

TEST_F(DBTest, EveryWaitEndsByTheThreadsDeadline) {
  using namespace std::chrono_literals;
  auto within = [](std::chrono::milliseconds limit, auto fn) {
    auto start = std::chrono::steady_clock::now();
    DeadlineScope scope(start + limit);
    Status st = fn();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(st.Is(errcode::ErrorKind::kTimedOut)) << st.Message();
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 1s) << "the deadline ends the wait, not the connection's own time-out";
  };
  db.SetLimits(PoolLimits{1, 1, {}});
  {
    // The wait for a free connection.
    auto busy = db.Begin();
    ASSERT_TRUE(busy.Ok());
    within(300ms, [&] { return db.Query("SELECT 1", {}).Err(); });
  }
  // A statement on the pool, and one in a transaction, that the server
  // takes longer to answer.
  within(500ms, [&] { return db.Query("SELECT SLEEP(5)", {}).Err(); });
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.Ok());
    within(500ms, [&] { return (*tx)->Query("SELECT SLEEP(5)", {}).Err(); });
  }
  // A cut connection is never handed out again.
  auto after = db.Query("SELECT 1", {});
  EXPECT_TRUE(after.Ok()) << after.Message();

  // The earlier deadline holds, and it ends with its scope.
  auto soon = std::chrono::steady_clock::now() + 1s;
  {
    DeadlineScope outer(soon);
    {
      DeadlineScope inner(soon + 1h);
      EXPECT_EQ(CurrentDeadline(), soon);
    }
    EXPECT_EQ(CurrentDeadline(), soon);
  }
  EXPECT_EQ(CurrentDeadline(), std::nullopt);
}

TEST_F(DBTest, AnIdleConnectionTheServerClosedIsReplaced) {
  db.SetLimits(PoolLimits{1, 1, {}});
  uint64_t victim = Raw("SELECT CONNECTION_ID()").Uint().ValueOr(0);
  ASSERT_TRUE(t.admin().Exec("KILL CONNECTION " + std::to_string(victim), {}).Ok());
  for (int i = 0; i < 2000; ++i) {
    auto left = t.admin().Query("SELECT count(*) FROM information_schema.processlist WHERE id = ?", {victim});
    if (left.Ok() && left->rows[0][0].Int().ValueOr(1) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto r = db.Query("SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(r.Ok()) << r.Message();
  EXPECT_NE(r->rows[0][0].Uint().ValueOr(0), victim);
}

TEST_F(DBTest, StatementLogHasNoBoundValues) {
  std::ostringstream out;
  logger::SetOutputForTest(out);
  auto opts = ConnOptionsFor(t.section(), t.schema());
  ASSERT_TRUE(opts.Ok());
  for (bool all : {true, false}) {
    out.str("");
    auto logged = DB::Open(*opts, DBOptions{all, utils::SystemNow});
    ASSERT_TRUE(logged.Ok());
    Gadget g;
    g.Name = "secret-value-" + std::to_string(all);
    ASSERT_TRUE(Create(**logged, g).Ok());
    EXPECT_FALSE(Create(**logged, g).Ok());
    std::string text = out.str();
    EXPECT_EQ(text.find("[rows:1] INSERT INTO `gadgets`") != std::string::npos, all) << text;
    EXPECT_NE(text.find("Duplicate entry"), std::string::npos) << "failures are always logged";
    // Only the server's own error text names the value; statements carry
    // their placeholders.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find(g.Name) != std::string::npos) {
        EXPECT_NE(line.find("Duplicate entry"), std::string::npos) << line;
      }
  }
  logger::SetOutputForTest(std::cout);
}

TEST_F(DBTest, MigrationAddsWhatIsMissingAndNeverDrops) {
  // An older shape of the table: one column and the unique key missing, a
  // column the records no longer have, two text columns too small.
  ASSERT_TRUE(db.Exec("DROP TABLE `gadgets`", {}).Ok());
  ASSERT_TRUE(db.Exec("CREATE TABLE `gadgets` (`id` bigint unsigned NOT NULL AUTO_INCREMENT, `created_at` "
                      "datetime(3), `updated_at` datetime(3), `deleted_at` datetime(3), `name` varchar(100) NOT NULL, "
                      "`key` text, `desc` varchar(10), `level` bigint DEFAULT 4, `role` varchar(12), `serial` "
                      "varchar(64), `active` boolean, `legacy` int, PRIMARY KEY (`id`))",
                      {})
                  .Ok());
  ASSERT_TRUE(db.Exec("INSERT INTO `gadgets` (`name`, `legacy`) VALUES ('old', 7)", {}).Ok());
  ASSERT_TRUE(Migrate(db, {&Gadget::Schema().def()}).Ok());
  auto rows = db.Query("SHOW CREATE TABLE `gadgets`", {});
  ASSERT_TRUE(rows.Ok());
  std::string ddl = rows->rows[0][1].Text();
  EXPECT_NE(ddl.find("`note` longtext"), std::string::npos) << ddl;
  EXPECT_NE(ddl.find("UNIQUE KEY `name` (`name`)"), std::string::npos) << ddl;
  EXPECT_NE(ddl.find("UNIQUE KEY `serial` (`serial`)"), std::string::npos) << ddl;
  EXPECT_NE(ddl.find("KEY `idx_gadgets_deleted_at` (`deleted_at`)"), std::string::npos) << ddl;
  EXPECT_NE(ddl.find("`legacy` int"), std::string::npos) << ddl;
  EXPECT_NE(ddl.find("`key` longtext"), std::string::npos) << ddl;
  EXPECT_NE(ddl.find("`desc` varchar(64)"), std::string::npos) << ddl;
  EXPECT_EQ(Raw("SELECT `legacy` FROM `gadgets` WHERE `name` = 'old'").Int().ValueOr(0), 7);

  ASSERT_TRUE(Migrate(db, {&Gadget::Schema().def()}).Ok());
  auto again = db.Query("SHOW CREATE TABLE `gadgets`", {});
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(again->rows[0][1].Text(), ddl);

  // A column wider than declared keeps a value the declared type would cut:
  // the migration fails and the value stays.
  ASSERT_TRUE(db.Exec("ALTER TABLE `gadgets` MODIFY `role` varchar(40)", {}).Ok());
  ASSERT_TRUE(db.Exec("UPDATE `gadgets` SET `role` = 'a role far longer than twelve' WHERE `name` = 'old'", {}).Ok());
  EXPECT_FALSE(Migrate(db, {&Gadget::Schema().def()}).Ok());
  EXPECT_EQ(Raw("SELECT `role` FROM `gadgets` WHERE `name` = 'old'").Text(), "a role far longer than twelve");
}

TEST(EngineTest, ReadOnlyServerIsLeftUntouched) {
  // The schema exists (as on a replica); the engine must create nothing in
  // it and leave the pool at its defaults.
  TestDB t{TestDB::Options{.service = "mariadb_ro", .open = false}};
  ASSERT_TRUE(t.admin().Exec("CREATE DATABASE " + Quote(t.schema()), {}).Ok());
  config::DBSection cfg = t.section();
  cfg.MaxIdleConn = 7;
  cfg.MaxOpenConn = 9;
  auto engine = OpenEngine(cfg, EngineOptions{"", {&Gadget::Schema().def()}, utils::SystemNow});
  ASSERT_TRUE(engine.Ok()) << engine.Message();
  EXPECT_TRUE((*engine)->read_only);
  EXPECT_FALSE(HasTable(*(*engine)->DB, "gadgets").ValueOr(true));
  EXPECT_EQ((*engine)->DB->Limits().max_idle, 2);
  EXPECT_EQ((*engine)->DB->Limits().max_open, 0);

  // A missing schema is not created either.
  cfg.DBName = testsupport::UniqueSchemaName();
  auto missing = OpenEngine(cfg, EngineOptions{"", {&Gadget::Schema().def()}, utils::SystemNow});
  EXPECT_FALSE(missing.Ok());
  EXPECT_TRUE(missing.Err().Contains("Unknown database")) << missing.Message();
}

TEST(EngineTest, WritableServerGetsSchemaTablesAndLimits) {
  TestDB t{TestDB::Options{.open = false}};
  config::DBSection cfg = t.section();
  cfg.MaxIdleConn = 3;
  cfg.MaxOpenConn = 5;
  cfg.ConnMaxLifetime = std::chrono::minutes(7);
  auto engine = OpenEngine(cfg, EngineOptions{"", {&Gadget::Schema().def()}, utils::SystemNow});
  ASSERT_TRUE(engine.Ok()) << engine.Message();
  EXPECT_FALSE((*engine)->read_only);
  EXPECT_TRUE(HasTable(*(*engine)->DB, "gadgets").ValueOr(false));
  auto charset = t.admin().Query(
      "SELECT default_character_set_name, default_collation_name FROM information_schema.schemata WHERE schema_name = "
      "?",
      {t.schema()});
  ASSERT_TRUE(charset.Ok());
  ASSERT_EQ(charset->rows.size(), 1u);
  EXPECT_EQ(charset->rows[0][0].Text(), "utf8mb3");
  EXPECT_EQ(charset->rows[0][1].Text(), "utf8mb3_general_ci");
  PoolLimits l = (*engine)->DB->Limits();
  EXPECT_EQ(l.max_idle, 3);
  EXPECT_EQ(l.max_open, 5);
  EXPECT_EQ(l.max_lifetime, std::chrono::minutes(7));

  // Names compare without regard to case under that collation.
  Gadget a, b;
  a.Name = "Web";
  b.Name = "web";
  ASSERT_TRUE(Create(*(*engine)->DB, a).Ok());
  EXPECT_TRUE(Create(*(*engine)->DB, b).Contains("Duplicate entry"));
}

TEST(HostPortTest, Forms) {
  struct Case {
    std::string in;
    std::string host;
    unsigned port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:3307", "127.0.0.1", 3307, true},
      {"db.example", "db.example", 3306, true},
      {"[::1]:3308", "::1", 3308, true},
      {"host:0", "", 0, false},
      {"host:x", "", 0, false},
      {"[::1", "", 0, false},
  };
  for (const auto& c : cases) {
    auto o = ParseHostPort(c.in);
    EXPECT_EQ(o.Ok(), c.ok) << c.in;
    if (!o.Ok() || !c.ok) continue;
    EXPECT_EQ(o->host, c.host) << c.in;
    EXPECT_EQ(o->port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace storage::db
