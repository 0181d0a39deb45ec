// The network steps around a container's runs, for the container life
// cycle to call: interfaces and rate limits on the node's bridges, the
// container's network whitelist rules, and its network-process whitelist,
// which the node binds to the Docker id of each run.
//
// Start (after the new Docker container runs and its id is in the record):
//   Status st = steps.AfterStart(node, cri);  // fails only when the
//   interfaces could not be made; the caller then stops the container
// Stop (before the Docker container stops):
//   steps.BeforeStop(node, cri);               // never fails the stop
// Uninstall (after the node removed the container):
//   steps.AfterUninstall(node_id, name, node_ip);
//   // then, in the transaction that deletes the container's row:
//   steps.CleanWhitelistOnContainerUninstall(tx, name, node_id);
//
// The single steps are public as well, in the order the sequences use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/server/service/network/network.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/errcode/status.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/utils/task_pool.h"

namespace server::service::network {

class RunSteps {
 public:
  struct Options {
    // The node's security module sees a new container only a while after it
    // starts; its network-process rules wait that long.
    std::chrono::milliseconds sync_delay{10000};
    // What every later statement and agent call of one such sync may take.
    std::chrono::milliseconds sync_budget{30000};
    // All agent calls of one rate-limit clean-up together.
    std::chrono::milliseconds clear_qos_limit{15000};
  };

  // `background` runs the delayed work; without one it runs before the call
  // returns (tests).
  RunSteps(storage::db::DB& db, service_common::Clients& clients, utils::TaskPool* background)
      : RunSteps(db, clients, background, Options()) {}
  RunSteps(storage::db::DB& db, service_common::Clients& clients, utils::TaskPool* background, Options opts)
      : db_(db), clients_(clients), background_(background), opts_(opts) {}

  // ---- sequences ----
  // Interfaces (a failure is returned at once, with nothing of them left on
  // the node), then rate limits, whitelist rules and the network-process
  // whitelist, whose failures are only logged.
  Status AfterStart(const models::Node& node, const models::Cri& c) const;
  // The part of AfterStart after the interfaces, for a caller that makes
  // them itself with CreateContainerNetworksSync.
  void AfterNetworks(const models::Node& node, const models::Cri& c) const;
  // Rate limits, whitelist rules, interfaces, network-process whitelist;
  // failures are logged.
  void BeforeStop(const models::Node& node, const models::Cri& c) const;
  // The rules' flows and the interface rows, both before it returns: a
  // container installed again under the name right after keeps every row
  // of its own.
  void AfterUninstall(uint64_t node_id, const std::string& name, const std::string& node_ip) const;

  // ---- interfaces and rate limits ----
  // On failure the container's status becomes "container_network_create_failed",
  // what the node created is removed again and the rows read "down".
  Status CreateContainerNetworksSync(const models::Node& node, const models::Cri& c) const;
  // The last failure, or OK.
  Status SetQosSync(const models::Node& node, const models::Cri& c) const;
  void ClearQos(const models::Node& node, const models::Cri& c) const;
  Status DeleteContainerNetworksSync(const models::Node& node, const models::Cri& c) const;

  // ---- whitelists ----
  Status SyncContainerNetworkWhitelist(const std::string& name, uint64_t node_id, const std::string& node_ip) const;
  // For the run of `c` (its row's id, name and Docker id): "无效的容器ID"
  // for an empty Docker id; the rest runs in the background, and writes
  // only while that very row is live: it takes the row's lock first, and a
  // container uninstalled meanwhile, or installed again under the name, is
  // left alone.
  Status SyncWhitelistOnContainerStart(const models::Cri& c, uint64_t node_id, const std::string& node_ip) const;
  Status RemoveContainerNetworkWhitelistRules(const std::string& name, uint64_t node_id,
                                              const std::string& node_ip) const;
  // For the run of `c` (its row's id, name and Docker id): takes the
  // container's rules off the node and unbinds its rows from the Docker id.
  // Like the start's sync, it writes only while that very row is live, under
  // its lock, which it never holds across an agent call: the rows of a
  // container uninstalled meanwhile stay gone, and those of one installed
  // again under the name are left alone.
  Status RemoveWhitelistOnContainerStop(const models::Cri& c, uint64_t node_id, const std::string& node_ip) const;
  // The switch and item rows of the name, soft-deleted ones too, on `tx`:
  // the uninstall's transaction that deletes the container's row, so that
  // a sync of an earlier start either wrote before (and its rows go here)
  // or finds no live row.
  Status CleanWhitelistOnContainerUninstall(storage::db::Executor& tx, const std::string& name, uint64_t node_id) const;
  // The interface rows of the name, soft-deleted ones too.
  void DeleteNetworkConfig(uint64_t node_id, const std::string& name) const;

 private:
  Status CreateContainerNetworks(const models::Node& node, const models::Cri& c,
                                 std::vector<models::ContainerNetwork>& rows) const;
  Status DeleteContainerNetworks(const models::Node& node, const models::Cri& c) const;
  // The sync's work after its delay.
  void SyncProcessWhitelist(uint64_t cri_id, const std::string& name, uint64_t node_id, const std::string& docker_id,
                            const std::string& node_ip) const;
  Status RulesOnNode(const std::string& name, uint64_t node_id, const std::string& node_ip, bool add) const;
  void Later(std::function<void()> fn) const;

  storage::db::DB& db_;
  service_common::Clients& clients_;
  utils::TaskPool* background_;
  Options opts_;
};

}  // namespace server::service::network
