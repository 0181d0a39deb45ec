// The handlers of the group "/audits": the audit list and the retention
// policy for the auditor, and the WebSocket on which the agents deliver the
// security module's events.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::api::audit {

// An agent whose node is not registered yet knocks every few seconds: its
// refusals are logged the first time per address, then at most once a
// minute with how many came meanwhile.
class RefusalLog {
 public:
  explicit RefusalLog(utils::Clock clock) : clock_(std::move(clock)) {}
  // The refusals of `address` since its last line, this one included, when
  // a line is due now; 0 when not.
  uint64_t Due(const std::string& address);

 private:
  struct Seen {
    utils::TimePoint logged;
    uint64_t since = 0;  // refusals since the line
  };
  const utils::Clock clock_;
  std::mutex mu_;
  std::map<std::string, Seen> seen_;  // guarded by mu_; addresses quiet for a minute are dropped now and then
};

class Audit {
 public:
  explicit Audit(const Deps& deps)
      : db_(*deps.db),
        cfg_(*deps.config),
        background_(deps.background),
        refusals_(std::make_shared<RefusalLog>(deps.clock)) {}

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
  std::shared_ptr<RefusalLog> refusals_;
};

}  // namespace server::api::audit
