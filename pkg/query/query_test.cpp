// List queries: the URL query's paging rules, and filters applied to a real
// table, where only the table's own, non-secret columns may be named.
#include <gtest/gtest.h>

#include "pkg/query/query.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/user.h"
#include "tests/support/test_db.h"

namespace query {
namespace {

namespace db = storage::db;
namespace models = storage::db::models;

// Each case brings its own paging configuration, default size first and maximum second, so the
// limits can be tested at zero without touching the global configuration.
TEST(GetQueryTest, PagingRulesAndFilters) {
  config::PageSection page{10, 100};
  struct Case {
    const char* name;
    Params params;
    config::PageSection cfg;
    int want_page, want_size;
    http_common::Query want_filters;
  } cases[] = {
      {"nothing", {}, page, 1, 10, {}},
      {"page 0 and a word", {{"page", "0"}, {"page_size", "abc"}}, page, 1, 10, {}},
      {"not a number", {{"page", "x"}}, page, 1, 10, {}},
      {"negative size", {{"page_size", "-5"}}, page, 1, 10, {}},
      {"size above the maximum", {{"page", "3"}, {"page_size", "1000"}}, page, 3, 100, {}},
      {"no maximum", {{"page_size", "20"}}, {10, 0}, 1, 10, {}},
      {"no default", {}, {0, 100}, 1, 0, {}},
      {"first value counts",
       {{"status", "a"}, {"status", "b"}, {"page", "2"}, {"page", "5"}},
       page,
       2,
       10,
       {{"status", "a"}}},
      {"polling dropped", {{"polling", "1"}, {"name", "web"}}, page, 1, 10, {{"name", "web"}}},
  };
  // In the "no default" case there is nothing to fall back on, so the size stays 0, which
  // SetDBLimitOffset later reads as no paging.
  for (const auto& c : cases) {
    auto q = GetQuery(c.params, c.cfg);
    EXPECT_EQ(q.pager->Page, c.want_page) << c.name;
    EXPECT_EQ(q.pager->PageSize, c.want_size) << c.name;
    EXPECT_EQ(q.query, c.want_filters) << c.name;
  }

  // Covers both outcomes of a rename: two names are replaced, while the entry with an empty target
  // leaves "name" as it was.
  auto renamed = ConvertQuery({{"status", "failed"}, {"reason", "x"}, {"name", "n"}},
                              {{"status", "approve_status"}, {"reason", "approve_reason"}, {"name", ""}}, page);
  EXPECT_EQ(renamed.query, (http_common::Query{{"approve_status", "failed"}, {"approve_reason", "x"}, {"name", "n"}}));
}

// Gives each test its own database with the same 25 users. They are inserted in name order, so
// descending id means descending name, which the paging checks rely on.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 25 users: every fifth locked; names user00 ... user24.
    std::vector<models::User> users(25);
    // The expected counts further down come from this pattern: users 00, 05, 10, 15 and 20 are
    // locked, and the first three share a description.
    for (int i = 0; i < 25; ++i) {
      users[i].Name = fmt::format("user{:02}", i);
      users[i].Passwd = "digest-" + std::to_string(i);
      users[i].Status = i % 5 == 0 ? http_common::Locked : http_common::Unlocked;
      users[i].Desc = i < 3 ? "web server" : "other";
    }
    ASSERT_TRUE(db::CreateMany(t.db(), users).Ok());
  }
  std::vector<std::string> Names(const http_common::Queries& q) {
    auto rows = models::User().List(t.db(), q);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. On failure
    // the list is empty and the caller's own check fails too.
    EXPECT_TRUE(rows.Ok()) << rows.Message();
    std::vector<std::string> out;
    if (rows.Ok())
      for (const auto& u : *rows) out.push_back(u.Name);
    return out;
  }
  testsupport::TestDB t;
};

// Builds the paging directly, bypassing GetQuery, so that page 0 and size 0 reach the statement
// uncorrected.
http_common::Queries Q(int page, int size, http_common::Query filters = {}) {
  http_common::Queries q;
  q.pager->Page = page;
  q.pager->PageSize = size;
  q.query = std::move(filters);
  return q;
}

TEST_F(FilterTest, PagingAndDefaultOrder) {
  // Page 3 skips 20 of the 25 rows. Newest first, these are user24 down to user05, which leaves
  // user04 to user00.
  auto page3 = Names(Q(3, 10));
  ASSERT_EQ(page3.size(), 5u);
  EXPECT_EQ(page3.front(), "user04") << "newest first: page 3 of 10 starts at the 21st newest";
  EXPECT_EQ(page3.back(), "user00");
  EXPECT_EQ(Names(Q(1, 0)).size(), 25u) << "no page size: not paged";
  // Page 0 is read from offset 0, like page 1, so a full seven rows come back.
  EXPECT_EQ(Names(Q(0, 7)).size(), 7u);
  // A "desc" filter drops the default order; on users it is also a column.
  EXPECT_EQ(Names(Q(1, 30, {{"desc", "web server"}})), (std::vector<std::string>{"user00", "user01", "user02"}));
}

TEST_F(FilterTest, OnlyTheTablesOwnNonSecretColumnsFilter) {
  models::User u;
  // The counts follow from SetUp: status 2 is the five locked users, and "er1" matches user10 to
  // user19. Status 1 with "user0" takes the ten users 00 to 09 less the locked 00 and 05, which
  // gives 8. An ignored filter shows as all 25.
  struct Case {
    const char* name;
    http_common::Query filters;
    int64_t want;
  } cases[] = {
      {"column equality", {{"status", "2"}}, 5},
      {"unknown name ignored", {{"foo", "bar"}}, 25},
      {"secret column ignored", {{"passwd", "digest-3"}}, 25},
      {"injection in the name ignored", {{"status) OR (1=1", "x"}, {"name", "user01"}}, 1},
      {"value is bound, never SQL", {{"name", "x' OR '1'='1"}}, 0},
      {"name contains", {{"container_name", "er1"}}, 10},
      {"several conditions", {{"status", "1"}, {"container_name", "user0"}}, 8},
      {"time range", {{"start_at", "2000-01-01 00:00:00"}, {"end_at", "2999-01-01 00:00:00"}}, 25},
      {"empty range", {{"end_at", "2000-01-01 00:00:00"}}, 0},
      {"with_nets ignored", {{"with_nets", "true"}}, 25},
  };
  for (const auto& c : cases) {
    auto n = u.Count(t.db(), c.filters);
    ASSERT_TRUE(n.Ok()) << c.name << ": " << n.Message();
    EXPECT_EQ(*n, c.want) << c.name;
    // The same filters must select the same rows in List as in Count. The page size of 100 exceeds
    // the 25 users, so paging cannot hide a difference.
    EXPECT_EQ(Names(Q(1, 100, c.filters)).size(), static_cast<size_t>(c.want)) << c.name;
  }
}

// Compares the two alert lists on the same rows: ListAlert orders by creation time, List by id.
TEST_F(FilterTest, AlertListsReadFlagAndCreationOrder) {
  for (int i = 0; i < 4; ++i) {
    models::Alert a;
    a.NodeId = 1;
    a.AlertType = "node";
    a.Message = "m" + std::to_string(i);
    // Only m3 is read, so the flag splits the rows one to three.
    a.Readed = i == 3;
    // Creation times fall from 10 to 7 while ids rise. The two orders are therefore exact
    // opposites, and a list using the wrong one is caught.
    a.CreatedAt = db::FromLocal(db::LocalDateTime{2024, 1, 1, 0, 0, 10 - i, 0});  // m0 newest
    ASSERT_TRUE(a.Create(t.db()).Ok());
  }
  models::Alert alert;
  // Joins the messages into one string, so a single comparison checks both which rows came back
  // and their order.
  auto messages = [&](http_common::Query f, bool alert_order) {
    auto rows = alert_order ? alert.ListAlert(t.db(), 1, Q(1, 10, std::move(f)))
                            : alert.List(t.db(), 1, Q(1, 10, std::move(f)));
    EXPECT_TRUE(rows.Ok()) << rows.Message();
    std::string out;
    if (rows.Ok())
      for (const auto& a : *rows) out += a.Message + " ";
    return out;
  };
  EXPECT_EQ(messages({}, true), "m0 m1 m2 m3 ");
  EXPECT_EQ(messages({{"asc", ""}}, true), "m3 m2 m1 m0 ");
  // An alert_time taken as a condition would have to match "x" and return nothing; m3 alone shows
  // that it was skipped.
  EXPECT_EQ(messages({{"readed", "true"}, {"alert_time", "x"}}, true), "m3 ");
  EXPECT_EQ(messages({{"readed", "TRUE"}}, true), "m0 m1 m2 ") << "only the exact text true";
  EXPECT_EQ(messages({}, false), "m3 m2 m1 m0 ") << "the plain list orders by id";
  // All four alerts belong to node 1, so asking for node 2 checks that the list is limited to its
  // node.
  EXPECT_EQ(alert.List(t.db(), 2, Q(1, 10)).Value().size(), 0u);
}

}  // namespace
}  // namespace query
