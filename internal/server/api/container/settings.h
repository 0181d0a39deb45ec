// The handlers of the routes that show and change one container's settings,
// all under "/containers/:name/nodes/:node_id": IPC, soft stop, graphical
// launch, level, description, quota, access control, environment, shared
// directories, key files, process whitelist and security mode.
//
// The node and the container are always the path's. The key-file, process
// and security-mode bodies repeat them (and the row id and Docker id); a
// body that names others is refused, never followed.
#pragma once

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::service::service_common {
class Clients;
}  // namespace server::service::service_common

namespace server::api::container {

class CRISettings {
 public:
  explicit CRISettings(const Deps& deps) : db_(*deps.db), clients_(*deps.clients) {}

  void UpdateContainerIPC(web::Context& c) const;              // PUT .../ipc
  void UpdateContainerSoftStop(web::Context& c) const;         // PUT .../softstop
  void UpdateContainerGraphicalLaunch(web::Context& c) const;  // PUT .../graphical
  void UpdateContainerLevel(web::Context& c) const;            // PUT .../level
  void UpdateContainerDescription(web::Context& c) const;      // PUT .../description
  void EditQuota(web::Context& c) const;                       // PUT .../quota
  void GetQuota(web::Context& c) const;                        // GET .../quota
  void EditAccessControl(web::Context& c) const;               // PUT .../access_control
  void CreateEnv(web::Context& c) const;                       // POST .../envs
  void EditEnv(web::Context& c) const;                         // PUT .../envs/:env_id
  void DeleteEnv(web::Context& c) const;                       // DELETE .../envs/:env_id
  void GetEnvList(web::Context& c) const;                      // GET .../envs
  void CreateShareDirectory(web::Context& c) const;            // POST .../shared_directory
  void EditShareDirectory(web::Context& c) const;              // PUT .../shared_directory/:shared_directory_id
  void DeleteShareDirectory(web::Context& c) const;            // DELETE .../shared_directory/:shared_directory_id
  void GetShareDirectoryList(web::Context& c) const;           // GET .../shared_directory
  void CreateContainerKeyFile(web::Context& c) const;          // POST .../keyfiles
  void UpdateContainerKeyFile(web::Context& c) const;          // PUT .../keyfiles/:file_id
  void DeleteContainerKeyFile(web::Context& c) const;          // DELETE .../keyfiles/:file_id
  void GetContainerKeyFileList(web::Context& c) const;         // GET .../keyfiles
  void CreateContainerProc(web::Context& c) const;             // POST .../procs
  void UpdateContainerProc(web::Context& c) const;             // PUT .../procs/:proc_id
  void DeleteContainerProc(web::Context& c) const;             // DELETE .../procs/:proc_id
  void GetContainerProcList(web::Context& c) const;            // GET .../procs
  void GetContainerSecurityMode(web::Context& c) const;        // GET .../securitymode
  void UpdateContainerSecurityMode(web::Context& c) const;     // POST .../securitymode/:mode_id

 private:
  storage::db::DB& db_;
  service::service_common::Clients& clients_;
};

}  // namespace server::api::container
