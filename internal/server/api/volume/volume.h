// The handlers of a container's volume routes in group "/containers":
// "/:name/nodes/:node_id/volumes[/:volume_id]" and ".../volumeLogs".
#pragma once

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::api::volume {

class Volume {
 public:
  explicit Volume(const Deps& deps) : db_(*deps.db), clients_(*deps.clients) {}

  void CreateContainerVolume(web::Context& c) const;          // POST .../volumes
  void ListContainerVolume(web::Context& c) const;            // GET .../volumes
  void GetContainerVolume(web::Context& c) const;             // GET .../volumes/:volume_id
  void UpdateContainerVolume(web::Context& c) const;          // PUT .../volumes/:volume_id
  void DeleteContainerVolume(web::Context& c) const;          // DELETE .../volumes/:volume_id
  void GetContainerVolumeOperateLogs(web::Context& c) const;  // GET .../volumeLogs

 private:
  storage::db::DB& db_;
  const service::service_common::Clients& clients_;
};

}  // namespace server::api::volume
