// A private schema on a test MariaDB service, opened through the data
// layer's engine and dropped when the test ends, so tests running at once
// on one server never see each other's rows.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/storage/db/engine.h"

namespace testsupport {

class TestDB {
 public:
  struct Options {
    std::string service = "mariadb";
    // Tables to migrate; empty: every table of the server.
    std::vector<const storage::db::TableDef*> tables;
    // Leave the schema unopened: the test opens it itself.
    bool open = true;
  };
  TestDB() : TestDB(Options{}) {}
  explicit TestDB(Options opts);
  ~TestDB();
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  // The configuration section naming this schema on the service.
  const config::DBSection& section() const { return section_; }
  const std::string& schema() const { return section_.DBName; }
  storage::db::DBEngine& engine() { return *engine_; }
  storage::db::DB& db() { return *engine_->DB; }
  // A pool on the server's "mysql" schema, for looking at the server from
  // outside the schema under test.
  storage::db::DB& admin() { return *admin_; }
  // Waits until a prepared statement whose text holds `fragment` runs on
  // this schema; false when `limit` passed first. A test that holds a lock
  // on purpose learns so when the party it holds up has come (the server
  // lists a statement that waits for a row lock nowhere else before its
  // transaction has written).
  bool WaitForStatement(const std::string& fragment, std::chrono::milliseconds limit);

 private:
  config::DBSection section_;
  std::unique_ptr<storage::db::DBEngine> engine_;
  std::shared_ptr<storage::db::DB> admin_;
};

// A schema name no other test uses.
std::string UniqueSchemaName(const std::string& prefix = "t");

}  // namespace testsupport
