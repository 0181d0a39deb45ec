// The handlers that tie templates to containers:
// "/:name/nodes/:node_id/apply_templates" and "/nodes/:node_id/templates" of
// group "/containers", "/nodes/:node_id/containers/:container_name" of group
// "/templates".
#pragma once

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::api::container_template {

class ContainerTemplate {
 public:
  explicit ContainerTemplate(const Deps& deps)
      : db_(*deps.db), cfg_(*deps.config), clients_(*deps.clients), background_(LongCalls(deps)) {}

  void ApplyTemplate(web::Context& c) const;                // POST /containers/:name/nodes/:node_id/apply_templates
  void CreateContainerFromTemplate(web::Context& c) const;  // POST /containers/nodes/:node_id/templates
  void GenerateTemplateFromContainer(
      web::Context& c) const;  // POST /templates/nodes/:node_id/containers/:container_name

 private:
  storage::db::DB& db_;
  const config::ServerConfig& cfg_;
  const service::service_common::Clients& clients_;
  utils::TaskPool* background_;
};

}  // namespace server::api::container_template
