// The volume steps that the container life cycle calls: the settling pass
// before a run, and the removal of the container's volumes, from the node
// and then their rows, at uninstall.
#pragma once

#include "internal/server/service/container/hooks.h"
#include "internal/server/service/volume/volume.h"

namespace server::service::volume {

class ContainerVolumeHooks final : public container::VolumeHooks {
 public:
  ContainerVolumeHooks(storage::db::DB& db, service_common::Clients& clients) : db_(db), clients_(clients) {}

  Status Settle(const container::Target& t) const override {
    auto set = container::AgentOf(clients_, t.node);
    if (!set.Ok()) return set.Err();
    return ApplyContainerVolume(db_, **set, t.cri).Err();
  }
  Status RemoveAll(const container::Target& t) const override {
    auto set = container::AgentOf(clients_, t.node);
    if (!set.Ok()) return set.Err();
    return RemoveContainerVolumes(db_, t.cri, **set);
  }

 private:
  storage::db::DB& db_;
  service_common::Clients& clients_;
};

}  // namespace server::service::volume
