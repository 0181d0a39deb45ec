/*
 * Backs up containers through their node's Docker client and restores them from such backups. For
 * a backup, the settings in the database are collected into a ContainerBackupConf, which travels
 * as JSON with the request for the data. A restore reads that JSON back from the node, creates a
 * row in the "restoring" status, and RestoreTask then applies the settings, installs the image,
 * restores the data and may start the container. The status column holds competing work apart:
 * MoveStatus changes it only from an expected value, and a long operation ends by moving it on.
 * FailInterrupted clears up the statuses that an earlier run left behind.
 */
#include "internal/server/service/backup/backup.h"

#include "internal/server/service/service-common/long_calls.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/server/service/container/lists.h"
#include "internal/server/service/ha/ha.h"
#include "internal/server/service/template/template.h"
#include "internal/server/service/volume/volume.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/statement.h"
#include "pkg/utils/json_parse.h"

namespace server::service::backup {

namespace db = storage::db;
namespace client = service_common::client;
using http_common::ContainerBackupConf;

namespace {

// The cast matters: isalnum is undefined for a negative value, which a plain char above 0x7f can
// be.
bool AllowedNameChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-';
}

// Whatever makes the read fail, the caller gets NodeNotFound; LoadCri does the same with
// ContainerNotFound.
Expected<models::Node> LoadNode(db::Executor& ex, uint64_t node_id) {
  models::Node node;
  node.ID = node_id;
  if (Status st = node.Get(ex); !st.Ok()) return errcode::NodeNotFound;
  return node;
}

Expected<models::Cri> LoadCri(db::Executor& ex, uint64_t node_id, const std::string& name) {
  models::Cri cri;
  cri.NodeID = node_id;
  cri.Name = name;
  if (Status st = cri.GetByNodeIDAndName(ex); !st.Ok()) return errcode::ContainerNotFound;
  return cri;
}

// The Docker request of a backup or restore of `cri`: the data the
// advanced options select.
::docker::BackupOrRestoreContainerRequest NodeRequest(const models::Cri& cri,
                                                      const http_common::BackupOrRestoreContainerRequest& req,
                                                      const std::vector<http_common::VolumeInfo>& volumes,
                                                      const std::vector<http_common::ShareDirectoryItem>& dirs) {
  ::docker::BackupOrRestoreContainerRequest out;
  // The image, the registry name and the stored configuration are not filled in here; the callers
  // add what their direction needs.
  out.set_container_name(cri.Name);
  out.set_backup_path(req.BackupPath);
  out.set_backup_name(req.BackupName);
  out.set_container_uuid(cri.UUID.String());
  // A list is sent only when its advanced option is on, whatever the caller passed in.
  if (req.AdvancedOptions.Volume)
    for (const auto& v : volumes) {
      auto* bv = out.add_volume();
      bv->set_name(v.Name);
      bv->set_source(v.HostPath);
    }
  if (req.AdvancedOptions.SharedDirectory)
    for (const auto& d : dirs) {
      auto* sd = out.add_shared_directory();
      sd->set_source(d.Source);
      sd->set_target(d.Target);
      sd->set_read_only(d.Readonly);
    }
  return out;
}

}  // namespace

bool ValidBackupPath(const std::string& path) { return volume::NormalisedAbsolute(path); }

// "." and ".." consist of allowed characters, so they need their own test. Since '/' is not
// allowed, a valid name is a single path component: "web-1.2" passes, "a/b" does not.
bool ValidBackupName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), AllowedNameChar);
}

Status CheckBackupLocation(const std::string& path, const std::string& name) {
  if (!ValidBackupPath(path))
    return errcode::InvalidParams.WithDetails("backup_path must be an absolute, normalised path");
  if (!ValidBackupName(name))
    return errcode::InvalidParams.WithDetails("backup_name must be one name of letters, digits, '.', '_' and '-'");
  return Status::OK();
}

// The values are positional and must follow the field order of ContainerQuota; two swapped fields
// of the same type would still compile.
http_common::ContainerQuota QuotaOf(const models::RunSettings& s) {
  return {s.CPUPriority,       s.DiskPriority,    s.Cpus,          s.MemoryReservation, s.MemoryLimit,
          s.DownloadBandwidth, s.UploadBandwidth, s.DeviceReadBps, s.DeviceWriteBps,    s.DeviceReadIOps,
          s.DeviceWriteIOps};
}

// The reverse of QuotaOf: a new quota field has to be added to both, or it is lost between backup
// and restore.
void SetQuota(models::RunSettings& s, const http_common::ContainerQuota& q) {
  s.CPUPriority = q.CPUPriority;
  s.DiskPriority = q.DiskPriority;
  s.Cpus = q.Cpus;
  s.MemoryReservation = q.MemoryReservation;
  s.MemoryLimit = q.MemoryLimit;
  s.DownloadBandwidth = q.DownloadBandwidth;
  s.UploadBandwidth = q.UploadBandwidth;
  s.DeviceReadBps = q.DeviceReadBps;
  s.DeviceWriteBps = q.DeviceWriteBps;
  s.DeviceReadIOps = q.DeviceReadIOps;
  s.DeviceWriteIOps = q.DeviceWriteIOps;
}

// The last colon separates the tag, so a registry port stays in the name: "host:5000/app:1.2"
// gives "host:5000/app" and "1.2". Without a colon the version is empty.
std::pair<std::string, std::string> SplitImage(const std::string& image) {
  size_t colon = image.rfind(':');
  if (colon == std::string::npos) return {image, ""};
  return {image.substr(0, colon), image.substr(colon + 1)};
}

// Test and change are one UPDATE, so of two callers that expect the same status only one gets
// true. False means that the row is gone or has a status outside `from`; it is not an error.
Expected<bool> MoveStatus(db::Executor& ex, uint64_t id, const std::vector<std::string>& from, const std::string& to) {
  std::vector<db::Value> in;
  for (const auto& s : from) in.emplace_back(s);
  auto n = db::UpdateColumns(ex, db::Statement::Of<models::Cri>().ById(id).In("status", in), {{"status", to}});
  if (!n) return n.Err();
  return *n > 0;
}

// Goes by the status alone, over the rows of all nodes, and cannot tell abandoned work from work
// in progress. It therefore has to run before any backup, restore or install is started.
Status FailInterrupted(db::Executor& ex) {
  for (auto [from, to] : {std::pair{http_common::CRIStatusBackuping, http_common::CRIStatusBackupFailed},
                          std::pair{http_common::CRIStatusRestoring, http_common::CRIStatusRestoreFailed},
                          std::pair{http_common::CRIStatusInstalling, http_common::CRIStatusInstallFailed}}) {
    auto n = db::UpdateColumns(ex, db::Statement::Of<models::Cri>().Eq("status", from), {{"status", to}});
    if (!n) return n.Err();
    if (*n > 0) logger::Infof("%d containers left %s by the last run are now %s", *n, from, to);
  }
  return Status::OK();
}

// Turns a null client set into an error, so callers can use the pointer once the result holds.
Expected<service_common::ClientFactoryPtr> Service::ClientsOf(const models::Node& node) const {
  auto set = clients_.GetClientFactory(node.IP);
  if (!set) return errcode::GetGrpcClientError;
  return set;
}

// Docker lists names with a leading slash, so "web" is compared as "/web". False stands for three
// cases: no client for the node, a failed list call, and no container of that name.
bool Service::GrpcCheckExist(const models::Node& node, const std::string& container_name) const {
  auto set = clients_.GetClientFactory(node.IP);
  if (!set) return false;
  auto list = set->DockerClient->ListContainer(client::Ctx::ForOperator(), ::docker::EmptyRequest());
  if (!list) return false;
  return std::any_of(list->containers().begin(), list->containers().end(),
                     [&](const ::docker::Container& c) { return c.name() == "/" + container_name; });
}

Expected<std::vector<http_common::BackupContainer>> Service::ListBackups(uint64_t node_id,
                                                                         const std::string& backup_path) {
  models::Node node;
  node.ID = node_id;
  // Unlike LoadNode, this passes on the status of the read itself.
  if (Status st = node.Get(db_); !st.Ok()) return st;
  return ListOn(node, backup_path);
}

Expected<std::vector<http_common::BackupContainer>> Service::ListOn(const models::Node& node,
                                                                    const std::string& backup_path) const {
  auto set = ClientsOf(node);
  if (!set) return set.Err();
  ::docker::ListBackupRequest req;
  req.set_backup_path(backup_path);
  auto reply = (*set)->DockerClient->ListBackup(client::Ctx::ForOperator(), req);
  if (!reply) return reply.Err();
  std::vector<http_common::BackupContainer> out;
  // An entry takes its path from the request, not from the reply, and its version from the tag of
  // the image name.
  for (const auto& b : reply->backup_containers()) {
    http_common::BackupContainer item;
    std::tie(item.ImageName, item.Version) = SplitImage(b.image_name());
    item.BackupName = b.backup_name();
    item.ContainerName = b.container_name();
    item.BackupTime = b.backup_time();
    item.BackupPath = backup_path;
    out.push_back(std::move(item));
  }
  return out;
}

// Answers two opposite questions. With `backup` set, the container must be on record and offline.
// Without it, a restore is planned: the name must be free both in the database and on the node,
// and the node must have room for one more.
Status Service::CheckContainer(uint64_t node_id, const std::string& container_name, bool backup) {
  auto node = LoadNode(db_, node_id);
  if (!node) return node.Err();
  models::Cri cri;
  cri.NodeID = node_id;
  cri.Name = container_name;
  Status found = cri.GetByNodeIDAndName(db_);
  if (backup) {
    if (!found.Ok()) return errcode::ContainerNotFound;
    // A failed backup may be repeated without asking the node. A stopped container passes only if
    // the node does not list it.
    if (cri.Status == http_common::CRIStatusBackupFailed) return Status::OK();
    if (cri.Status == http_common::CRIStatusStopped && !GrpcCheckExist(*node, container_name)) return Status::OK();
    return errcode::InvalidParams.WithDetails(kNotOffline);
  }
  // Only a definite "record not found" lets the restore go on; a row that was found ends it here.
  if (!db::IsRecordNotFound(found))
    return errcode::IsExistsError.WithDetails(fmt::format("cri container {} record already exist", container_name));
  if (GrpcCheckExist(*node, container_name))
    return errcode::IsExistsError.WithDetails(fmt::format("container {}  already exist", container_name));
  auto count = cri.CountByNodeID(db_);
  if (!count) return count.Err();
  // A maximum of 0 means no limit. With a maximum of 10, a node with 9 rows takes one more and a
  // node with 10 refuses.
  if (node->MaxContainer != 0 && *count >= node->MaxContainer) return errcode::MaxContainerExceedError;
  return Status::OK();
}

Expected<bool> Service::ValidateBackupName(uint64_t node_id, const std::string& backup_path,
                                           const std::string& backup_name) {
  auto node = LoadNode(db_, node_id);
  if (!node) return node.Err();
  auto list = ListOn(*node, backup_path);
  if (!list) return list.Err();
  // True means that the name is free. The comparison is exact, and a path without backups makes
  // any name free.
  return std::none_of(list->begin(), list->end(),
                      [&](const http_common::BackupContainer& b) { return b.BackupName == backup_name; });
}

// Gathers the settings that the options select. The image names, shared directories, volumes and
// security mode are collected whatever the options say; BackupContainer and the restore decide
// later what to use of them. Most failed reads end the backup, while the whitelist switch and the
// high-availability row are only logged.
Expected<ContainerBackupConf> Service::CollectBackupContainerConf(uint64_t node_id, const std::string& name,
                                                                  const http_common::ContainerBackupOptions& o) {
  auto node = LoadNode(db_, node_id);
  if (!node) return node.Err();
  auto cri = LoadCri(db_, node_id, name);
  if (!cri) return cri.Err();
  ContainerBackupConf conf;
  conf.Name = name;
  conf.NodeID = node_id;

  // The models with only a node and a name filled in serve as search keys for the list calls.
  if (o.Network) {
    models::ContainerNetwork probe;
    probe.NodeID = node_id;
    probe.ContainerName = name;
    auto nets = probe.ListByNodeIDAndContainerName(db_);
    if (!nets) return nets.Err();
    for (const auto& n : *nets)
      conf.Networks.push_back({n.ID, n.Name, n.IP, n.Netmask, n.Gateway, n.Mac, n.PlatformNetwork});
  }
  if (o.Environment) {
    auto envs = cri->ListEnvs(db_, cri->ID);
    if (!envs) return envs.Err();
    conf.Environments = std::move(*envs);
  }
  if (o.ProcessWhitelist) {
    models::ContainerProc probe;
    probe.NodeID = node_id;
    probe.Name = name;
    auto procs = probe.ListByNodeIDAndName(db_);
    if (!procs) return procs.Err();
    conf.ProcessWhitelist = std::move(*procs);
  }
  if (o.Quota) conf.Quota = QuotaOf(*cri);
  // Read without regard to the options: BackupContainer needs this list to select the data, and
  // drops it from the stored configuration if it was not chosen there. The volumes below are
  // treated the same way.
  auto dirs = cri->ListShareDirectories(db_, cri->ID);
  if (!dirs) return dirs.Err();
  conf.ShareDirectories = std::move(*dirs);
  if (o.NetworkProcessWhitelist) {
    // Every item: a list cut short would lose the rest on restore.
    models::ContainerNetworkProcessWhitelistItem probe;
    probe.NodeID = node_id;
    probe.ContainerName = name;
    auto items = probe.ListWhitelistByNodeAndContainer(db_);
    if (!items) return items.Err();
    for (const auto& i : *items) conf.NetworkProcessWhitelist.push_back({std::to_string(i.ID), i.ProcessPath});
    models::ContainerNetworkProcessWhitelistConfig sw;
    sw.NodeID = node_id;
    sw.ContainerName = name;
    // If the switch cannot be read, its field keeps the default and the backup goes on.
    if (Status st = sw.GetByNodeAndContainerName(db_); st.Ok())
      conf.NetworkProcessWhitelistStatus = sw.Enabled;
    else
      logger::Warnf("backup container GetWhitelistStatus:%s", st.Message());
  }
  if (o.KeyFile) {
    models::ContainerFile probe;
    probe.NodeID = node_id;
    probe.Name = name;
    auto files = probe.ListByNodeIDAndName(db_);
    if (!files) return files.Err();
    conf.KeyFiles = std::move(*files);
  }
  models::ContainerVolume vprobe;
  vprobe.NodeID = node_id;
  vprobe.ContainerName = name;
  auto disks = vprobe.List(db_);
  if (!disks) return disks.Err();
  conf.Disk = std::move(*disks);
  models::ContainerSecurityMode mode;
  mode.NodeID = node_id;
  mode.Name = name;
  // A container may have no security-mode row, and the defaults then stand. Any other failure ends
  // the backup, so that a read error is not stored as "all switches off".
  if (Status st = mode.GetByNodeIDAndName(db_); st.Ok()) {
    conf.SecMode = {mode.ID,           mode.NodeID,          mode.ContainerID,
                    mode.Name,         mode.DebugModeSwitch, mode.ProcListSwitch,
                    mode.KeyFileSwitch};
  } else if (!db::IsRecordNotFound(st)) {
    return st;
  }
  conf.ImageName = cri->ImageName;
  conf.ImageTag = cri->ImageTag;
  conf.RegistryImage = cri->RegistryImage;
  if (o.GraphicalLaunch) conf.GraphicalLaunch = cri->GraphicalLaunch;
  if (o.NetworkControl) {
    auto rules = models::GetWhitelistsByContainer(db_, node_id, name);
    if (!rules) return rules.Err();
    // A rule keeps its protocols as one string in the row and as a list in the backup.
    for (const auto& r : *rules)
      conf.ContainerNetworkWhiteList.push_back(
          {std::to_string(r.ID), r.CIDR, r.Port, template_::SplitProtocols(r.Protocol)});
  }
  if (o.IPC) conf.IPC = cri->IPC;
  if (o.HighAvailability) {
    // A restore goes by HaConfig.HaStatus, not by this flag. If the row below is missing, HaConfig
    // keeps its defaults.
    conf.HighAvailability = cri->IsHighAvailability;
    auto row = ha::GetHaConfig(db_, node_id, name);
    if (row && row->has_value()) {
      conf.HaConfig.HaStatus = (*row)->HaStatus;
      conf.HaConfig.HaAlertType = (*row)->HaAlertType;
      conf.HaConfig.HaRestartNumber = (*row)->HaRestartNumber;
      conf.HaConfig.HaRestartTimeInterval = (*row)->HaRestartTimeInterval;
    } else {
      logger::Errorf("backup container: get ha config %s", row ? "record not found" : row.Message());
    }
  }
  if (o.Level) {
    conf.Level = cri->Level;
    conf.AccessControl = cri->AccessControl;
  }
  return conf;
}

// Returns as soon as the call is queued. The outcome shows only in the status, which the task
// moves from "backuping" to "stopped" or "backup failed".
Status Service::BackupContainer(uint64_t node_id, const std::string& container_name, const ContainerBackupConf& conf,
                                const http_common::BackupOrRestoreContainerRequest& req) {
  auto node = LoadNode(db_, node_id);
  if (!node) return node.Err();
  auto cri = LoadCri(db_, node_id, container_name);
  if (!cri) return cri.Err();

  ::docker::BackupOrRestoreContainerRequest call = NodeRequest(*cri, req, conf.Disk, conf.ShareDirectories);
  call.set_registry_name(conf.RegistryImage);
  if (req.AdvancedOptions.Image) {
    call.mutable_image()->set_name(conf.ImageName);
    call.mutable_image()->set_tag(conf.ImageTag);
  }
  // The request above already has the lists it needs for the data, so clearing them in this copy
  // affects only the stored configuration. A backup can thus hold the data of a volume without its
  // settings.
  ContainerBackupConf stored = conf;
  if (!req.ContainerOptions.Disk) stored.Disk.clear();
  if (!req.ContainerOptions.SharedDirectory) stored.ShareDirectories.clear();
  try {
    // nlohmann's dump() throws on a string that is not valid UTF-8, hence the try block.
    call.set_container_config(http_common::ToJSON(stored).dump());
  } catch (const std::exception& e) {
    // Before the status moves: the container stays as it was.
    logger::Errorf("backup container json marshal failed %s", e.what());
    return Status::Failf("backup container json marshal failed {}", e.what());
  }

  // Only one request moves the container on: a second backup, or a run,
  // that read the same status before finds it changed.
  auto moved = MoveStatus(db_, cri->ID, {http_common::CRIStatusStopped, http_common::CRIStatusBackupFailed},
                          http_common::CRIStatusBackuping);
  if (!moved) return moved.Err();
  // Nothing has been sent to the node yet, so the request can simply be refused.
  if (!*moved) return errcode::InvalidParams.WithDetails(kNotOffline);

  // The task outlives this call, so it owns copies of the id, the client set and the request. It
  // does hold the database by reference, which must therefore outlive the background work.
  const uint64_t id = cri->ID;
  auto set = clients_.GetClientFactory(node->IP);
  storage::db::DB& db = db_;
  auto task = [&db, id, set, call = std::move(call)]() {
    // The client set may be null. That is found out only here, and the container then ends as
    // "backup failed".
    Status done = set ? set->DockerClient->BackupContainer(client::Ctx::ForOperator(), call).Err()
                      : Status(errcode::GetGrpcClientError);
    if (!done.Ok()) logger::Errorf("backup container grpc failed %s", done.Message());
    auto to = done.Ok() ? http_common::CRIStatusStopped : http_common::CRIStatusBackupFailed;
    // Moves on from "backuping" only: a status that something else has set in the meantime is
    // kept.
    if (auto moved = MoveStatus(db, id, {http_common::CRIStatusBackuping}, to); !moved)
      logger::Errorf("backup container set status %s failed: %s", to, moved.Message());
  };
  Status queued = service_common::SubmitLongCall(background_, std::move(task));
  // The row goes back to the status read at the start, so a container that was "backup failed"
  // does not turn into "stopped".
  if (queued.Ok()) return queued;
  // Nothing was asked of the node: the container is as it was.
  (void)MoveStatus(db_, id, {http_common::CRIStatusBackuping}, cri->Status);
  return queued;
}

// ---- restore ------------------------------------------------------------------

Expected<ContainerBackupConf> Service::GetConfFromBackup(uint64_t node_id, const std::string& backup_path,
                                                         const std::string& backup_name) {
  auto node = LoadNode(db_, node_id);
  if (!node) return node.Err();
  auto set = ClientsOf(*node);
  if (!set) return set.Err();
  ::docker::GetBackupConfRequest req;
  req.set_backup_path(backup_path);
  req.set_backup_name(backup_name);
  auto reply = (*set)->DockerClient->GetBackupConf(client::Ctx::ForOperator(), req);
  if (!reply) return reply.Err();
  // This is the JSON that BackupContainer stored. Here it is only parsed and converted; whether
  // its values are acceptable is tested by CheckBackupConf, once RestoreCRIConf applies them.
  auto j = utils::ParseJSONOrDiscarded(reply->container_config());
  if (j.is_discarded()) return Status::Fail("invalid character in the backup's configuration");
  ContainerBackupConf conf;
  if (Status st = http_common::FromJSON(j, conf); !st.Ok()) return st;
  return conf;
}

// Creates the row, its root volume and the UUID variable in one transaction, so a failure leaves
// none of them. The name comes from the argument, which may differ from conf.Name. The row starts
// as "restoring", the status from which RestoreTask moves it on.
Expected<models::Cri> Service::RestoreCRIEntity(uint64_t node_id, const std::string& container_name,
                                                const ContainerBackupConf& conf) {
  models::Cri cri;
  Status st = db_.Transaction([&](db::Tx& tx) -> Status {
    // Starting from a fresh row keeps anything of an earlier run out, should the function be run
    // again.
    cri = models::Cri();
    cri.NodeID = node_id;
    cri.Name = container_name;
    cri.ImageName = conf.ImageName;
    cri.ImageTag = conf.ImageTag;
    cri.RegistryImage = conf.RegistryImage;
    cri.Status = http_common::CRIStatusRestoring;
    // Must come first: the environment entry below refers to the new row's ID.
    if (Status s = cri.Create(tx); !s.Ok()) return s;
    if (Status s = volume::CreateRootVolume(tx, cri); !s.Ok()) return s;
    std::vector<models::CriEnvironment> envs(1);
    envs[0].ContainerID = cri.ID;
    envs[0].Key = "UUID";
    envs[0].Value = cri.UUID.String();
    return cri.CreateEnvs(tx, envs);
  });
  if (!st.Ok()) return st;
  return cri;
}

// Turns the chosen parts of a backup into the lists that ReplaceLists writes. A list that was not
// chosen stays unset, except the network whitelist, which is then set to an empty one.
container::ContainerLists ListsOfBackup(const ContainerBackupConf& conf, const http_common::ContainerBackupOptions& o) {
  using namespace container;
  ContainerLists l;
  if (o.Network) l.Networks = ItemsOf<Interface>(conf.Networks);
  if (o.Environment) l.Envs = ItemsOf<EnvVar>(conf.Environments);
  if (o.ProcessWhitelist) l.Processes = ItemsOf<Process>(conf.ProcessWhitelist);
  if (o.SharedDirectory) l.SharedDirectories = ItemsOf<SharedDirectory>(conf.ShareDirectories);
  if (o.NetworkProcessWhitelist) {
    l.NetworkProcesses = ItemsOf<NetworkProcess>(conf.NetworkProcessWhitelist);
    l.NetworkProcessMode = conf.NetworkProcessWhitelistStatus;
  }
  // The container's rules go in any case; the backup's come back only when
  // asked for.
  l.NetworkWhitelist = o.NetworkControl ? ItemsOf<Rule>(conf.ContainerNetworkWhiteList) : std::vector<Rule>{};
  if (o.KeyFile) l.KeyFiles = ItemsOf<KeyFile>(conf.KeyFiles);
  // The restored container's security mode: a switch whose list stays
  // behind is off.
  l.DebugMode = conf.SecMode.DebugModeSwitch;
  l.ProcessMode = o.ProcessWhitelist && conf.SecMode.ProcListSwitch;
  l.KeyFileMode = o.KeyFile && conf.SecMode.KeyFileSwitch;
  return l;
}

// Tests only the parts that the options select, since the others are not applied; the name is
// tested in any case. The lists are built by the same function as for writing, so what is tested
// here is what gets saved.
Status CheckBackupConf(const ContainerBackupConf& conf, const http_common::ContainerBackupOptions& o) {
  if (Status st = container::CheckContainerName(conf.Name); !st.Ok()) return st;
  // A stored level of 0 counts as 4, just as RestoreCRIConf writes it; the two places must stay in
  // step.
  if (o.Level)
    if (Status st = container::CheckLevel(conf.Level == 0 ? 4 : conf.Level); !st.Ok()) return st;
  if (o.Quota)
    if (Status st = container::CheckQuota(conf.Quota); !st.Ok()) return st;
  if (o.IPC)
    if (Status st = container::CheckIpcName(conf.IPC); !st.Ok()) return st;
  if (o.HighAvailability)
    if (Status st = ha::CheckHaConfig(conf.HaConfig); !st.Ok()) return st;
  // Entries named "-" are passed over here and in the loop of RestoreCRIConf that creates the
  // volumes.
  if (o.Disk)
    for (const auto& d : conf.Disk)
      if (d.Name != "-")
        if (Status st = container::CheckVolume(d.Name, d.Endpoint, d.Size); !st.Ok()) return st;
  return container::CheckLists(ListsOfBackup(conf, o));
}

// Applies the settings in two stages: the row and its lists in one transaction, then the volumes
// one by one. It expects the row that RestoreCRIEntity created.
Status Service::RestoreCRIConf(const models::Cri& restored, const ContainerBackupConf& conf,
                               const http_common::BackupOrRestoreContainerRequest& req) {
  const auto& o = req.ContainerOptions;
  const uint64_t node_id = restored.NodeID;
  const std::string& name = restored.Name;
  models::Cri cri;
  Status st = db_.Transaction([&](db::Tx& tx) -> Status {
    // The row is read again inside the transaction, so the update starts from its present values
    // and not from the caller's copy.
    auto loaded = LoadCri(tx, node_id, name);
    if (!loaded) return loaded.Err();
    cri = *loaded;
    // The lookup goes by node and name. If the row was deleted and another created under that
    // name, the ID differs and the newcomer is left alone.
    if (cri.ID != restored.ID) return Status::Fail("the restored container's row was replaced");
    // Comes before the first write, so an unacceptable backup changes nothing.
    if (Status s = CheckBackupConf(conf, o); !s.Ok()) return s;
    if (o.GraphicalLaunch) cri.GraphicalLaunch = conf.GraphicalLaunch;
    if (o.HighAvailability) {
      // A row exists only while high availability is on, and then holds
      // settings the node can run.
      cri.IsHighAvailability = conf.HaConfig.HaStatus;
      if (conf.HaConfig.HaStatus)
        if (Status s = ha::SaveHaConfig(tx, node_id, name, conf.HaConfig); !s.Ok())
          return s.Wrap("restore container to cri,create ha failed");
    }
    if (o.Level) {
      cri.Level = conf.Level == 0 ? 4 : conf.Level;
      cri.AccessControl = conf.AccessControl;
    }
    if (o.Quota) SetQuota(cri, conf.Quota);
    if (o.IPC) cri.IPC = conf.IPC;
    // Shares the transaction with the lists: if ReplaceLists fails, this update is undone too.
    if (Status s = cri.Update(tx); !s.Ok()) return s;
    return container::ReplaceLists(tx, cri, ListsOfBackup(conf, o));
  });
  if (!st.Ok()) {
    logger::Errorf("restore container conf failed: %s", st.Message());
    return st;
  }
  // Volumes last: the node makes them while the container is "restoring".
  if (o.Disk) {
    volume::Service volumes(db_, clients_);
    // No transaction spans this loop. If the third volume fails, the first two remain and
    // RestoreTask marks the restore as failed.
    for (const auto& d : conf.Disk) {
      if (d.Name == "-") continue;
      http_common::CreateContainerVolumeRequest v{d.Name, d.Desc, d.Size, d.Endpoint};
      if (Status s = volumes.CreateContainerVolume(node_id, name, v); !s.Ok())
        return Status::Failf("restore cri container CreateContainerVolume error: {}", s.Message());
    }
  }
  return Status::OK();
}

// Waits for the node's answer, so RestoreTask reaches the data only after the install call has
// succeeded.
Status Service::InstallImage(const models::Cri& cri, const std::string& registry_image) {
  auto node = LoadNode(db_, cri.NodeID);
  if (!node) return node.Err();
  auto set = ClientsOf(*node);
  if (!set) return set.Err();
  ::docker::InstallRequest req;
  req.set_image(registry_image);
  return (*set)->DockerClient->Install(client::Ctx::ForOperator(), req).Err();
}

// Shared directories and volumes are read from the database, not from the backup: RestoreCRIConf
// has written them by now, and the volumes' host paths have to be those of this container.
Status Service::RestoreContainerData(const models::Cri& cri, const ContainerBackupConf& conf,
                                     const http_common::BackupOrRestoreContainerRequest& req) {
  auto node = LoadNode(db_, cri.NodeID);
  if (!node) return node.Err();
  std::vector<http_common::ShareDirectoryItem> dirs;
  if (req.AdvancedOptions.SharedDirectory) {
    auto read = cri.ListShareDirectories(db_, cri.ID);
    // A failed read is only logged here and the request goes out without shared directories,
    // whereas a failed read of the volumes ends the restore.
    if (read)
      dirs = std::move(*read);
    else
      logger::Warnf("restore container shared directory :%s", read.Message());
  }
  std::vector<http_common::VolumeInfo> volumes;
  if (req.AdvancedOptions.Volume) {
    models::ContainerVolume probe;
    probe.NodeID = cri.NodeID;
    probe.ContainerName = cri.Name;
    auto read = probe.List(db_);
    if (!read) return read.Err();
    volumes = std::move(*read);
  }
  ::docker::BackupOrRestoreContainerRequest call = NodeRequest(cri, req, volumes, dirs);
  if (req.AdvancedOptions.Image) {
    call.mutable_image()->set_name(cri.RegistryImage);
    call.mutable_image()->set_tag(cri.ImageTag);
  }
  auto set = ClientsOf(*node);
  if (!set) return set.Err();
  return (*set)->DockerClient->RestoreContainer(client::Ctx::ForOperator(), call).Err();
}

// Runs the restore after RestoreCRIEntity has made the row. The order matters: the settings create
// the volumes that the data is restored into, and the container is run last, when image and data
// are in place. The arguments are copies, so the task does not depend on the life of its caller's
// objects. It returns nothing; the outcome is left in the status and the log.
void RestoreTask(Service svc, models::Cri cri, ContainerBackupConf conf,
                 http_common::BackupOrRestoreContainerRequest req, std::string client_ip, RunFn run) {
  // Stops at the first step that fails. The status changes only if it is still "restoring", and
  // what earlier steps made is left in place.
  auto fail = [&](const Status& st) {
    logger::Errorf("internal server error: %s", st.Message());
    (void)MoveStatus(svc.db(), cri.ID, {http_common::CRIStatusRestoring}, http_common::CRIStatusRestoreFailed);
  };
  if (Status st = svc.RestoreCRIConf(cri, conf, req); !st.Ok()) return fail(st);
  if (Status st = svc.InstallImage(cri, conf.RegistryImage); !st.Ok()) return fail(st);
  if (Status st = svc.RestoreContainerData(cri, conf, req); !st.Ok()) return fail(st);
  // An empty `run` is allowed and ends the restore without a start.
  if (!run) {
    // Nothing here runs containers: the restored one waits, stopped, for
    // the operator.
    (void)MoveStatus(svc.db(), cri.ID, {http_common::CRIStatusRestoring}, http_common::CRIStatusStopped);
    return;
  }
  (void)MoveStatus(svc.db(), cri.ID, {http_common::CRIStatusRestoring}, http_common::CRIStatusStopped);
  if (Status st = run(cri.NodeID, cri.Name, client_ip); !st.Ok()) {
    // This one error is passed over: the container keeps the status it has and is not marked as a
    // failed restore. Other errors mark it so, but only from "stopped" or "restoring", so a
    // further status set during the run is kept.
    if (st.Coded() && *st.Coded() == errcode::ContainerNetworkCreateError) return;
    logger::Errorf("internal server error: %s", st.Message());
    (void)MoveStatus(svc.db(), cri.ID, {http_common::CRIStatusStopped, http_common::CRIStatusRestoring},
                     http_common::CRIStatusRestoreFailed);
  }
}

}  // namespace server::service::backup
