// The audit retention task that the shared holder starts at start-up.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "pkg/storage/db/db.h"

namespace server::service::service_common::backend {

// Purges audit rows older than the retention that the setting `policy_key`
// names. Runs until `stop` is requested; the caller owns the thread.
void LogCleanStart(std::shared_ptr<storage::db::DB> db, const std::string& policy_key, std::stop_token stop);

}  // namespace server::service::service_common::backend
