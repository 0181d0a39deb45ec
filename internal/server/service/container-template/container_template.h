// Templates tied to containers: a template applied to a container, a
// container created from a template, a template generated from a container.
//
// Applying a template rewrites the selected parts of the container's rows
// in one transaction: it succeeds or changes nothing, and it leaves the
// container's status alone. The node sees the change at the container's
// next run; volumes a template brings are "pending" until then, and the
// volumes they replace are "deleting", so the settling pass removes them
// from the node. Replacing the volumes is refused while the container runs,
// and replacing the interfaces while one of them is up.
//
// A container made from a template and its template are written in one
// transaction before the image is pulled in the background; a template
// generated from a container copies every list of it, all or nothing. Each
// flow maps its records to the container's lists (container/lists.h) and
// makes one call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/server/service/service-common/clients.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/container_template.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/template.h"
#include "pkg/utils/task_pool.h"

namespace server::service::container_template {

namespace models = storage::db::models;
using errcode::Expected;
using errcode::Status;

inline constexpr const char* kNetworkMismatch = "平台网卡不匹配";
inline constexpr const char* kIpcMismatch = "IPC 不匹配";

// Writes the template's selected parts into the container's rows inside the
// caller's transaction; `cri` is saved at the end. `bridges` are the node's
// platform networks, read only when the template has networks and
// "network" is on.
Status ApplyTemplateToCri(storage::db::Executor& ex, models::Cri& cri, const models::Template& tpl,
                          const http_common::ApplyTemplateRequest& req, const std::vector<std::string>& bridges);

class Service {
 public:
  Service(storage::db::DB& db, const service_common::Clients& clients, utils::TaskPool* background,
          const std::vector<std::string>& system_names)
      : db_(db), clients_(clients), background_(background), system_names_(system_names) {}

  // None when no live template has the name; "template already exist"
  // when one has.
  Status ValidateGenerateTemplateRequest(const std::string& name);
  Expected<uint64_t> GenerateTemplateFromContainer(uint64_t node_id, const std::string& container_name,
                                                   const std::string& name, const std::string& description);
  Status ApplyTemplate(uint64_t node_id, const std::string& container_name,
                       const http_common::ApplyTemplateRequest& req);
  // Makes the container (and applies the template) in one transaction,
  // then pulls its image on the node in the background: "installing", then
  // "stopped" or "install_failed".
  Expected<uint64_t> CreateContainerFromTemplate(uint64_t node_id,
                                                 const http_common::CreateContainerFromTemplateRequest& req);

 private:
  // The node's platform networks when the application needs them.
  Expected<std::vector<std::string>> BridgesFor(const models::Node& node, const models::Template& tpl,
                                                const http_common::ApplyTemplateRequest& req);

  storage::db::DB& db_;
  const service_common::Clients& clients_;
  utils::TaskPool* background_;
  const std::vector<std::string>& system_names_;
};

}  // namespace server::service::container_template
