// The handlers of the container life cycle in group "/containers":
// install, list, upgrade, run, stop, restart and uninstall, the reads of a
// container's terminal, Docker id, information and other image versions,
// and the command-line operations, which carry a signature in place of a
// login token and are taken only from a registered node's own address.
#pragma once

#include "internal/server/api/deps.h"
#include "internal/server/service/container/hooks.h"
#include "pkg/web/web.h"

namespace server::service::container {
class Cri;
}  // namespace server::service::container

namespace server::api::container {

class CRI {
 public:
  explicit CRI(const Deps& deps);

  void InstallContainer(web::Context& c) const;         // POST /containers/nodes/:node_id
  void ListContainers(web::Context& c) const;           // GET /containers/nodes/:node_id
  void UpdateContainer(web::Context& c) const;          // PUT /containers/:name/nodes/:node_id
  void UninstallContainer(web::Context& c) const;       // DELETE /containers/:name/nodes/:node_id
  void RunContainer(web::Context& c) const;             // POST /containers/:name/nodes/:node_id/run
  void StopContainer(web::Context& c) const;            // POST /containers/:name/nodes/:node_id/stop
  void RestartContainer(web::Context& c) const;         // POST /containers/:name/nodes/:node_id/restart
  void RemoteTerminal(web::Context& c) const;           // GET /containers/:name/nodes/:node_id/terminal
  void GetContainerImageVersV3(web::Context& c) const;  // GET /containers/:name/nodes/:node_id/images
  void GetContainerID(web::Context& c) const;           // GET /containers/:name/nodes/:node_id/container_id
  void GetCriInfo(web::Context& c) const;               // GET /containers/thrift/:uuid
  void CliRun(web::Context& c) const;                   // POST /containers/:name/clirun
  void CliStop(web::Context& c) const;                  // POST /containers/:name/clistop
  void CliRestart(web::Context& c) const;               // POST /containers/:name/clirestart

  // The URL queries the handlers read.
  static const QuerySpec& ListContainersQuery();
  static const QuerySpec& GetContainerImageVersV3Query();

 private:
  service::container::Cri Service() const;

  storage::db::DB& db_;
  const config::ServerConfig& cfg_;
  service::service_common::Clients& clients_;
  utils::TaskPool* background_;
  std::shared_ptr<const service::container::Hooks> hooks_;
};

}  // namespace server::api::container
