// The handlers of a container's high-availability route in group
// "/containers": "/:name/nodes/:node_id/ha", read and write.
#pragma once

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::api::ha {

class Ha {
 public:
  explicit Ha(const Deps& deps) : db_(*deps.db) {}

  void UpdateHaConfig(web::Context& c) const;  // PUT .../ha
  void GetHaConfig(web::Context& c) const;     // GET .../ha

 private:
  storage::db::DB& db_;
};

}  // namespace server::api::ha
