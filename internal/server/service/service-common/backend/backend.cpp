#include "internal/server/service/service-common/backend/backend.h"

#include "pkg/logger/logger.h"

namespace server::service::service_common::backend {

void LogCleanStart(std::shared_ptr<storage::db::DB> db, const std::string& policy_key, std::stop_token stop) {
  logger::Infof("audit retention (%s) is not in this build; audit rows are kept", policy_key);
}

}  // namespace server::service::service_common::backend
