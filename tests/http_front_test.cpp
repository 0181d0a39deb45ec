// The web API front of the server program over real HTTPS: CORS, the token
// check on the version and greeting routes, the redirect, the listener's
// fatal start failure and the graceful end on the interrupt signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/server/service/auth/token.h"
#include "tests/support/private_mariadb.h"
#include "tests/support/server.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PrivateMariaDB;
using testsupport::ServerUnderTest;

// The user name is the role with "1" appended, whatever `id` is. A negative `life` makes a token
// that has already expired, as the -1s case below needs.
std::string Bearer(const std::string& role, std::chrono::seconds life = 1h, uint64_t id = 1) {
  return "Authorization: Bearer " +
         *server::service::auth::Generate(ServerUnderTest::kSigningKey, utils::SystemNow(), role + "1", id, role, life);
}

// The order of the steps matters: the second server can only clash while the first still listens,
// and the interrupt comes last because it ends the server that all earlier steps use.
TEST(HttpFrontTest, ServesTheFrontOverHttpsAndEndsGracefullyOnInterrupt) {
  ServerUnderTest srv;
  ASSERT_TRUE(srv.Started()) << srv.process().Out() << srv.process().Err();
  auto client = srv.Client();

  // A preflight carries no token, so it has to be answered before the token check. It also opens
  // the connection that the requests below must reuse.
  auto pre = client.Do({.method = "OPTIONS", .path = "/api/v1/containers/web/nodes/3/run"});
  ASSERT_EQ(pre.error, "");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  for (const auto& [name, value] : testsupport::CorsHeaders()) EXPECT_EQ(pre.Header(name), value) << name;

  // The bodies tell the refusals apart: 1000003 for a missing token, 1000004 for an expired one
  // and 1000009 for a role that may not use the route. An unknown path gives 404 even without a
  // token.
  struct Case {
    const char* path;
    std::vector<std::string> headers;
    long status;
    std::string body;
  } cases[] = {
      {"/api/v1/version", {}, 401, R"({"code":1000003,"msg":"鉴权失败，token错误"})"},
      {"/api/v1/version", {Bearer("auditor", -1s)}, 401, R"({"code":1000004,"msg":"鉴权失败，token超时"})"},
      {"/api/v1/version", {Bearer("auditor")}, 200, R"({"platform_version":"v1.0.0","container_runtime_version":""})"},
      {"/api/v1/version?polling=true",
       {Bearer("user")},
       200,
       R"({"platform_version":"v1.0.0","container_runtime_version":""})"},
      {"/api/v1/index", {}, 401, R"({"code":1000003,"msg":"鉴权失败，token错误"})"},
      {"/api/v1/index", {Bearer("admin")}, 403, R"({"code":1000009,"msg":"鉴权失败，token错误"})"},
      {"/api/v1/indexes", {}, 404, "404 page not found"},
      {"/api/v1/version/", {}, 301, ""},
      {"/api/v1/../v1/version", {Bearer("admin")}, 400, "400 bad request"},
  };
  for (const auto& c : cases) {
    auto r = client.Get(c.path, c.headers);
    EXPECT_EQ(r.error, "") << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // The redirect is the one answer in the table without the CORS header; the 400 and 404 answers
    // must carry it too.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.status == 301 ? "" : "*") << c.path;
    EXPECT_EQ(r.new_connections, 0) << c.path << ": one kept connection for all";
  }

  // A second server on the same port ends at once through the fatal log.
  ServerUnderTest clash(std::to_string(srv.port()));
  // An empty status means the process was still running after 30 s. The output is searched after
  // this wait, when the fatal line has been written.
  auto clash_status = clash.process().Wait(30s);
  ASSERT_TRUE(clash_status.has_value());
  EXPECT_NE(*clash_status, 0);
  EXPECT_NE(clash.process().Out().find("listen: listen tcp :" + std::to_string(srv.port())), std::string::npos)
      << clash.process().Out();

  srv.process().Signal(SIGINT);
  auto status = srv.process().Wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running after the interrupt";
  EXPECT_EQ(*status, 0) << srv.process().Out() << srv.process().Err();
  std::string out = srv.process().Out();
  // A missing line gives npos, the largest position. The comparison alone would therefore pass if
  // only the second line were missing, which is why both are checked for presence first.
  auto shutdown = out.find("\tShutdown Server ...\n"), exiting = out.find("\tServer exiting\n");
  EXPECT_NE(shutdown, std::string::npos) << out;
  EXPECT_NE(exiting, std::string::npos) << out;
  EXPECT_LT(shutdown, exiting);
  // Searched once the process has ended, so the output covers its whole run from start to
  // shutdown.
  for (const char* secret : {ServerUnderTest::kSigningKey, ServerUnderTest::kSalt, ServerUnderTest::kAdminPassword})
    EXPECT_EQ(out.find(secret), std::string::npos) << "secret in the log: " << secret;
}

TEST(HttpFrontTest, AHungDatabaseFailsRequestsInBoundedTimeAndTheRestKeepsServing) {
  // A database of the test's own, because freezing a shared one would stall whatever else uses it.
  PrivateMariaDB maria;
  ASSERT_TRUE(maria.Started());
  ServerUnderTest srv({.db_yaml = "QueryTimeout: 2s", .db_service = maria.name()});
  ASSERT_TRUE(srv.Started()) << srv.process().Out() << srv.process().Err();
  auto client = srv.Client();
  // Shows that the token step works while the database answers, so the 500 below comes from the
  // freeze. It uses user 3, which leaves the status of user 2 unread.
  ASSERT_EQ(client.Get("/api/v1/version", {Bearer("auditor", 1h, 3)}).status, 200);

  ASSERT_TRUE(maria.Freeze());
  // A user whose status was never read, so that only the database can answer.
  auto start = std::chrono::steady_clock::now();
  auto hung = client.Get("/api/v1/version", {Bearer("securitor", 1h, 2)});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(hung.status, 500);
  EXPECT_EQ(hung.body, R"({"code":1000000,"msg":"服务内部错误"})");
  // With a statement limit of 2 s, 15 s leaves ample room for a slow host and still catches a
  // request that waits for the database to come back.
  EXPECT_LT(took, 15s) << "bounded by the query timeout, not by the database";
  // What needs no database still answers at once.
  auto other = srv.Client();
  // Neither request carries a token, so there is no user to look up in the frozen database.
  auto pre = other.Do({.method = "OPTIONS", .path = "/api/v1/version"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(other.Get("/api/v1/nothing").status, 404);

  ASSERT_TRUE(maria.Thaw());
  // The same user as in the failed request: the failure must not have been remembered as that
  // user's status.
  EXPECT_EQ(client.Get("/api/v1/version", {Bearer("securitor", 1h, 2)}).status, 200) << "served again";
}

}  // namespace
