// Seeding at every start: the built-in users while user 1 is missing, the
// configured nodes by name and the default settings, each only where it is
// missing, so a restart changes nothing.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/config/config.h"
#include "pkg/http-common/user.h"
#include "pkg/storage/db/db.h"

namespace storage::db::dbinit {

struct BuiltinUser {
  std::string name;
  http_common::Role role;
  std::string desc;
};
// admin, securitor and auditor; their first passwords come from
// InitialPasswords of section Password.
const std::vector<BuiltinUser>& BuiltinUsers();

struct DefaultSetting {
  std::string name;
  nlohmann::json value;
};
// "audit.log.clean.policy" = 6, "systemApprove" = true, "manualApprove" = true.
const std::vector<DefaultSetting>& DefaultSettingTableRecords();

// Seeds `pool` from `cfg`. Nothing is written on a read-only server. The
// plain lines about the settings (and the read-only notice) go to `err`.
errcode::Status Seed(db::DB& pool, const config::ServerConfig& cfg, std::ostream& err);

// Seeds the process-wide engine from config::Config; lines go to standard
// error.
errcode::Status Init();

}  // namespace storage::db::dbinit
