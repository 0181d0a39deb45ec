/*
 * Turns the database section of the configuration into an open engine. OpenEngine first connects
 * to the server's own "mysql" schema to learn whether it may write and to create the configured
 * database, then opens the main pool on that database and migrates its tables. NewDBEngine does
 * this once per process and hands out the same engine afterwards.
 */
#include "pkg/storage/db/engine.h"

#include <mutex>

#include "pkg/logger/logger.h"
#include "pkg/storage/db/migrate.h"
#include "pkg/storage/db/models/tables.h"

namespace storage::db {

Expected<ConnOptions> ConnOptionsFor(const config::DBSection& cfg, const std::string& database) {
  auto o = ParseHostPort(cfg.Host);
  if (!o) return o.Err();
  o->user = cfg.User;
  o->password = cfg.Passwd;
  o->database = database;
  o->charset = cfg.Charset;
  // The timeout is rounded up to whole seconds, so 1500 ms gives 2 s and 200 ms gives 1 s;
  // rounding down would turn the latter into 0. A zero or negative QueryTimeout keeps the value
  // that ParseHostPort left.
  if (cfg.QueryTimeout > std::chrono::nanoseconds::zero())
    o->io_timeout = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(cfg.QueryTimeout));
  return o;
}

Expected<bool> ReadOnly(Executor& ex) {
  auto rows = ex.Query("SHOW VARIABLES LIKE 'read_only'", {});
  if (!rows) return rows.Err();
  // No row counts as writable.
  for (const auto& r : rows->rows)
    if (r.size() >= 2) return r[1].Text() == "ON";
  return false;
}

PoolLimits LimitsOf(const config::DBSection& cfg) {
  return PoolLimits{cfg.MaxIdleConn, cfg.MaxOpenConn, cfg.ConnMaxLifetime};
}

Expected<std::unique_ptr<DBEngine>> OpenEngine(const config::DBSection& cfg, const EngineOptions& opts) {
  auto engine = std::make_unique<DBEngine>();
  {
    // The configured database may not exist yet, and a connection naming it would then fail, so
    // the probe uses a schema the server already has.
    auto probe_opts = ConnOptionsFor(cfg, "mysql");
    if (!probe_opts) return probe_opts.Err();
    // The probe is closed once it has answered; nothing uses it afterwards.
    auto probe = DB::Open(*probe_opts, DBOptions{false, opts.clock});
    if (!probe) return probe.Err();
    auto ro = ReadOnly(**probe);
    if (!ro) return Status::Failf("Failed to check read-only status: {}", ro.Message());
    engine->read_only = *ro;
    if (!engine->read_only) {
      std::string sql =
          "CREATE DATABASE IF NOT EXISTS " + Quote(cfg.DBName) + " default charset utf8 COLLATE utf8_general_ci;";
      if (auto r = (*probe)->Exec(sql, {}); !r) return Status::Fail(r.Message() + " Exec failed " + sql);
    }
  }
  auto main_opts = ConnOptionsFor(cfg, cfg.DBName);
  if (!main_opts) return main_opts.Err();
  auto db = DB::Open(*main_opts, DBOptions{opts.run_mode == "debug", opts.clock});
  if (!db) return db.Err();
  engine->DB = *db;
  // Migration writes to the schema, so a read-only server must already hold its tables.
  if (!engine->read_only) {
    if (Status st = Migrate(*engine->DB, opts.tables); !st.Ok()) return st;
    engine->DB->SetLimits(LimitsOf(cfg));
  }
  return engine;
}

DBEngine* NewDBEngine() {
  static std::once_flag once;
  static std::unique_ptr<DBEngine> engine;  // lives until the process ends
  // Callers that arrive during the first call wait until it ends. config::Config must be filled
  // before then, because later changes to it are not picked up.
  std::call_once(once, [] {
    auto e = OpenEngine(config::Config.DB,
                        EngineOptions{config::Config.Server.RunMode, models::AllTables(), utils::SystemNow});
    if (!e) logger::Fatalf("%s", e.Message());
    engine = std::move(*e);
  });
  return engine.get();
}

}  // namespace storage::db
