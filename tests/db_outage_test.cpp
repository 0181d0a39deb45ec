// The server program through a database outage, on a MariaDB of the test's
// own: stopped (connections closed, the port refuses) and frozen (SIGSTOP:
// connections stay open and nothing answers). A token of a user whose
// status was seen recently keeps working, a locked user's token stays
// refused, a route that needs the database fails in bounded time, and a
// lock made once the database is back takes effect.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/server/service/auth/token.h"
#include "pkg/http-common/user.h"
#include "tests/support/private_mariadb.h"
#include "tests/support/server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PrivateMariaDB;
using testsupport::ServerUnderTest;

std::string Bearer(const std::string& role, uint64_t id) {
  return "Authorization: Bearer " +
         *server::service::auth::Generate(ServerUnderTest::kSigningKey, utils::SystemNow(), role, id, role, 1h);
}

constexpr const char* kVersion = R"({"platform_version":"v1.0.0","container_runtime_version":""})";
constexpr const char* kTokenError = R"({"code":1000003,"msg":"鉴权失败，token错误"})";
constexpr const char* kForbidden = R"({"code":1000009,"msg":"鉴权失败，token错误"})";
constexpr const char* kServerError = R"({"code":1000000,"msg":"服务内部错误"})";

// The statement limit the server runs with, and how long a request may take
// past what it waits for on the database (TLS, scheduling, a loaded host).
constexpr auto kQueryTimeout = 2s;
constexpr auto kSlack = 2s;

class DbOutageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    maria_ = new PrivateMariaDB();
    ASSERT_TRUE(maria_->Started());
    srv_ = new ServerUnderTest({.db_yaml = "QueryTimeout: 2s", .db_service = maria_->name()});
    ASSERT_TRUE(srv_->Started()) << srv_->process().Out() << srv_->process().Err();
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete maria_;
  }

  // Sets a user's status in the database, as an operator's SQL would:
  // behind the server's back, so only its next read sees it.
  static void SetStatus(uint64_t id, http_common::UserStatus status) {
    auto db = srv_->OpenSchema();
    ASSERT_TRUE(db.Ok()) << db.Message();
    auto r = (*db)->Exec("UPDATE `users` SET `status` = ? WHERE `id` = ?", {status, id});
    ASSERT_TRUE(r.Ok()) << r.Message();
    ASSERT_EQ(r->affected, 1);
  }

  // Asks until the answer has `status` or `within` passed.
  static testsupport::HttpsReply Await(const std::string& path, const std::string& auth, long status,
                                       std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    auto client = srv_->Client();
    for (;;) {
      auto r = client.Get(path, {auth});
      if (r.status == status || std::chrono::steady_clock::now() > until) return r;
      std::this_thread::sleep_for(100ms);
    }
  }

  struct Timed {
    testsupport::HttpsReply reply;
    std::chrono::steady_clock::duration took;
  };
  static Timed Get(const std::string& path, const std::string& auth) {
    auto client = srv_->Client();
    auto start = std::chrono::steady_clock::now();
    auto r = client.Get(path, {auth});
    return {r, std::chrono::steady_clock::now() - start};
  }

  // One outage: user 2 locked and users 1 and 3 seen before it; during it,
  // each request answers as it should within its bound; after it, user 3
  // locked by hand is refused once the server reads again.
  // `hangs`: the database holds what it is sent instead of refusing it.
  static void Outage(const std::function<bool()>& begin, const std::function<bool()>& end, bool hangs) {
    SetStatus(2, http_common::Locked);
    EXPECT_EQ(Await("/api/v1/version", Bearer("securitor", 2), 401, 5s).body, kTokenError);
    EXPECT_EQ(Await("/api/v1/version", Bearer("admin", 1), 200, 5s).body, kVersion);
    EXPECT_EQ(Await("/api/v1/version", Bearer("auditor", 3), 200, 5s).body, kVersion);

    ASSERT_TRUE(begin());
    // A refusal is answered at once; a hung read is waited for as long as
    // the token step waits (2 s) or a statement may take.
    const std::chrono::milliseconds token_wait = hangs ? 2s : 0s, statement = hangs ? kQueryTimeout : 0s;
    struct Case {
      const char* what;
      std::string path, auth;
      long status;
      const char* body;
      std::chrono::milliseconds bound;
    } cases[] = {
        // What needs nothing from the database but the token's user: at
        // most the token step's wait for a read.
        {"version, user seen", "/api/v1/version", Bearer("admin", 1), 200, kVersion, token_wait + kSlack},
        {"role refusal, user seen", "/api/v1/index", Bearer("admin", 1), 403, kForbidden, token_wait + kSlack},
        {"locked user seen", "/api/v1/version", Bearer("securitor", 2), 401, kTokenError, token_wait + kSlack},
        // Only the database can tell: the read's own limit.
        {"user never seen", "/api/v1/version", Bearer("admin", 77), 500, kServerError, statement + kSlack},
        // The token step, then the handler's read.
        {"route that reads", "/api/v1/users?page=1&page_size=10", Bearer("admin", 1), 500, kServerError,
         token_wait + statement + kSlack},
    };
    // Twice: the second round finds reads of the first still under way.
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        auto [r, took] = Get(c.path, c.auth);
        EXPECT_EQ(r.error, "") << c.what;
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(r.body, c.body) << c.what;
        EXPECT_LT(took, c.bound) << c.what << ", round " << round;
      }
    }
    ASSERT_TRUE(end());

    // Back: a lock made by hand now is seen once the cached status runs out.
    SetStatus(3, http_common::Locked);
    EXPECT_EQ(Await("/api/v1/version", Bearer("auditor", 3), 401, 10s).body, kTokenError);
    EXPECT_EQ(Await("/api/v1/users?page=1&page_size=10", Bearer("admin", 1), 200, 10s).status, 200);
    SetStatus(2, http_common::Unlocked);
    SetStatus(3, http_common::Unlocked);
    EXPECT_EQ(Await("/api/v1/version", Bearer("auditor", 3), 200, 5s).body, kVersion);
  }

  static PrivateMariaDB* maria_;
  static ServerUnderTest* srv_;
};

PrivateMariaDB* DbOutageTest::maria_ = nullptr;
ServerUnderTest* DbOutageTest::srv_ = nullptr;

TEST_F(DbOutageTest, DatabaseStopped) {
  Outage([] { return maria_->Stop(); }, [] { return maria_->Start(); }, false);
}

TEST_F(DbOutageTest, DatabaseFrozen) {
  Outage([] { return maria_->Freeze(); }, [] { return maria_->Thaw(); }, true);
}

}  // namespace
