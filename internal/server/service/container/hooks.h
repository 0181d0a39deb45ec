// Where the container life cycle hands over to the networks and the volumes
// of a container. Each area plugs its steps in by deriving from its
// interface; every step is required (start-up builds both, and the router
// refuses to start without them).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/server/service/container/record.h"
#include "pkg/storage/db/executor.h"

namespace server::service::container {

// The network steps around a container's runs. Every step gets the node and
// the container row as it stands at that moment (after a start: holding the
// new Docker id and root path, not yet written).
class RunHooks {
 public:
  virtual ~RunHooks() = default;
  // Before the agent stops the container: rate limits, network whitelist
  // rules, interfaces and the network-process whitelist of the current
  // Docker id go. Failures are logged by the step; the stop goes on.
  virtual void BeforeStop(const Target&) const = 0;
  // After the agent started the container: its interfaces. A failure makes
  // the start roll back (the new container is stopped again).
  virtual Status CreateNetworks(const Target&) const = 0;
  // After the interfaces: rate limits, whitelist rules and the
  // network-process whitelist under the new Docker id. Failures are logged;
  // the container keeps running.
  virtual void AfterStart(const Target&) const = 0;
  // At uninstall, after the agent removed the container: the network
  // whitelist rules on the node and the interface rows. Failures are
  // logged; the uninstall goes on.
  virtual void OnUninstall(const Target&) const = 0;
  // At uninstall, in the transaction that has just deleted the container's
  // row: the rows that background work of the container's runs, or a stop
  // under way, may still write (the network-process whitelist). They write
  // only while they hold the container's row live and locked, so they
  // either wrote before and their rows go here, or find the row gone and
  // write nothing. A failure rolls the deletion back.
  virtual Status DeleteWithRow(storage::db::Executor& tx, const Target&) const = 0;
};

// The volume steps of a container.
class VolumeHooks {
 public:
  virtual ~VolumeHooks() = default;
  // Before a run or restart asks the node to start the container: pending
  // volume work is carried out on the node. A failure refuses the start.
  virtual Status Settle(const Target&) const = 0;
  // At uninstall: the container's volumes go from the node, then their rows
  // are marked deleted. The rows keep their names (only live rows hold a
  // name, so the next container of this name may use them again). A
  // failure ends the uninstall.
  virtual Status RemoveAll(const Target&) const = 0;
};

// What start-up hands the container service. Both members are required:
// Complete() tells whether they are set.
struct Hooks {
  std::shared_ptr<const RunHooks> net;
  std::shared_ptr<const VolumeHooks> volumes;

  bool Complete() const { return net && volumes; }
  const RunHooks& Net() const { return *net; }
  const VolumeHooks& Volumes() const { return *volumes; }
};

}  // namespace server::service::container
