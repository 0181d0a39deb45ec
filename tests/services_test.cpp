// The test services started by CTest fixtures are reachable as their env
// files say.
#include <mysql.h>

#include <gtest/gtest.h>

#include "tests/support/services.h"

namespace {

TEST(ServicesTest, MariaDBAnswersOverTCPWithUtf8mb4) {
  auto env = testsupport::ServiceEnv("mariadb");
  ASSERT_TRUE(env) << "the mariadb fixture is not running";
  MYSQL* db = mysql_init(nullptr);
  // No default database is needed, as the query reads only server variables. A host of "localhost"
  // would make the client library use a Unix socket instead of TCP.
  ASSERT_NE(
      mysql_real_connect(db, env->at("MYSQL_HOST").c_str(), env->at("MYSQL_USER").c_str(),
                         env->at("MYSQL_PASSWORD").c_str(), nullptr, std::stoi(env->at("MYSQL_PORT")), nullptr, 0),
      nullptr)
      << mysql_error(db);
  ASSERT_EQ(mysql_query(db, "SELECT @@character_set_server, @@read_only"), 0) << mysql_error(db);
  MYSQL_RES* res = mysql_store_result(db);
  MYSQL_ROW row = mysql_fetch_row(res);
  // Cells arrive as text, hence "0" for a writable server, and belong to res, so they are read
  // before it is freed.
  EXPECT_STREQ(row[0], "utf8mb4");
  EXPECT_STREQ(row[1], "0");
  mysql_free_result(res);
  mysql_close(db);
}

}  // namespace
