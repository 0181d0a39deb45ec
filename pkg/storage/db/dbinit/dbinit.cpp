/*
 * Fills a database with the rows a server needs before its first use. Seed asks the server whether
 * it is read-only, then runs users, nodes and settings in that order and stops at the first
 * failure, so a later step never runs after an earlier one failed. What earlier steps stored is
 * not undone by Seed; the next start finds those rows and goes on from there. Init runs the same
 * path on the process-wide engine.
 */
#include "pkg/storage/db/dbinit/dbinit.h"

#include <ctime>
#include <iostream>

#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/engine.h"
#include "pkg/storage/db/migrate.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/setting.h"
#include "pkg/storage/db/models/user.h"
#include "pkg/utils/utils.h"

namespace storage::db::dbinit {

namespace {

using errcode::Status;

// "2006/01/02 15:04:05 LEVEL message": the plain levelled lines of seeding.
void Line(std::ostream& err, const std::string& level, const std::string& message) {
  // localtime_r fills the caller's own tm, so two threads seeding at once do not share a time
  // buffer. The stamp takes 19 characters plus the terminator, well within 32.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // An empty level drops its space too, leaving one space between stamp and message.
  err << stamp << " " << (level.empty() ? "" : level + " ") << message << "\n";
  err.flush();
}

Status SeedUsers(db::DB& pool, const config::ServerConfig& cfg) {
  return pool.Transaction([&](db::Tx& tx) -> Status {
    // The row lock makes servers that start on one database at once take
    // turns: the first inserts the users, the others find user 1.
    models::User first;
    // Only id 1 decides: once it exists, InitialPasswords is not looked at, and a missing
    // securitor or auditor is not added again.
    Status st = db::First(tx, db::Statement::Of<models::User>().Eq("id", 1).ForUpdate(), first);
    if (st.Ok()) return Status::OK();
    // Only a definite "not found" may lead to an insert; a failed lookup says nothing about
    // whether the users exist.
    if (!db::IsRecordNotFound(st)) return st;
    std::vector<models::User> users;
    for (const auto& b : BuiltinUsers()) {
      auto it = cfg.Password.InitialPasswords.find(b.name);
      // A built-in user without a password would be open to anyone.
      if (it == cfg.Password.InitialPasswords.end() || it->second.empty())
        return Status::Failf("Password.InitialPasswords has no password for the built-in user {}", b.name);
      models::User u;
      u.Name = b.name;
      u.Passwd = utils::Sha256Sum(it->second, cfg.Password.Salt);
      u.Desc = b.desc;
      u.Role = b.role;
      u.UpdatePasswdTime = tx.Now();
      u.Status = http_common::Unlocked;
      users.push_back(std::move(u));
    }
    return db::CreateMany(tx, users);
  });
}

Status SeedNodes(db::DB& pool, const config::ServerConfig& cfg) {
  for (const auto& entry : cfg.Nodes) {
    models::Node n;
    n.Name = entry.Name;
    Status st = n.GetNodeByName(pool);
    if (st.Ok()) continue;
    if (!db::IsRecordNotFound(st)) return st;
    models::Node created;
    created.Name = entry.Name;
    created.IP = entry.IP;
    created.Description = entry.Description;
    if (Status c = created.Create(pool); !c.Ok()) return c;
  }
  return Status::OK();
}

Status SeedSettings(db::DB& pool, std::ostream& err) {
  // The table name and the definition to migrate come from the same schema, so the check and the
  // creation cannot drift apart.
  const auto& settings = models::Setting::Schema().def();
  auto has = db::HasTable(pool, settings.name);
  if (!has) return has.Err();
  if (!*has) {
    if (Status st = db::MigrateTable(pool, settings); !st.Ok()) {
      Line(err, "ERROR", "Table settings init failed, " + st.Message());
      return st;
    }
    Line(err, "INFO", "Table settings init succeed");
  } else {
    Line(err, "INFO", "Table settings already exists, skip creation");
  }
  models::Setting s;
  for (const auto& d : DefaultSettingTableRecords()) {
    auto got = s.Get(pool, d.name);
    if (got.Ok()) {
      Line(err, "INFO", "Table settings record " + d.name + " exists, skip set");
      continue;
    }
    // A setting that exists but cannot be read is left as it is.
    if (!db::IsRecordNotFound(got.Err())) continue;
    if (Status st = s.Set(pool, d.name, d.value); !st.Ok()) return st;
  }
  return Status::OK();
}

}  // namespace

// The order matters: SeedUsers inserts in this order, and on an empty table the first entry gets
// id 1, the row that later starts look for.
const std::vector<BuiltinUser>& BuiltinUsers() {
  static const std::vector<BuiltinUser> users = {
      {"admin", http_common::Admin, "系统管理员"},
      {"securitor", http_common::Securitor, "安全管理员"},
      {"auditor", http_common::Auditor, "审计管理员"},
  };
  return users;
}

const std::vector<DefaultSetting>& DefaultSettingTableRecords() {
  static const std::vector<DefaultSetting> settings = {
      {"audit.log.clean.policy", 6},
      {"systemApprove", true},
      {"manualApprove", true},
  };
  return settings;
}

Status Seed(db::DB& pool, const config::ServerConfig& cfg, std::ostream& err) {
  auto ro = db::ReadOnly(pool);
  if (!ro) return Status::Failf("Failed to check read-only status: {}", ro.Message());
  if (*ro) {
    Line(err, "", "Database is in read-only mode, skipping database creation and further initialization steps");
    return Status::OK();
  }
  if (Status st = SeedUsers(pool, cfg); !st.Ok()) return st;
  if (Status st = SeedNodes(pool, cfg); !st.Ok()) return st;
  return SeedSettings(pool, err);
}

// NewDBEngine must come first: on a writable server its first call also migrates the tables that
// Seed reads.
Status Init() { return Seed(*db::NewDBEngine()->DB, config::Config, std::cerr); }

}  // namespace storage::db::dbinit
