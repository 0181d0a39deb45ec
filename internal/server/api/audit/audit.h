// The handlers of the group "/audits": the audit list and the retention
// policy for the auditor, and the WebSocket on which the agents deliver the
// security module's events.
#pragma once

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::api::audit {

class Audit {
 public:
  explicit Audit(const Deps& deps) : db_(*deps.db), cfg_(*deps.config), background_(deps.background) {}

  void List(web::Context& c) const;               // GET /audits
  void GetCleanPolicy(web::Context& c) const;     // GET /audits/cleanpolicy
  void UpdateCleanPolicy(web::Context& c) const;  // PUT /audits/cleanpolicy
  // GET /audits/ws/record, without a login token: only from the address of
  // a registered node, refused with ForbiddenError before the upgrade
  // otherwise. Each message is one event of that node, stored as an audit
  // row. The connection is served asynchronously: it holds no worker
  // between messages.
  void Create(web::Context& c) const;


  // The URL queries the handlers read.
  static const QuerySpec& ListQuery();

 private:
  storage::db::DB& db_;
  const config::ServerConfig& cfg_;
  utils::TaskPool* background_;
};

}  // namespace server::api::audit
