// What every part of the container service shares: the lookup of "the
// container of node N named X" with its node, the node's agent set, and the
// host path of a file inside a running container. The life-cycle files
// (cri*.cpp, lifecycle.cpp, policy.cpp, cli.cpp) and the per-container
// settings (settings*.cpp) build on these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/server/service/service-common/clients.h"
#include "pkg/errcode/status.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/node.h"

namespace server::service::container {

using errcode::Expected;
using errcode::Status;
namespace models = storage::db::models;

// A container row with the node it lives on.
struct Target {
  models::Node node;
  models::Cri cri;
};

// The live node with this id; the database's failure (not found included)
// unchanged.
Expected<models::Node> LoadNode(storage::db::Executor& ex, uint64_t node_id);
// The live container row of the node with this name; the database's failure
// unchanged.
Expected<models::Cri> LoadContainer(storage::db::Executor& ex, uint64_t node_id, const std::string& name);
// The node, then its container named `name`.
Expected<Target> Find(storage::db::Executor& ex, uint64_t node_id, const std::string& name);

// The node's agent set from the cache; GetGrpcClientError when it has none.
Expected<service_common::ClientFactoryPtr> AgentOf(const service_common::Clients& clients, const models::Node& node);

// The host path of `path` inside a container whose merged root file system
// is `root`: the two joined by one "/" and cleaned. Nothing when the root is
// empty or not absolute, or when the cleaned path does not stay below the
// root (".." climbing out of it), so no such path ever reaches a node.
std::optional<std::string> HostPathIn(const std::string& root, const std::string& path);

}  // namespace server::service::container
