// The network routes of containers in group "/containers": interface
// configurations, network whitelist rules and the network-process
// whitelist of one container on one node.
#pragma once

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::api::container_network {

class ContainerNetwork {
 public:
  explicit ContainerNetwork(const Deps& deps) : db_(*deps.db), clients_(*deps.clients), background_(deps.background) {}

  void CreateContainerNetwork(web::Context& c) const;                   // POST /:name/nodes/:node_id/network
  void ListContainerNetworks(web::Context& c) const;                    // GET /:name/nodes/:node_id/network
  void UpdateContainerNetwork(web::Context& c) const;                   // PUT .../network/:network_id
  void DeleteContainerNetwork(web::Context& c) const;                   // DELETE .../network/:network_id
  void CreateContainerNetworkWhiteList(web::Context& c) const;          // POST .../networks/whitelist
  void ListContainerNetworkWhiteList(web::Context& c) const;            // GET .../networks/whitelist
  void UpdateContainerNetworkWhiteList(web::Context& c) const;          // PUT .../networks/whitelist/:whitelistid
  void DeleteContainerNetworkWhiteList(web::Context& c) const;          // DELETE .../networks/whitelist/:whitelistid
  void EnableNetworkProcessWhitelist(web::Context& c) const;            // PUT .../networks/network_process_whitelist
  void GetNetworkProcessWhitelistEnable(web::Context& c) const;         // GET .../network_process_whitelist/enable
  void GetContainerNetworkProcessWhitelistList(web::Context& c) const;  // GET .../networks/network_process_whitelist
  void CreateContainerNetworkProcessWhitelist(web::Context& c) const;   // POST .../networks/network_process_whitelist
  void UpdateContainerNetworkProcessWhitelist(web::Context& c) const;   // PUT .../network_process_whitelist/:id
  void DeleteContainerNetworkProcessWhitelist(web::Context& c) const;   // DELETE .../networks/network_process_whitelist

  // The URL queries the handlers read.
  static const QuerySpec& GetContainerNetworkProcessWhitelistListQuery();

 private:
  storage::db::DB& db_;
  service::service_common::Clients& clients_;
  utils::TaskPool* background_;
};

}  // namespace server::api::container_network
