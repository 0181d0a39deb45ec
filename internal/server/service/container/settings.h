// The settings of one installed container, named by its node id and name:
// the run settings stored for its next start (IPC, soft stop, graphical
// launch, level, description, quotas, environment, shared directories) and
// the ones that act on the node at once through its agent (access control,
// protected key files, process whitelist, security-mode switches).
//
// A request never chooses another container than the one it names: child
// rows addressed by id must belong to that container (else NotFound), and
// the Docker id that goes to the node is always the stored record's. A
// record passed in whose node, name, row id or Docker id disagrees with
// those is refused with InvalidParams before anything is read or sent.
//
// Each write changes only its own columns of the container row, so a run
// that writes the Docker id, root path and status meanwhile is kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/server/service/container/values.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/container.h"
#include "pkg/http-common/container_settings.h"

namespace storage::db {
class DB;
}  // namespace storage::db

namespace server::service::container {

using errcode::Expected;
using errcode::Status;

// Where a file inside a container lies on its node (HostPathIn of
// record.h); InvalidPathError when the root is empty or the path leaves it.
Expected<std::string> NodeSidePath(const std::string& root, const std::string& in_container);

class Settings {
 public:
  Settings(storage::db::DB& db, service_common::Clients& clients) : db_(db), clients_(clients) {}

  // ---- stored for the next run; nothing is sent to the node -------------------
  // An empty IPC name with enable on is the same as enable off.
  Status UpdateContainerIPC(uint64_t node_id, const std::string& name, bool enable, const std::string& ipc);
  // 0 (off) unless enabled.
  Status UpdateContainerSoftStop(uint64_t node_id, const std::string& name, bool enable, int64_t timeout);
  Status UpdateContainerGraphicalLaunch(uint64_t node_id, const std::string& name, bool enable);
  Status UpdateContainerLevel(uint64_t node_id, const std::string& name, int64_t level);
  Status UpdateContainerDescription(uint64_t node_id, const std::string& name, const std::string& description);
  Status EditQuota(uint64_t node_id, const std::string& name, const http_common::ContainerQuota& quota);
  Expected<http_common::ContainerQuota> GetQuota(uint64_t node_id, const std::string& name);

  // Environment variables and shared directories; the id of a record
  // passed in is ignored. Rows are removed for good.
  Expected<uint64_t> CreateEnv(uint64_t node_id, const std::string& name, const http_common::Env& env);
  Status EditEnv(uint64_t node_id, uint64_t env_id, const std::string& name, const http_common::Env& env);
  Status DeleteEnv(uint64_t node_id, uint64_t env_id, const std::string& name);
  Expected<std::vector<http_common::Env>> GetEnvList(uint64_t node_id, const std::string& name);
  Expected<uint64_t> CreateShareDirectory(uint64_t node_id, const std::string& name,
                                          const http_common::ShareDirectoryItem& dir);
  Status EditShareDirectory(uint64_t node_id, uint64_t dir_id, const std::string& name,
                            const http_common::ShareDirectoryItem& dir);
  Status DeleteShareDirectory(uint64_t node_id, uint64_t dir_id, const std::string& name);
  Expected<std::vector<http_common::ShareDirectoryItem>> GetShareDirectoryList(uint64_t node_id,
                                                                               const std::string& name);

  // Network access control: on the node first, then the record's switch.
  // The container's status is left as it is.
  Status EditAccessControl(uint64_t node_id, const std::string& name, bool enable);

  // ---- protected key files and process whitelist ------------------------------
  // The node first, then the row; a path leaving the container's root (or
  // any path of a container without one) is never sent. Deletions remove
  // the row whatever the node answered, and return the node's failure.
  Expected<uint64_t> CreateContainerKeyFile(uint64_t node_id, const std::string& name,
                                            const http_common::ContainerKeyFile& file);
  Status UpdateContainerKeyFile(uint64_t node_id, const std::string& name, uint64_t file_id,
                                const http_common::ContainerKeyFile& file);
  Status DeleteContainerKeyFile(uint64_t node_id, const std::string& name, uint64_t file_id);
  // The live rows of that node and name; none for a container that does not
  // exist.
  Expected<http_common::ContainerKeyFileList> ListContainerKeyFiles(uint64_t node_id, const std::string& name);
  Expected<uint64_t> CreateContainerProc(uint64_t node_id, const std::string& name,
                                         const http_common::ContainerProc& proc);
  Status UpdateContainerProc(uint64_t node_id, const std::string& name, uint64_t proc_id,
                             const http_common::ContainerProc& proc);
  Status DeleteContainerProc(uint64_t node_id, const std::string& name, uint64_t proc_id);
  Expected<http_common::ContainerProcList> ListContainerProcs(uint64_t node_id, const std::string& name);

  // ---- security-mode switches --------------------------------------------------
  // The row of a new or restored container: node and name as given, the
  // Docker id of its record, the switches of `mode` (installing passes all
  // off). A second row for one container breaks the unique key.
  Status CreateContainerSecurityMode(uint64_t node_id, const std::string& name,
                                     const http_common::ContainerSecurityMode& mode);
  Expected<http_common::ContainerSecurityMode> GetContainerSecurityMode(uint64_t node_id, const std::string& name);
  // While the container runs, each switch that changes is set on the node
  // first; in any other status only the row changes, for the next run.
  Status UpdateContainerSecurityMode(uint64_t node_id, const std::string& name, uint64_t mode_id,
                                     const http_common::ContainerSecurityMode& mode);

 private:
  storage::db::DB& db_;
  service_common::Clients& clients_;
};

}  // namespace server::service::container
