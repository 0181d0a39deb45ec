// The handlers of backups and restores: "/:name/nodes/:node_id/backup" of
// group "/containers", "/:id/backups" and "/:id/backups/:backup_name/restore"
// of group "/nodes".
#pragma once

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::api::backup {

class Backup {
 public:
  explicit Backup(const Deps& deps)
      : db_(*deps.db),
        cfg_(*deps.config),
        clients_(*deps.clients),
        background_(LongCalls(deps)),
        run_(deps.run_container) {}

  void BackupContainer(web::Context& c) const;      // POST /containers/:name/nodes/:node_id/backup
  void ContainerBackupList(web::Context& c) const;  // GET /nodes/:id/backups
  void RestoreContainer(web::Context& c) const;     // POST /nodes/:id/backups/:backup_name/restore

  // The URL queries the handlers read.
  static const QuerySpec& ContainerBackupListQuery();

 private:
  storage::db::DB& db_;
  const config::ServerConfig& cfg_;
  const service::service_common::Clients& clients_;
  utils::TaskPool* background_;
  RunContainerFn run_;
};

}  // namespace server::api::backup
