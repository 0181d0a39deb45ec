// The handlers of group "/metrics": a host's or a container's samples over
// a time range, a container's process tree (asked of its node's agent), and
// the disk use of a container's volumes.
#pragma once

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::service::service_common {
class Clients;
}  // namespace server::service::service_common

namespace server::api::monitor {

class Monitor {
 public:
  explicit Monitor(const Deps& deps) : db_(*deps.db), clients_(*deps.clients) {}

  void QueryRangeBySystem(web::Context& c) const;     // GET /metrics/system/query_range
  void QueryRangeByContainer(web::Context& c) const;  // GET /metrics/container/query_range
  void QueryContainerProcess(web::Context& c) const;  // GET /metrics/container/process
  void GetContainerVolumes(web::Context& c) const;    // GET /metrics/container/volumes

  // The URL queries the handlers read.
  static const QuerySpec& QueryRangeBySystemQuery();
  static const QuerySpec& QueryRangeByContainerQuery();
  static const QuerySpec& QueryContainerProcessQuery();
  static const QuerySpec& GetContainerVolumesQuery();

 private:
  storage::db::DB& db_;
  service::service_common::Clients& clients_;
};

}  // namespace server::api::monitor
