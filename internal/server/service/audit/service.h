// The audit service: captures an audited request's side before its handler
// runs, writes its records afterwards, and serves the audit list, the
// retention policy and the agents' security events.
//
// Every tag is bound to its recorder when the router is built, so no
// request waits for a binding. A record's description lists what an update
// changed ("Field: old -> new"), what a deletion removed, the sub-object a
// view showed or the values a creation gave; no item names a field, key or
// label containing "passw". An object deleted by its own path id is loaded
// and named before the handler deletes it. An update whose tag row declares
// what its handler writes is described, and named, from the row read before
// the handler with the request's values, without reading the row again
// after the reply. A handler that throws leaves no record.
#pragma once

#include <cstdint>

#include "internal/server/service/audit/recorder.h"
#include "internal/server/service/audit/tags.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/audit.h"
#include "pkg/http-common/queries.h"
#include "pkg/storage/db/db.h"
#include "pkg/utils/task_pool.h"
#include "pkg/web/web.h"

namespace server::service::audit {

// The setting that holds the retention in months.
inline constexpr char kCleanPolicyKey[] = "audit.log.clean.policy";

// A record's values as the failure of its insert names them.
std::string AuditInfo(const http_common::AuditLog& log);

class Service {
 public:
  // `background` runs the purge that a policy change starts; without one it
  // runs before UpdateCleanPolicy returns.
  explicit Service(storage::db::DB& db, utils::TaskPool* background = nullptr) : db_(db), background_(background) {}

  // Before the handler: keeps a JSON body of at most kMaxCapturedBytes for
  // the recorder (the handler reads it again) and lets a fresh recorder of
  // the tag read the request side.
  Expected<RecorderPtr> GetAuditLogInfo(web::Context& c, Tag tag) const;
  // After the reply: lets the recorder read the reply, then writes its
  // records in order; the first failing insert ends the work.
  Status Record(const AuditSnapshot& snapshot) const;
  // One record as one row.
  Status Insert(const http_common::AuditLog& log) const;
  // The records as rows of one statement, in order.
  Status Insert(const std::vector<http_common::AuditLog>& logs) const;

  Expected<http_common::GetAuditLogListResponses> List(const http_common::Queries& q) const;
  // Stores one security event of an agent under its node and container.
  Status Create(const http_common::CreateAuditLogRequest& req) const;
  // Stores the retention and starts a purge with it.
  Status UpdateCleanPolicy(int64_t months) const;

 private:
  storage::db::DB& db_;
  utils::TaskPool* background_;
};

}  // namespace server::service::audit
