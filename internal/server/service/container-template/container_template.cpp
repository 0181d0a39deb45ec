#include "internal/server/service/container-template/container_template.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/server/service/backup/backup.h"
#include "internal/server/service/backup/container_rows.h"
#include "internal/server/service/ha/ha.h"
#include "internal/server/service/volume/volume.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/storage/db/models/ipc.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/statement.h"

namespace server::service::container_template {

namespace db = storage::db;
namespace client = service_common::client;
using http_common::ApplyTemplateRequest;

namespace {

// A failed step: the whole application is undone.
Status Step(const Status& st, const char* action) {
  if (st.Ok()) return st;
  logger::Errorf("apply template to cri,%s failed: %s", action, st.Message());
  return st.Wrap(fmt::format("apply template to cri,{} failed", action));
}

template <class T>
Status Step(const Expected<T>& r, const char* action) {
  return Step(r.Err(), action);
}

// Rows of the container that a template replaces as a whole go for good,
// soft-deleted ones too: they keep unique keys the new rows need.
template <class R>
Status Purge(db::Executor& ex, uint64_t node_id, const char* name_column, const std::string& name) {
  return db::HardDelete(ex, db::Statement::Of<R>().Unscoped().Eq("node_id", node_id).Eq(name_column, name)).Err();
}

// Statuses in which no run of the container is under way or possible, so
// its volumes may be replaced.
bool Stopped(const std::string& status) {
  return status == http_common::CRIStatusStopped || status == http_common::CRIStatusInstalling ||
         status == http_common::CRIStatusInstallFailed;
}

Status ApplyDisk(db::Executor& ex, const models::Cri& cri, const models::Template& tpl) {
  if (!Stopped(cri.Status))
    return errcode::VolumeOperationError.WithDetails("volumes are replaced only on a stopped container");
  auto volumes = tpl.GetTemplateVolumes(ex);
  if (!volumes) return Step(volumes, "get template volumes");
  for (const auto& v : *volumes)
    if (!(v.Name == "-" && v.Endpoint == "/"))
      if (Status st = volume::CheckNewVolume(v.Name, v.Endpoint, v.Size); !st.Ok()) return st;
  const bool new_root = std::any_of(volumes->begin(), volumes->end(),
                                    [](const models::TemplateVolume& v) { return v.Name == "-" && v.Endpoint == "/"; });

  models::ContainerVolume probe;
  probe.NodeID = cri.NodeID;
  probe.ContainerName = cri.Name;
  auto old = probe.List(ex);
  if (!old) return Step(old, "delete container volumes");
  for (const auto& v : *old) {
    models::ContainerVolume row;
    row.ID = v.ID;
    row.NodeID = cri.NodeID;
    row.ContainerName = cri.Name;
    row.Name = v.Name;
    if (v.Name == "-" && v.Endpoint == "/") {
      // The root volume stands for the container's own file system: only
      // a template root replaces its row.
      if (new_root)
        if (Status st = row.Delete(ex); !st.Ok()) return Step(st, "delete container volumes");
      continue;
    }
    if (v.Status == http_common::VolumeStatusDeleting) continue;
    // A volume the node never made has nothing to remove there.
    if (v.Status == http_common::VolumeStatusPending) {
      if (Status st = row.Delete(ex); !st.Ok()) return Step(st, "delete container volumes");
      continue;
    }
    // The node removes the data at the next run, before it adds the new
    // volumes.
    row.Status = http_common::VolumeStatusDeleting;
    if (Status st = row.Update(ex); !st.Ok()) return Step(st, "delete container volumes");
  }
  for (const auto& v : *volumes) {
    models::ContainerVolume row;
    row.NodeID = cri.NodeID;
    row.ContainerName = cri.Name;
    row.ContainerID = cri.UUID.String();
    row.Name = v.Name;
    row.Desc = v.Desc;
    row.Size = v.Size;
    row.Endpoint = v.Endpoint;
    row.Status =
        (v.Name == "-" && v.Endpoint == "/") ? http_common::VolumeStatusInuse : http_common::VolumeStatusPending;
    if (Status st = row.Create(ex); !st.Ok()) return Step(st, "create volume");
  }
  return Status::OK();
}

}  // namespace

Status ApplyTemplateToCri(db::Executor& ex, models::Cri& cri, const models::Template& tpl,
                          const ApplyTemplateRequest& r, const std::vector<std::string>& bridges) {
  const uint64_t node_id = cri.NodeID;
  const std::string& name = cri.Name;
  models::ContainerSecurityMode mode;
  mode.NodeID = node_id;
  mode.Name = name;
  if (Status st = mode.GetByNodeIDAndName(ex); !st.Ok()) {
    if (!db::IsRecordNotFound(st)) return Step(st, "get container security mode");
    mode = models::ContainerSecurityMode();
    mode.NodeID = node_id;
    mode.Name = name;
    mode.ContainerID = cri.ContainerID;
  }

  if (r.Network) {
    auto nets = tpl.ListNetworks(ex, tpl.ID);
    if (!nets) return Step(nets, "get template networks");
    if (!nets->empty()) {
      for (const auto& n : *nets)
        if (std::find(bridges.begin(), bridges.end(), n.PlatformNetwork) == bridges.end())
          return Status::Fail(kNetworkMismatch);
      if (Status st = cri.DeleteNetworks(ex); !st.Ok()) return Step(st, "delete networks");
      std::vector<models::ContainerNetwork> rows;
      for (const auto& n : *nets) {
        models::ContainerNetwork row;
        row.NodeID = node_id;
        row.ContainerName = name;
        row.Name = n.Name;
        row.IP = n.IP;
        row.Netmask = n.Netmask;
        row.Gateway = n.Gateway;
        row.Mac = n.Mac;
        row.PlatformNetwork = n.PlatformNetwork;
        row.Status = "inactive";
        rows.push_back(std::move(row));
      }
      if (Status st = cri.CreateNetworks(ex, rows); !st.Ok()) return Step(st, "create networks");
    }
  }
  if (r.Environment) {
    if (Status st = cri.DeleteEnvsWithoutUUID(ex); !st.Ok()) return Step(st, "delete envs");
    auto envs = tpl.ListEnvs(ex, tpl.ID);
    if (!envs) return Step(envs, "create envs");
    auto rows = backup::EnvRows(cri, *envs);
    if (!rows.empty())
      if (Status st = cri.CreateEnvs(ex, rows); !st.Ok()) return Step(st, "create envs");
  }
  if (r.ProcessWhitelist) {
    if (Status st = Purge<models::ContainerProc>(ex, node_id, "name", name); !st.Ok())
      return Step(st, "delete processes");
    auto procs = tpl.ListProcesses(ex, tpl.ID);
    if (!procs) return Step(procs, "create processes");
    auto rows = backup::ProcRows(cri, *procs);
    if (!rows.empty())
      if (Status st = cri.CreateProcesses(ex, rows); !st.Ok()) return Step(st, "create processes");
    mode.ProcListSwitch = tpl.ProcessMode;
  }
  if (r.Quota) backup::SetQuota(cri, backup::QuotaOf(tpl));
  if (r.GraphicalLaunch) cri.GraphicalLaunch = tpl.GraphicalLaunch;
  if (r.AccessControl) {
    cri.AccessControl = tpl.AccessControl;
    if (Status st = cri.DeleteNetworkWhiteList(ex); !st.Ok()) return Step(st, "delete network whitelist");
    auto rules = tpl.ListNetworkWhiteList(ex, tpl.ID);
    if (!rules) return Step(rules, "create network whitelist");
    std::vector<models::ContainerNetworkWhitelist> rows;
    for (const auto& w : *rules) {
      models::ContainerNetworkWhitelist row;
      row.NodeID = node_id;
      row.ContainerName = name;
      row.CIDR = w.CIDR;
      row.Port = w.Port;
      row.Protocol = w.Protocol;
      rows.push_back(std::move(row));
    }
    if (!rows.empty())
      if (Status st = cri.CreateNetworkWhiteList(ex, rows); !st.Ok()) return Step(st, "create network whitelist");
  }
  if (r.IPC && !tpl.IPC.empty()) {
    models::Ipc probe;
    probe.NodeID = std::to_string(node_id);
    auto ipcs = probe.ListIpcByNodeID(ex);
    if (!ipcs || std::none_of(ipcs->begin(), ipcs->end(), [&](const models::Ipc& i) { return i.Name == tpl.IPC; }))
      return Status::Fail(kIpcMismatch);
    cri.IPC = tpl.IPC;
  }
  if (r.SharedDirectory) {
    if (Status st = cri.DeleteShareDirectories(ex); !st.Ok()) return Step(st, "delete shared directories");
    auto dirs = tpl.ListSharedDirectories(ex, tpl.ID);
    if (!dirs) return Step(dirs, "create shared directories");
    auto rows = backup::SharedDirectoryRows(cri, *dirs);
    if (!rows.empty())
      if (Status st = cri.CreateSharedDirectories(ex, rows); !st.Ok()) return Step(st, "create shared directories");
  }
  if (r.NetworkProcessWhitelist) {
    if (Status st = Purge<models::ContainerNetworkProcessWhitelistItem>(ex, node_id, "container_name", name); !st.Ok())
      return Step(st, "delete network process whitelist");
    auto items = tpl.ListNetworkProcessWhiteList(ex, tpl.ID);
    if (!items) return Step(items, "create network process whitelist");
    auto rows = backup::NetworkProcessRows(cri, *items);
    if (!rows.empty())
      if (Status st = cri.CreateNetworkProcessWhiteList(ex, rows); !st.Ok())
        return Step(st, "create network process whitelist");
    auto deleted = db::Statement::Of<models::ContainerNetworkProcessWhitelistConfig>()
                       .Unscoped()
                       .Eq("node_id", node_id)
                       .Eq("container_name", name)
                       .Where("`deleted_at` IS NOT NULL");
    if (auto gone = db::HardDelete(ex, deleted); !gone) return Step(gone, "get network process whitelist config");
    models::ContainerNetworkProcessWhitelistConfig sw;
    sw.NodeID = node_id;
    sw.ContainerName = name;
    sw.ContainerID = cri.ContainerID;
    sw.Enabled = tpl.NetworkProcessMode;
    if (auto n = db::Upsert(ex, sw, {"container_id", "enabled", "updated_at"}); !n)
      return Step(n, "get network process whitelist config");
  }
  if (r.HighAvailability) {
    cri.IsHighAvailability = tpl.IsHighAvailability;
    if (tpl.IsHighAvailability) {
      http_common::HaConfig cfg;
      cfg.HaStatus = true;
      cfg.HaAlertType = tpl.HaAlertType;
      cfg.HaRestartNumber = tpl.HaRestartNumber;
      cfg.HaRestartTimeInterval = tpl.HaRestartTimeInterval;
      if (Status st = ha::CheckHaConfig(cfg); !st.Ok()) return st;
      if (Status st = ha::SaveHaConfig(ex, node_id, name, cfg); !st.Ok()) return Step(st, "create ha");
    } else if (auto gone = ha::DeleteHaConfig(ex, node_id, name); !gone) {
      return Step(gone, "delete ha");
    }
  }
  if (r.KeyFile) {
    if (Status st = Purge<models::ContainerFile>(ex, node_id, "name", name); !st.Ok())
      return Step(st, "delete key files");
    auto files = tpl.ListKeyFiles(ex, tpl.ID);
    if (!files) return Step(files, "create key files");
    auto rows = backup::KeyFileRows(cri, *files);
    if (!rows.empty())
      if (Status st = cri.CreateKeyFiles(ex, rows); !st.Ok()) return Step(st, "create key files");
    mode.KeyFileSwitch = tpl.KeyFile;
  }
  if (r.Disk)
    if (Status st = ApplyDisk(ex, cri, tpl); !st.Ok()) return st;
  if (r.Level) cri.Level = tpl.Level;
  if (r.ProcessWhitelist || r.KeyFile)
    if (Status st = db::Save(ex, mode); !st.Ok()) return Step(st, "update container security mode");
  cri.Softstop = tpl.Softstop;
  cri.StorageOption = tpl.StorageOption;
  return cri.Update(ex);
}

Expected<std::vector<std::string>> Service::BridgesFor(const models::Node& node, const models::Template& tpl,
                                                       const ApplyTemplateRequest& req) {
  std::vector<std::string> names;
  if (!req.Network || tpl.GetNetworkCount(db_) == 0) return names;
  auto set = clients_.GetClientFactory(node.IP);
  auto info = set ? set->NetworkClient->GetNetworkInfo(client::Ctx::Background(), ::network::Empty())
                  : errcode::Expected<::network::NetworkInfoResponse>(errcode::GetGrpcClientError);
  if (!info) {
    logger::Warnf("获取节点 %d 网络信息失败: %s", node.ID, info.Message());
    return Status::Fail(kNetworkMismatch);
  }
  for (const auto& b : info->ovs_bridges()) names.push_back(b.name());
  return names;
}

Status Service::ApplyTemplate(uint64_t node_id, const std::string& container_name, const ApplyTemplateRequest& req) {
  models::Node node;
  node.ID = node_id;
  if (Status st = node.Get(db_); !st.Ok()) return st;
  models::Template tpl;
  tpl.ID = req.ID;
  if (Status st = tpl.Get(db_); !st.Ok()) return st;
  auto bridges = BridgesFor(node, tpl, req);
  if (!bridges) return bridges.Err();
  return db_.Transaction([&](db::Tx& tx) -> Status {
    models::Cri cri;
    cri.NodeID = node_id;
    cri.Name = container_name;
    if (Status st = cri.GetByNodeIDAndName(tx); !st.Ok()) return st;
    if (Status st = ha::LockContainer(tx, node_id, container_name); !st.Ok()) return st;
    return ApplyTemplateToCri(tx, cri, tpl, req, *bridges);
  });
}

Expected<uint64_t> Service::CreateContainerFromTemplate(uint64_t node_id,
                                                        const http_common::CreateContainerFromTemplateRequest& req) {
  if (std::find(system_names_.begin(), system_names_.end(), req.Name) != system_names_.end()) {
    logger::Errorf("bad request: 容器名称不能为%s", req.Name);
    return errcode::InstallContainerForbidden;
  }
  models::Node node;
  node.ID = node_id;
  if (Status st = node.Get(db_); !st.Ok()) return st;
  models::Image image;
  image.Name = req.ImageName;
  image.Version = req.ImageTag;
  if (Status st = image.GetImageByNameAndVersion(db_); !st.Ok()) return st;
  models::Template tpl;
  tpl.ID = req.Template.ID;
  if (Status st = tpl.Get(db_); !st.Ok()) return st;
  auto bridges = BridgesFor(node, tpl, req.Template);
  if (!bridges) return bridges.Err();

  models::Cri cri;
  Status made = db_.Transaction([&](db::Tx& tx) -> Status {
    cri = models::Cri();
    cri.NodeID = node_id;
    cri.Name = req.Name;
    cri.ImageName = req.ImageName;
    cri.ImageTag = req.ImageTag;
    cri.Description = req.Description;
    cri.RegistryImage = image.RegistryUrl;
    cri.Status = http_common::CRIStatusInstalling;
    auto count = cri.CountByNodeID(tx);
    if (!count) return count.Err();
    if (node.MaxContainer != 0 && *count >= node.MaxContainer) return Status::Fail("max containers exceeded");
    if (Status st = cri.Create(tx); !st.Ok()) return st;
    std::vector<models::CriEnvironment> envs(1);
    envs[0].ContainerID = cri.ID;
    envs[0].Key = "UUID";
    envs[0].Value = cri.UUID.String();
    if (Status st = cri.CreateEnvs(tx, envs); !st.Ok()) return st;
    models::ContainerSecurityMode mode;
    mode.NodeID = node_id;
    mode.Name = req.Name;
    if (Status st = mode.Create(tx); !st.Ok()) return st;
    if (Status st = volume::CreateRootVolume(tx, cri); !st.Ok()) return st;
    return ApplyTemplateToCri(tx, cri, tpl, req.Template, *bridges);
  });
  if (!made.Ok()) return made;

  auto set = clients_.GetClientFactory(node.IP);
  const uint64_t id = cri.ID;
  auto task = [db = &db_, set, id, ref = cri.RegistryImage]() {
    ::docker::InstallRequest install;
    install.set_image(ref);
    Status st = set ? set->DockerClient->Install(client::Ctx::Background(), install).Err()
                    : Status(errcode::GetGrpcClientError);
    if (!st.Ok()) logger::Errorf("GRPC: Install container error: %s \n", st.Message());
    auto to = st.Ok() ? http_common::CRIStatusStopped : http_common::CRIStatusInstallFailed;
    (void)backup::MoveStatus(*db, id, {http_common::CRIStatusInstalling}, to);
  };
  if (!background_ || !background_->Submit(std::move(task)))
    (void)backup::MoveStatus(db_, id, {http_common::CRIStatusInstalling}, http_common::CRIStatusInstallFailed);
  return id;
}

Status Service::ValidateGenerateTemplateRequest(const std::string& name) {
  models::Template tpl;
  tpl.Name = name;
  Status st = tpl.GetByName(db_);
  if (st.Ok()) return Status::Fail("template already exist");
  if (db::IsRecordNotFound(st)) return Status::OK();
  return st;
}

Expected<uint64_t> Service::GenerateTemplateFromContainer(uint64_t node_id, const std::string& container_name,
                                                          const std::string& name, const std::string& description) {
  models::Cri cri;
  cri.NodeID = node_id;
  cri.Name = container_name;
  if (Status st = cri.GetByNodeIDAndName(db_); !st.Ok()) return st;
  models::Template tpl;
  static_cast<models::RunSettings&>(tpl) = static_cast<const models::RunSettings&>(cri);
  tpl.Name = name;
  tpl.Description = description;
  tpl.IsHighAvailability = cri.IsHighAvailability;
  if (auto row = ha::GetHaConfig(db_, node_id, container_name); row && row->has_value()) {
    tpl.HaAlertType = (*row)->HaAlertType;
    tpl.HaRestartNumber = (*row)->HaRestartNumber;
    tpl.HaRestartTimeInterval = (*row)->HaRestartTimeInterval;
  }
  models::ContainerSecurityMode mode;
  mode.NodeID = node_id;
  mode.Name = container_name;
  if (mode.GetByNodeIDAndName(db_).Ok()) {
    tpl.Debug = mode.DebugModeSwitch;
    tpl.ProcessMode = mode.ProcListSwitch;
    tpl.KeyFile = mode.KeyFileSwitch;
  }
  models::ContainerNetworkProcessWhitelistConfig sw;
  sw.NodeID = node_id;
  sw.ContainerName = container_name;
  if (sw.GetByNodeAndContainerName(db_).Ok()) tpl.NetworkProcessMode = sw.Enabled;

  // The container's lists, each copied whole or not at all (one insert
  // per list); a list that cannot be read or written is left out.
  Status st = db_.Transaction([&](db::Tx& tx) -> Status {
    if (Status s = tpl.Create(tx); !s.Ok()) return s;
    const uint64_t t = tpl.ID;
    auto keep = [&](const Status& s, const char* list) {
      if (!s.Ok()) logger::Errorf("generate template, %s left out: %s", list, s.Message());
    };
    if (auto envs = cri.ListEnvs(tx, cri.ID); envs) {
      std::vector<models::TemplateEnvironment> rows;
      for (const auto& e : *envs)
        if (e.Key != "UUID") {
          models::TemplateEnvironment r;
          r.TemplateID = t;
          r.Key = e.Key;
          r.Value = e.Value;
          rows.push_back(std::move(r));
        }
      if (!rows.empty()) keep(tpl.CreateEnvs(tx, rows), "environment");
    }
    if (auto dirs = cri.ListShareDirectories(tx, cri.ID); dirs && !dirs->empty()) {
      std::vector<models::TemplateSharedDirectory> rows;
      for (const auto& d : *dirs) {
        models::TemplateSharedDirectory r;
        r.TemplateID = t;
        r.Source = d.Source;
        r.Target = d.Target;
        r.Readonly = d.Readonly;
        rows.push_back(std::move(r));
      }
      keep(tpl.CreateSharedDirectories(tx, rows), "shared directories");
    }
    models::ContainerNetwork nprobe;
    nprobe.NodeID = node_id;
    nprobe.ContainerName = container_name;
    if (auto nets = nprobe.ListByNodeIDAndContainerName(tx); nets && !nets->empty()) {
      std::vector<models::TemplateNetwork> rows;
      for (const auto& n : *nets) {
        models::TemplateNetwork r;
        r.TemplateID = t;
        r.Name = n.Name;
        r.IP = n.IP;
        r.Netmask = n.Netmask;
        r.Gateway = n.Gateway;
        r.Mac = n.Mac;
        r.PlatformNetwork = n.PlatformNetwork;
        rows.push_back(std::move(r));
      }
      keep(tpl.CreateNetworks(tx, rows), "networks");
    }
    models::ContainerFile fprobe;
    fprobe.NodeID = node_id;
    fprobe.Name = container_name;
    if (auto files = fprobe.ListByNodeIDAndName(tx); files && !files->empty()) {
      std::vector<models::TemplateFile> rows;
      for (const auto& f : *files) {
        models::TemplateFile r;
        r.TemplateID = t;
        r.AbsolutePath = f.AbsolutePath;
        r.DeleteProtection = f.DeleteProtection;
        r.ModifyProtection = f.ModifyProtection;
        rows.push_back(std::move(r));
      }
      keep(tpl.CreateKeyFiles(tx, rows), "key files");
    }
    models::ContainerProc pprobe;
    pprobe.NodeID = node_id;
    pprobe.Name = container_name;
    if (auto procs = pprobe.ListByNodeIDAndName(tx); procs && !procs->empty()) {
      std::vector<models::TemplateProc> rows;
      for (const auto& p : *procs) {
        models::TemplateProc r;
        r.TemplateID = t;
        r.AbsolutePath = p.AbsolutePath;
        rows.push_back(std::move(r));
      }
      keep(tpl.CreateProcesses(tx, rows), "processes");
    }
    if (auto rules = models::GetWhitelistsByContainer(tx, node_id, container_name); rules && !rules->empty()) {
      std::vector<models::TemplateNetworkWhitelist> rows;
      for (const auto& w : *rules) {
        models::TemplateNetworkWhitelist r;
        r.TemplateID = t;
        r.CIDR = w.CIDR;
        r.Port = w.Port;
        r.Protocol = w.Protocol;
        rows.push_back(std::move(r));
      }
      keep(tpl.CreateNetworkWhiteList(tx, rows), "network whitelist");
    }
    models::ContainerNetworkProcessWhitelistItem iprobe;
    iprobe.NodeID = node_id;
    iprobe.ContainerName = container_name;
    if (auto items = iprobe.ListWhitelistByNodeAndContainer(tx); items && !items->empty()) {
      std::vector<models::TemplateNetworkProcessWhitelist> rows;
      for (const auto& i : *items) {
        models::TemplateNetworkProcessWhitelist r;
        r.TemplateID = t;
        r.ProcessPath = i.ProcessPath;
        rows.push_back(std::move(r));
      }
      keep(tpl.CreateNetworkProcessWhiteList(tx, rows), "network process whitelist");
    }
    models::ContainerVolume vprobe;
    vprobe.NodeID = node_id;
    vprobe.ContainerName = container_name;
    if (auto vols = vprobe.List(tx); vols && !vols->empty()) {
      std::vector<models::TemplateVolume> rows;
      for (const auto& v : *vols) {
        // A volume on its way out is no part of the container any more.
        if (v.Status == http_common::VolumeStatusDeleting) continue;
        models::TemplateVolume r;
        r.TemplateID = t;
        r.Name = v.Name;
        r.Desc = v.Desc;
        r.Size = v.Size;
        r.Endpoint = v.Endpoint;
        rows.push_back(std::move(r));
      }
      if (!rows.empty()) keep(tpl.CreateVolumes(tx, rows), "volumes");
    }
    return Status::OK();
  });
  if (!st.Ok()) return st;
  return tpl.ID;
}

}  // namespace server::service::container_template
