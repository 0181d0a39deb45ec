// The node service: the registry of managed hosts and their status, their
// protected key files, IPC groups, alerts and thresholds, and the check of
// the containers each node may run. Handlers build one per request over the
// pool, the configuration and the connection cache that start-up owns; the
// periodic jobs keep one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/server/service/service-common/clients.h"
#include "pkg/config/config.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/node.h"
#include "pkg/http-common/queries.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/node.h"

namespace server::service::node {

using errcode::Expected;
using errcode::Status;

// A probe or status ping waits this long for its answer. Status checks run
// on the periodic jobs' pool, so a hung agent must not hold a worker for
// good.
inline constexpr std::chrono::seconds kProbeTimeout{10};
// The node's agent gives itself a minute to stop the containers it may not
// run and more to post their alerts (its own limit for the call is two
// minutes), so the verification call waits a little longer than that.
inline constexpr std::chrono::seconds kVerifyTimeout{150};
// Probes of one status cycle that run at once.
inline constexpr size_t kStatusSlots = 10;
// A container whose name begins with this is an IPC group's base container.
inline constexpr const char* kIpcPrefix = "qbn-ipc-";

class Service {
 public:
  Service(storage::db::DB& db, const config::ServerConfig& cfg, service_common::Clients& clients)
      : db_(db), cfg_(cfg), clients_(clients) {}

  // ---- registry and status ----
  // A node is stored only after its agent answered a probe; its set joins
  // the cache. IsExistsError for a live node's name or address,
  // NodePingError when the probe fails.
  Expected<uint64_t> Create(const std::string& name, const std::string& description, const std::string& ip);
  // A new address is probed first; its set replaces the old one's.
  Status UpdateNode(uint64_t id, const std::string& name, const std::string& ip, const std::string& description);
  // NodeHasContainerError while live containers are on it.
  Status DeleteNode(uint64_t id);
  // The page with each node's latest metrics, container count and unread
  // alert counts; the stored status, no probe.
  Expected<http_common::NodeList> List(const http_common::Queries& q);
  // Name, address, description, container limit and a live status check.
  Expected<http_common::NodeItem> GetNodeDetail(uint64_t id);
  Expected<uint64_t> GetNodeIDByName(const std::string& name);
  // Any value is written; an id without a row changes nothing.
  Status UpdateNodeMaxContainers(uint64_t id, int64_t max_container);
  Expected<int64_t> GetNodeMaxContainers(uint64_t id);

  // Whether the node's agent answers now: the cached set first, then a
  // fresh connection, whose success replaces the cached set.
  bool GetNodeStatus(const std::string& ip);
  // A ping over a connection of its own, which is then dropped. A ping the
  // agent shed under load counts as an answer: the node is up, only busy.
  bool PingNodeGrpcClient(const std::string& ip);
  // One status cycle: every live node is probed on a fresh connection, at
  // most kStatusSlots at once; a node that answers gets a fresh set in place
  // of its old one, a node that does not loses its set, and each node's
  // status column gets the result. The cache is never emptied first, so
  // calls to healthy nodes keep working while the probes run.
  void UpdateNodeStatus();

  // ---- key files: the agent first, then the database ----
  Expected<uint64_t> CreateNodeKeyFile(uint64_t node_id, const http_common::NodeKeyFile& file);
  Expected<http_common::NodeKeyFileList> ListNodeKeyFiles(uint64_t node_id);
  Status UpdateNodeKeyFile(uint64_t node_id, uint64_t file_id, const http_common::NodeKeyFile& file);
  Status DeleteNodeKeyFile(uint64_t node_id, uint64_t file_id);

  // ---- alerts ----
  // The live node registered under the request's source address (compared
  // as addresses), or ForbiddenError.
  Expected<storage::db::models::Node> NodeOfSender(const std::string& source);
  // A restart alert of one of the node's containers (by its Docker id).
  Status CreateAlertMessage(const storage::db::models::Node& node, const http_common::MessageQuery& m);
  // A container the node may not run; no container row is looked up.
  Status CreateSafeAlertMessage(const storage::db::models::Node& node, const http_common::MessageQuery& m);
  Expected<http_common::AlertMessageResponse> ListNodeAlertMessages(uint64_t node_id, const http_common::Queries& q);
  Expected<http_common::AlertsMessageResponse> ListAlertsMessage(uint64_t node_id, const http_common::Queries& q);
  // Per node id with any alert; an empty list when there is none.
  std::vector<http_common::AlertCount> GetAlertMessageCount();
  Expected<http_common::NodeAlertThreshold> GetNodeAlertThreshold(uint64_t id);
  Status UpdateNodeAlertThreshold(uint64_t id, const http_common::NodeAlertThreshold& t);
  Status MarkAlertRead(uint64_t alert_id);
  // In order; the first failure stops, leaving the earlier ones read.
  Status MarkAlertsRead(const std::vector<uint64_t>& ids);

  // ---- IPC groups ----
  Status CreateIpc(const http_common::CreateIpcRequest& req);
  Status DeleteIpc(uint64_t ipc_id);
  Expected<http_common::ListIpcResponse> ListIpc(uint64_t node_id);

  // ---- verification ----
  // Tells every answering node which containers it may run: its live
  // containers and its IPC groups' base containers. A node whose lists
  // cannot be read is skipped: an empty list would make its agent stop
  // every container.
  void VerifyContainers();
  // The names a node may run; fails when either list cannot be read.
  Expected<std::vector<std::string>> AllowedContainers(uint64_t node_id);

 private:
  storage::db::DB& db_;
  const config::ServerConfig& cfg_;
  service_common::Clients& clients_;
};

// Whether an IPC group name is one the server accepts: 1 to 56 characters
// of [a-z0-9_.-], beginning with a letter or digit, so that "qbn-ipc-" and
// the name make a container name the engine takes.
bool ValidIpcName(const std::string& name);

}  // namespace server::service::node
