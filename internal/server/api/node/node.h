// The handlers of the node routes of group "/nodes": the registry, key
// files, IPC groups, alerts and thresholds, container limits, and the two
// alert POSTs of agents, which carry no login token and are taken only
// from a registered node's own address.
#pragma once

#include <memory>

#include "internal/server/api/deps.h"
#include "internal/server/service/node/alert_rate.h"
#include "pkg/web/web.h"

namespace server::service::service_common {
class Clients;
}  // namespace server::service::service_common

namespace server::api::node {

class Node {
 public:
  explicit Node(const Deps& deps)
      : db_(*deps.db),
        cfg_(*deps.config),
        clients_(*deps.clients),
        background_(deps.background),
        alert_rate_(std::make_shared<service::node::AlertRate>()) {}

  void CreateNode(web::Context& c) const;                // POST /nodes
  void GetNodeList(web::Context& c) const;               // GET /nodes
  void GetNodeDetail(web::Context& c) const;             // GET /nodes/:id
  void UpdateNode(web::Context& c) const;                // PUT /nodes/:id
  void DeleteNode(web::Context& c) const;                // DELETE /nodes/:id
  void GetNodeIDByName(web::Context& c) const;           // GET /nodes/thrift/:name
  void CreateNodeKeyFile(web::Context& c) const;         // POST /nodes/:id/keyfiles
  void GetNodeKeyFileList(web::Context& c) const;        // GET /nodes/:id/keyfiles
  void UpdateNodeKeyFile(web::Context& c) const;         // PUT /nodes/:id/keyfiles/:file_id
  void DeleteNodeKeyFile(web::Context& c) const;         // DELETE /nodes/:id/keyfiles/:file_id
  void ListIpcs(web::Context& c) const;                  // GET /nodes/:id/ipcs
  void CreateIpc(web::Context& c) const;                 // POST /nodes/:id/ipcs (the body names the node)
  void DeleteIpc(web::Context& c) const;                 // DELETE /nodes/:id/ipcs/:ipc_id
  void CreateAlertsMessage(web::Context& c) const;       // POST /nodes/messages/listen, from agents
  void SafeAlertMessage(web::Context& c) const;          // POST /nodes/messages/safe, from agents
  void ListNodeAlertsMessage(web::Context& c) const;     // GET /nodes/:id/messages
  void ListAlertsMessage(web::Context& c) const;         // POST /nodes/:id/messages/cond
  void UpdateNodeAlertMessage(web::Context& c) const;    // PUT /nodes/:id/message/:alert_id
  void UpdateNodeAlertsMessage(web::Context& c) const;   // PUT /nodes/:id/message/readed
  void GetNodeAlertThreshold(web::Context& c) const;     // GET /nodes/:id/threshold
  void UpdateNodeAlertThreshold(web::Context& c) const;  // PUT /nodes/:id/threshold
  void GetAlertMessageCount(web::Context& c) const;      // GET /nodes/messages/count
  void UpdateNodeMaxContainers(web::Context& c) const;   // PUT /nodes/:id/maxcontainers
  void GetNodeMaxContainers(web::Context& c) const;      // GET /nodes/:id/maxcontainers

  // The node's networks and its network policy (network.cpp).
  void GetNodeNetworks(web::Context& c) const;              // GET /nodes/:id/networks
  void GetAllPlatformNetworks(web::Context& c) const;       // GET /nodes/platform_networks
  void CreateNodeNetworkWhiteList(web::Context& c) const;   // POST /nodes/:id/networks/whitelist
  void ListNodeNetworkWhiteList(web::Context& c) const;     // GET /nodes/:id/networks/whitelist
  void UpdateNodeNetworkWhiteList(web::Context& c) const;   // PUT /nodes/:id/networks/whitelist/:whitelistid
  void DeleteNodeNetworkWhiteList(web::Context& c) const;   // DELETE /nodes/:id/networks/whitelist/:whitelistid
  void EnableNodeNetworkWhitelist(web::Context& c) const;   // PUT /nodes/:id/process_whitelist
  void GetWhitelistEnable(web::Context& c) const;           // GET /nodes/:id/process_whitelist_enable
  void GetNodeProcessWhitelistList(web::Context& c) const;  // GET /nodes/:id/process_whitelist
  void CreateNodeProcessWhitelist(web::Context& c) const;   // POST /nodes/:id/process_whitelist
  void UpdateNodeProcessWhitelist(web::Context& c) const;   // PUT /nodes/:id/process_whitelist/:process_whitelist_id
  void DeleteNodeProcessWhitelist(web::Context& c) const;   // DELETE /nodes/:id/process_whitelist/:process_whitelist_id

  // The URL queries the handlers read.
  static const QuerySpec& GetNodeListQuery();
  static const QuerySpec& ListNodeAlertsMessageQuery();
  static const QuerySpec& GetNodeProcessWhitelistListQuery();

 private:
  storage::db::DB& db_;
  const config::ServerConfig& cfg_;
  service::service_common::Clients& clients_;
  utils::TaskPool* background_;
  std::shared_ptr<service::node::AlertRate> alert_rate_;  // the agents' alert POSTs, per node
};

}  // namespace server::api::node
