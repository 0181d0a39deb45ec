// Where the container life cycle hands over to the networks and the volumes
// of a container. Each area plugs its steps in by deriving from its
// interface; until it does, the defaults here do nothing, so a container
// runs without interfaces, whitelists or volume work.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/server/service/container/record.h"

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
  virtual void BeforeStop(const Target&) const {}
  // After the agent started the container: its interfaces. A failure makes
  // the start roll back (the new container is stopped again).
  virtual Status CreateNetworks(const Target&) const { return Status::OK(); }
  // After the interfaces: rate limits, whitelist rules and the
  // network-process whitelist under the new Docker id. Failures are logged;
  // the container keeps running.
  virtual void AfterStart(const Target&) const {}
  // At uninstall, after the agent removed the container: the network
  // whitelist rules on the node, the interface rows and the network-process
  // whitelist. Failures are logged; the uninstall goes on.
  virtual void OnUninstall(const Target&) const {}
};

// The volume steps of a container.
class VolumeHooks {
 public:
  virtual ~VolumeHooks() = default;
  // Before a run or restart asks the node to start the container: pending
  // volume work is carried out on the node. A failure refuses the start.
  virtual Status Settle(const Target&) const { return Status::OK(); }
  // At uninstall: the container's volumes go from the node, then their rows
  // are marked deleted. The rows keep their names (only live rows hold a
  // name, so the next container of this name may use them again). A
  // failure ends the uninstall.
  virtual Status RemoveAll(const Target&) const { return Status::OK(); }
};

// What start-up hands the container service; a member left empty does
// nothing.
struct Hooks {
  std::shared_ptr<const RunHooks> net;
  std::shared_ptr<const VolumeHooks> volumes;

  const RunHooks& Net() const;
  const VolumeHooks& Volumes() const;
};

}  // namespace server::service::container
