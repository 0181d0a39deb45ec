// Run, stop, restart and upgrade: what runs on a node, and the checks and
// steps around each start and stop.
#include "internal/server/service/container/cri.h"

#include "pkg/errcode/errcode.h"
#include "pkg/logger/logger.h"
#include "pkg/proto/rpcstatus/agent_error.h"
#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/image.h"

namespace server::service::container {

namespace client = service_common::client;

// Builds the request from the row, its environment, shared directories and volumes, and the four
// values of `ha`. The three lists are read through `ex` at the moment of the call, so StartOnNode
// has to run after whatever changes those rows. A list that cannot be read is logged and
// contributes no entries.
docker::RunContainerRequest NewRunContainerRequest(storage::db::Executor& ex, const models::Cri& c,
                                                   const models::Ha& ha) {
  docker::RunContainerRequest r;
  r.set_name(c.Name);
  r.set_image(c.RegistryImage);
  r.set_is_high_availability(c.IsHighAvailability);
  // An empty IPC leaves the field unset instead of sending the bare prefix; "db" is sent as
  // "qbn-ipc-db".
  if (!c.IPC.empty()) r.set_ipc("qbn-ipc-" + c.IPC);
  r.set_graphical_launch(c.GraphicalLaunch);
  r.set_cpu_priority(c.CPUPriority);
  r.set_disk_priority(c.DiskPriority);
  r.set_cpus(c.Cpus);
  r.set_memory_reservation(c.MemoryReservation);
  r.set_memory_limit(c.MemoryLimit);
  r.set_download_bandwidth(c.DownloadBandwidth);
  r.set_upload_bandwidth(c.UploadBandwidth);
  r.set_device_read_bps(c.DeviceReadBps);
  r.set_device_write_bps(c.DeviceWriteBps);
  r.set_device_read_iops(c.DeviceReadIOps);
  r.set_device_write_iops(c.DeviceWriteIOps);
  if (auto envs = c.ListEnvs(ex, c.ID))
    for (const auto& e : *envs) r.add_env(e.Key + "=" + e.Value);
  else
    logger::Errorf("Get envs error: %s \n", envs.Message());
  if (auto dirs = c.ListShareDirectories(ex, c.ID)) {
    for (const auto& d : *dirs) {
      auto* s = r.add_shared_directory();
      s->set_source(d.Source);
      s->set_target(d.Target);
      s->set_read_only(d.Readonly);
    }
  } else {
    logger::Errorf("Get share directories error: %s \n", dirs.Message());
  }
  r.set_storage_options(c.StorageOption);
  r.set_level(c.Level);
  r.set_is_ipc_base(false);
  // Volume rows are found by the container's UUID, the value ReplaceVolumes writes to their
  // ContainerID, and not by the row id used for the two lists above. A pending or deleting volume
  // is not mounted. Host path "/data/v1" with endpoint "/var/lib" becomes "/data/v1:/var/lib".
  if (auto vols = c.ListVolumes(ex, c.NodeID, c.UUID.String())) {
    for (const auto& v : *vols)
      if (v.Status == "available" || v.Status == "inuse") r.add_volume(v.HostPath + ":" + v.Endpoint);
  } else {
    logger::Errorf("Get volumes error: %s \n", vols.Message());
  }
  r.set_ha_restart_count(ha.HaRestartNumber);
  r.set_ha_restart_interval(ha.HaRestartTimeInterval);
  r.set_ha_alert_type(ha.HaAlertType);
  r.set_ha_status(ha.HaStatus);
  return r;
}

// Asks the node for the digests of `registry_image` first, then reads the approved digest from the
// catalogue, and passes on the first match. The alert is raised when the node's answer speaks
// against the image: a failed query, no digests, or no match. A shed call, a failed catalogue
// lookup and an empty approved digest refuse the start without an alert, as they say nothing about
// the node's copy.
Status Cri::CheckDigest(const models::Node& node, const models::Cri& cri, const std::string& image_name,
                        const std::string& image_tag, const std::string& registry_image,
                        const service_common::ClientFactory& agent) {
  // Storing the alert may fail without changing the verdict: the failure is logged and the caller
  // still gets InvalidImageError.
  auto alert = [&] {
    models::Alert a;
    a.AlertType = "container";
    a.NodeId = node.ID;
    a.NodeName = node.Name;
    a.ContainerId = cri.ID;
    a.AlertObject = cri.Name;
    a.Message = logger::detail::Sprintf("镜像被篡改, 镜像名: %s, 版本: %s", image_name, image_tag);
    if (Status st = a.Create(db_); !st.Ok())
      logger::Errorf("monitor create container custom message err: %s", st.Message());
  };
  docker::RepoDigestRequest req;
  req.set_image(registry_image);
  auto digests = agent.DockerClient->GetImageRepoDigest(client::Ctx::ForOperator(), req);
  if (!digests) {
    logger::Errorf("GRPC: Get image repo digest error: %s \n", digests.Message());
    // A node too busy to answer said nothing about the image.
    if (client::IsShed(digests.Err())) return digests.Err();
    alert();
    return errcode::InvalidImageError;
  }
  models::Image image;
  image.Name = image_name;
  image.Version = image_tag;
  if (Status st = image.GetImageByNameAndVersion(db_); !st.Ok()) {
    logger::Errorf("Get image by name and version error: %s \n", st.Message());
    return errcode::InvalidImageError;
  }
  // An empty digest is a substring of every digest: it would let any image
  // run under the catalogue's name.
  if (image.ArtifactDigest.empty()) {
    logger::Errorf("artifact digest of image %s:%s is empty", image_name, image_tag);
    return errcode::InvalidImageError;
  }
  // With no digests the loop below would end in the same alert and error; the separate branch
  // tells the two cases apart in the log.
  if (digests->digest().empty()) {
    logger::Errorf("digest empty!");
    alert();
    return errcode::InvalidImageError;
  }
  // A repo digest carries the repository in front of the hash, hence a substring search and not
  // equality: approved "sha256:ab12" is found in "reg/app@sha256:ab12". One matching entry is
  // enough.
  for (const auto& d : digests->digest())
    if (d.find(image.ArtifactDigest) != std::string::npos) return Status::OK();
  alert();
  return errcode::InvalidImageError;
}

// Checks the image the row names at present, which suits a run or restart. UpdateContainer calls
// CheckDigest itself because its new tag and reference are not in the row yet.
Expected<service_common::ClientFactoryPtr> Cri::CheckedAgent(const Target& t) {
  auto agent = AgentOf(clients_, t.node);
  if (!agent) return agent.Err();
  if (Status st = CheckDigest(t.node, t.cri, t.cri.ImageName, t.cri.ImageTag, t.cri.RegistryImage, **agent); !st.Ok())
    return st;
  return agent;
}

// Runs while `t` still holds the Docker id of the run being stopped, since both steps work on that
// id. Neither returns a status, so a stop cannot be refused here.
void Cri::StopSteps(const Target& t) {
  hooks_.Net().BeforeStop(t);
  StopPolicy(t);
}

Status Cri::StopOnNode(const Target& t, const service_common::ClientFactory& agent, bool gone_ok) {
  docker::StopContainerRequest req;
  req.set_container_id(t.cri.ContainerID);
  req.set_timeout(t.cri.Softstop);
  auto r = agent.DockerClient->StopContainer(client::Ctx::ForOperator(), req);
  if (r) return Status::OK();
  // With `gone_ok` false a missing container is an error like any other; UpdateContainer passes
  // true, because it only needs the old container out of the way.
  if (gone_ok && proto::rpcstatus::NoSuchContainer(r.Err())) return Status::OK();
  logger::Errorf("GRPC: Stop container error: %s \n", r.Message());
  return r.Err();
}

// Shared by run, restart and upgrade. `ha_log` is a format string and must hold exactly one %s,
// which takes the lookup's message. The database row is not written here: the caller passes the
// reply to AfterStart.
Expected<docker::RunContainerResponse> Cri::StartOnNode(const Target& t, const std::string& caller_ip,
                                                        const service_common::ClientFactory& agent,
                                                        const char* ha_log) {
  models::Ha ha;
  ha.NodeID = t.node.ID;
  ha.ContainerName = t.cri.Name;
  if (Status st = ha.Get(db_); !st.Ok()) {
    // Having no high-availability row is normal and starts the container with default values. Any
    // other read error refuses the start, so that a configured container is not started without
    // its settings.
    if (!st.Is(errcode::ErrorKind::kNotFound)) {
      logger::Errorf(ha_log, st.Message());
      return st;
    }
    ha = models::Ha();
  }
  auto req = NewRunContainerRequest(db_, t.cri, ha);
  req.set_ip(caller_ip);
  auto started = agent.DockerClient->RunContainer(client::Ctx::ForOperator(), req);
  if (!started) logger::Errorf("GRPC: Run container error: %s \n", started.Message());
  return started;
}

// Works on a copy holding the new Docker id, status and root path, and changes `t` only after the
// commit. Interfaces come first, then the hooks that build on them, then the policy, and the row
// last. A refusal by CreateNetworks or DeliverPolicy therefore leaves the stored Docker id as it
// was.
Status Cri::AfterStart(Target& t, const docker::RunContainerResponse& started, const StartKind& kind,
                       const service_common::ClientFactory& agent) {
  const bool update = kind.update;
  const models::Cri* new_version = kind.new_version;
  Target now = t;
  now.cri.ContainerID = started.container_id();
  now.cri.Status = started.status();
  now.cri.RootPath = started.root_path();
  // Stops the new container again; the row keeps its previous Docker id.
  auto roll_back = [&](const Status& why, bool networks_made) -> Status {
    // `networks_made` is false when CreateNetworks itself failed, and true or false after a policy
    // refusal, depending on whether this start makes networks.
    if (networks_made) hooks_.Net().BeforeStop(now);
    docker::StopContainerRequest stop;
    stop.set_container_id(now.cri.ContainerID);
    stop.set_timeout(now.cri.Softstop);
    // If the new container cannot be stopped, the row is not set to "stopped", as the container
    // may still be running. The returned failure then holds both reasons. OK from this lambda
    // means the container was stopped, not that the start succeeded.
    if (auto r = agent.DockerClient->StopContainer(client::Ctx::ForOperator(), stop); !r) {
      logger::Errorf("停止容器失败: %s (容器ID: %s)", r.Message(), now.cri.ContainerID);
      return Status::Fail(why.Message() + " (且停止容器失败: " + r.Message() + ")");
    }
    // A fresh row with just the id and status, so the new Docker id held in `now` is not passed to
    // the write.
    models::Cri row;
    row.ID = t.cri.ID;
    row.Status = http_common::CRIStatusStopped;
    if (Status w = row.UpdateStatus(db_); !w.Ok()) logger::Errorf("更新容器状态失败: %s", w.Message());
    return Status::OK();
  };

  if (kind.networks) {
    if (Status st = hooks_.Net().CreateNetworks(now); !st.Ok()) {
      logger::Errorf("创建容器网络失败，开始回滚: %s", st.Message());
      // When the rollback fails, its status is returned as it stands because it already contains
      // the first error's message.
      Status rolled = roll_back(st, false);
      if (!rolled.Ok()) return rolled;
      return errcode::ContainerNetworkCreateError.WithDetails(st.Message() + " (已停止容器)");
    }
    hooks_.Net().AfterStart(now);
  }
  // The policy is on the node before the container counts as running: a
  // container the module does not guard is stopped again.
  if (Status st = DeliverPolicy(now, update, agent); !st.Ok()) {
    Status rolled = roll_back(st, kind.networks);
    if (!rolled.Ok()) return rolled;
    return st.Wrap("security policy not delivered, container stopped");
  }
  // Version and root path are written in one transaction: if the second write fails, the new tag
  // does not stay behind with the old Docker id.
  Status st = db_.Transaction([&](storage::db::Tx& tx) -> Status {
    if (new_version) {
      models::Cri v = now.cri;
      v.ImageTag = new_version->ImageTag;
      v.RegistryImage = new_version->RegistryImage;
      if (Status s = v.UpdateVersion(tx); !s.Ok()) return s;
    }
    return now.cri.UpdateRootPath(tx);
  });
  if (st.Ok()) {
    if (new_version) {
      now.cri.ImageTag = new_version->ImageTag;
      now.cri.RegistryImage = new_version->RegistryImage;
    }
    t = now;
  }
  return st;
}

// The order matters: the image is checked before volume work touches the node, and Settle comes
// before StartOnNode because the run request mounts only volumes that are available or in use by
// then.
Status Cri::RunContainer(uint64_t node_id, const std::string& name, const std::string& caller_ip) {
  auto t = Find(db_, node_id, name);
  if (!t) return t.Err();
  auto agent = CheckedAgent(*t);
  if (!agent) return agent.Err();
  if (Status st = hooks_.Volumes().Settle(*t); !st.Ok()) {
    logger::Errorf("Apply container volume error: %s \n", st.Message());
    return st;
  }
  auto started = StartOnNode(*t, caller_ip, **agent, "ha entity not found, err: %s");
  if (!started) return started.Err();
  return AfterStart(*t, *started, {.update = false}, **agent);
}

Status Cri::StopContainer(uint64_t node_id, const std::string& name) {
  auto t = Find(db_, node_id, name);
  if (!t) return t.Err();
  StopSteps(*t);
  auto agent = AgentOf(clients_, t->node);
  if (!agent) return agent.Err();
  // The status is written only after the node confirmed the stop; if the call fails, the stored
  // status stays as it was.
  if (Status st = StopOnNode(*t, **agent, false); !st.Ok()) return st;
  t->cri.Status = http_common::CRIStatusStopped;
  return t->cri.UpdateStatus(db_);
}

Status Cri::RestartContainer(uint64_t node_id, const std::string& name, const std::string& caller_ip) {
  auto t = Find(db_, node_id, name);
  if (!t) return t.Err();
  // Nothing is taken down before the image is known good: a refused restart
  // leaves the old container running with its networks and policy.
  auto agent = CheckedAgent(*t);
  if (!agent) return agent.Err();
  StopSteps(*t);
  if (Status st = StopOnNode(*t, **agent, false); !st.Ok()) return st;
  // Volume work waits until the old container has stopped, and comes before the start so that the
  // new run request reads the settled rows.
  if (Status st = hooks_.Volumes().Settle(*t); !st.Ok()) {
    logger::Errorf("GRPC: Apply container volume error: %s \n", st.Message());
    return st;
  }
  auto started = StartOnNode(*t, caller_ip, **agent, "get container ha config not found, err: %s");
  if (!started) return started.Err();
  return AfterStart(*t, *started, {.update = true}, **agent);
}

// Pulls and checks the new image while the old container still runs, so an unknown image, a failed
// pull or a refused digest changes nothing about it. The pull has to precede CheckDigest, which
// asks the node about its own copy.
Status Cri::UpdateContainer(uint64_t node_id, const std::string& name, const std::string& caller_ip,
                            const std::string& image_name, const std::string& image_tag) {
  auto t = Find(db_, node_id, name);
  if (!t) return t.Err();
  models::Image image;
  image.Name = image_name;
  image.Version = image_tag;
  if (Status st = image.GetImageByNameAndVersion(db_); !st.Ok()) return st;
  auto agent = AgentOf(clients_, t->node);
  if (!agent) return agent.Err();
  docker::InstallRequest pull;
  pull.set_image(image.RegistryUrl);
  if (auto r = (*agent)->DockerClient->Install(client::Ctx::ForOperator(), pull); !r) {
    logger::Errorf("GRPC: Pull new image error: %s \n", r.Message());
    return r.Err();
  }
  // Uses the requested tag and the catalogue's reference; the row still describes the old image.
  if (Status st = CheckDigest(t->node, t->cri, image_name, image_tag, image.RegistryUrl, **agent); !st.Ok()) return st;
  StopSteps(*t);
  if (Status st = StopOnNode(*t, **agent, true); !st.Ok()) return st;
  // The new version runs from the row held here; the stored row takes it
  // only once the start succeeded.
  models::Cri version;
  version.ImageTag = image_tag;
  version.RegistryImage = image.RegistryUrl;
  Target next = *t;
  next.cri.ImageTag = image_tag;
  next.cri.RegistryImage = image.RegistryUrl;
  auto started = StartOnNode(next, caller_ip, **agent, "ha entity not found, err: %s");
  if (!started) return started.Err();
  // `*t` is passed, not `next`, so it keeps the old tag until the commit. Going from 1.0 to 1.1,
  // the run request is built with 1.1 while the row reads 1.0 until AfterStart writes `version`.
  return AfterStart(*t, *started, {.update = true, .new_version = &version}, **agent);
}

}  // namespace server::service::container
