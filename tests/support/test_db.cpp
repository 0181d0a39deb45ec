/*
 * Gives a test a schema of its own on a running database service and drops it at the end. Two
 * connections are involved: admin_ goes to the "mysql" schema, which exists without the private
 * one, and engine_ works on the private schema. The constructor throws when the service or a
 * connection is not there, so a finished object has a usable admin_.
 */
#include "tests/support/test_db.h"

#include <iostream>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "pkg/storage/db/models/tables.h"
#include "tests/support/services.h"

namespace testsupport {

std::string UniqueSchemaName(const std::string& prefix) {
  std::random_device rd;
  return fmt::format("{}_{:08x}{:08x}", prefix, rd(), rd());
}

TestDB::TestDB(Options opts) {
  auto env = ServiceEnv(opts.service);
  if (!env) throw std::runtime_error("the " + opts.service + " test service is not running");
  // at() throws when the service's env file lacks one of these keys.
  section_.Host = env->at("MYSQL_HOST") + ":" + env->at("MYSQL_PORT");
  section_.User = env->at("MYSQL_USER");
  section_.Passwd = env->at("MYSQL_PASSWORD");
  section_.Charset = "utf8mb4";
  section_.DBName = UniqueSchemaName();
  section_.MaxIdleConn = 4;
  section_.MaxOpenConn = 8;
  auto admin_opts = storage::db::ConnOptionsFor(section_, "mysql");
  if (!admin_opts) throw std::runtime_error(admin_opts.Message());
  auto admin = storage::db::DB::Open(*admin_opts);
  if (!admin) throw std::runtime_error(admin.Message());
  admin_ = *admin;
  // engine_ stays null here, so engine() and db() must not be called on such an object.
  if (!opts.open) return;
  storage::db::EngineOptions eo;
  eo.tables = opts.tables.empty() ? storage::db::models::AllTables() : opts.tables;
  auto engine = storage::db::OpenEngine(section_, eo);
  if (!engine) throw std::runtime_error(engine.Message());
  engine_ = std::move(*engine);
}

bool TestDB::WaitForStatement(const std::string& fragment, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    // Prepared statements show as 'Execute'. This query runs on the "mysql" schema, so the DB
    // filter keeps it from finding itself, although its own arguments hold the fragment.
    auto running = admin_->Query(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND COMMAND = 'Execute' AND INSTR(INFO, ?) > "
        "0",
        {section_.DBName, fragment});
    if (!running.Ok()) {
      std::cerr << "the server's statements: " << running.Message() << "\n";
      return false;
    }
    if (!running->rows.empty() && running->rows[0][0].Int().ValueOr(0) > 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TestDB::~TestDB() {
  // The engine is released before the schema it works on is dropped; admin_ is still open to do
  // it.
  engine_.reset();
  (void)admin_->Exec("DROP DATABASE IF EXISTS " + storage::db::Quote(section_.DBName), {});
}

}  // namespace testsupport
