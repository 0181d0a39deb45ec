// The process-wide database engine: opened once, prepared on a writable
// server (schema, migration of every table, pool limits) and shared by all
// requests and jobs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/schema.h"

namespace storage::db {

struct DBEngine {
  std::shared_ptr<storage::db::DB> DB;
  // The server answered read_only = ON when the engine was opened: nothing
  // was created, migrated or limited.
  bool read_only = false;
};

// What opening needs besides the configuration section; tests give their
// own tables and clock.
struct EngineOptions {
  std::string run_mode;                 // "debug" logs every statement
  std::vector<const TableDef*> tables;  // migrated in this order
  utils::Clock clock = utils::SystemNow;
};

// Opens and prepares the database described by `cfg`:
//  1. a probe connection to schema "mysql" asks SHOW VARIABLES LIKE 'read_only';
//  2. on a writable server the schema is created when missing, with
//     character set utf8 and collation utf8_general_ci;
//  3. the main pool opens on the schema;
//  4. on a writable server the tables are migrated and the pool limits set.
// A read-only server gets none of the writing steps; its pool keeps the
// defaults (2 idle connections, no other limit).
Expected<std::unique_ptr<DBEngine>> OpenEngine(const config::DBSection& cfg, const EngineOptions& opts);

// The connection settings of `cfg` for `database`.
Expected<ConnOptions> ConnOptionsFor(const config::DBSection& cfg, const std::string& database);

// Asks the server whether it is read-only ("ON" in the Value column).
Expected<bool> ReadOnly(Executor& ex);

// The pool limits of the configuration.
PoolLimits LimitsOf(const config::DBSection& cfg);

// The process-wide engine: the first call opens and prepares the database
// from config::Config with every table of the server, under a once-only
// guard; later calls return the same engine. A failure ends the process.
DBEngine* NewDBEngine();

}  // namespace storage::db
