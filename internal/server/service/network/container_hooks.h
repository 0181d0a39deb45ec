// The network steps that the container life cycle calls around a
// container's runs: interfaces and rate limits, whitelist rules and the
// network-process whitelist (RunSteps), behind the life cycle's hook.
#pragma once

#include "internal/server/service/container/hooks.h"
#include "internal/server/service/network/run.h"

namespace server::service::network {

class ContainerRunHooks final : public container::RunHooks {
 public:
  ContainerRunHooks(storage::db::DB& db, service_common::Clients& clients, utils::TaskPool* background,
                    RunSteps::Options opts = {})
      : steps_(db, clients, background, opts) {}

  void BeforeStop(const container::Target& t) const override { steps_.BeforeStop(t.node, t.cri); }
  Status CreateNetworks(const container::Target& t) const override {
    return steps_.CreateContainerNetworksSync(t.node, t.cri);
  }
  void AfterStart(const container::Target& t) const override { steps_.AfterNetworks(t.node, t.cri); }
  void OnUninstall(const container::Target& t) const override {
    steps_.AfterUninstall(t.node.ID, t.cri.Name, t.node.IP);
  }
  Status DeleteWithRow(storage::db::Executor& tx, const container::Target& t) const override {
    return steps_.CleanWhitelistOnContainerUninstall(tx, t.cri.Name, t.node.ID);
  }

 private:
  RunSteps steps_;
};

}  // namespace server::service::network
