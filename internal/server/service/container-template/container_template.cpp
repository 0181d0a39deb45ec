/*
 * Applies a template to a container, creates a container from a template, and makes a template out
 * of an existing container. Applying and creating share one path: the node's bridges are fetched
 * first, then a transaction checks the template, reads its selected lists and writes them with the
 * settings through ApplyTemplateToCri. Calls to the node stay outside the transactions, before
 * them for the bridges and after the commit for the image install. The install runs in the
 * background and reports only through the container's status. Generating a template goes the other
 * way, from the container's lists to template rows, in a single transaction.
 */
#include "internal/server/service/container-template/container_template.h"

#include "internal/server/service/service-common/long_calls.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/server/service/backup/backup.h"
#include "internal/server/service/container/lists.h"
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

// The selected parts of the template as the container's lists: the mapping
// half of an application. A template without networks leaves the
// container's as they are.
Expected<container::ContainerLists> ListsOf(db::Executor& ex, const models::Template& tpl,
                                            const ApplyTemplateRequest& r) {
  using namespace container;
  // Each part starts unset and is filled only when its option is on, so unset means "not selected"
  // and differs from a list that is set but empty. A selected environment with no entries is
  // therefore passed on as an empty list.
  ContainerLists l;
  // Passes a good result through and puts the list's name on a failure. The explicit return type
  // is needed because the two returns differ: one gives a Status, the other the Expected itself.
  auto read = [](const char* what, auto got) -> decltype(got) {
    if (!got) return got.Err().Wrap(fmt::format("read the template's {}", what));
    return got;
  };
  if (r.Network) {
    auto nets = read("networks", tpl.ListNetworks(ex, tpl.ID));
    if (!nets) return nets.Err();
    if (!nets->empty()) l.Networks = ItemsOf<Interface>(*nets);
  }
  if (r.Environment) {
    auto envs = read("environment", tpl.ListEnvs(ex, tpl.ID));
    if (!envs) return envs.Err();
    l.Envs = ItemsOf<EnvVar>(*envs);
  }
  if (r.ProcessWhitelist) {
    auto procs = read("processes", tpl.ListProcesses(ex, tpl.ID));
    if (!procs) return procs.Err();
    l.Processes = ItemsOf<Process>(*procs);
    // The mode travels with its list, so selecting the process whitelist also takes over whether
    // it is on. The network process and key file parts below do the same.
    l.ProcessMode = tpl.ProcessMode;
  }
  if (r.AccessControl) {
    auto rules = read("network whitelist", tpl.ListNetworkWhiteList(ex, tpl.ID));
    if (!rules) return rules.Err();
    l.NetworkWhitelist = ItemsOf<Rule>(*rules);
  }
  if (r.SharedDirectory) {
    auto dirs = read("shared directories", tpl.ListSharedDirectories(ex, tpl.ID));
    if (!dirs) return dirs.Err();
    l.SharedDirectories = ItemsOf<SharedDirectory>(*dirs);
  }
  if (r.NetworkProcessWhitelist) {
    auto items = read("network process whitelist", tpl.ListNetworkProcessWhiteList(ex, tpl.ID));
    if (!items) return items.Err();
    l.NetworkProcesses = ItemsOf<NetworkProcess>(*items);
    l.NetworkProcessMode = tpl.NetworkProcessMode;
  }
  if (r.KeyFile) {
    auto files = read("key files", tpl.ListKeyFiles(ex, tpl.ID));
    if (!files) return files.Err();
    l.KeyFiles = ItemsOf<KeyFile>(*files);
    l.KeyFileMode = tpl.KeyFile;
  }
  if (r.Disk) {
    auto volumes = read("volumes", tpl.GetTemplateVolumes(ex));
    if (!volumes) return volumes.Err();
    l.Volumes = ItemsOf<Volume>(*volumes);
  }
  return l;
}

// The template's settings that the application copies, by the rules of a
// container's settings: a template stored before those rules may hold
// values no container may run with.
Status CheckCopied(const models::Template& tpl, const ApplyTemplateRequest& r) {
  if (r.Level)
    if (Status st = container::CheckLevel(tpl.Level); !st.Ok()) return st;
  if (r.Quota)
    if (Status st = container::CheckQuota(backup::QuotaOf(tpl)); !st.Ok()) return st;
  if (r.IPC)
    if (Status st = container::CheckIpcName(tpl.IPC); !st.Ok()) return st;
  // Softstop and the root disk are checked whatever the options say, because ApplyTemplateToCri
  // copies both without asking an option.
  if (Status st = container::CheckSoftstop(tpl.Softstop); !st.Ok()) return st;
  return container::CheckRootDisk(tpl.StorageOption);
}

}  // namespace

// Refusals that need no write come first: copied values, lists, bridges, IPC. After that the high
// availability row and the lists are written, while the other settings change only in cri until
// the final Update. A failure in between leaves earlier writes in place on ex, so both callers
// here pass a transaction, which undoes them.
Status ApplyTemplateToCri(db::Executor& ex, models::Cri& cri, const models::Template& tpl,
                          const ApplyTemplateRequest& r, const std::vector<std::string>& bridges) {
  if (Status st = CheckCopied(tpl, r); !st.Ok()) return st;
  auto lists = ListsOf(ex, tpl, r);
  if (!lists) return lists.Err();
  // Each network must sit on a bridge the node has. With bridges {"br0"} and template networks on
  // "br0" and "br1", the second is not found and the whole application is refused, not just that
  // network. An empty bridge list refuses any network.
  if (lists->Networks)
    for (const auto& n : *lists->Networks)
      if (std::find(bridges.begin(), bridges.end(), n.PlatformNetwork) == bridges.end())
        return Status::Fail(kNetworkMismatch);
  // A template with no IPC name leaves the container's own in place, even with the option on.
  // Otherwise the name must exist among the IPCs of the container's node; a lookup that fails
  // gives the same mismatch answer.
  if (r.IPC && !tpl.IPC.empty()) {
    models::Ipc probe;
    probe.NodeID = std::to_string(cri.NodeID);
    auto ipcs = probe.ListIpcByNodeID(ex);
    if (!ipcs || std::none_of(ipcs->begin(), ipcs->end(), [&](const models::Ipc& i) { return i.Name == tpl.IPC; }))
      return Status::Fail(kIpcMismatch);
    cri.IPC = tpl.IPC;
  }
  if (r.Quota) backup::SetQuota(cri, backup::QuotaOf(tpl));
  if (r.GraphicalLaunch) cri.GraphicalLaunch = tpl.GraphicalLaunch;
  if (r.AccessControl) cri.AccessControl = tpl.AccessControl;
  if (r.Level) cri.Level = tpl.Level;
  // The flag on the container and the separate configuration row have to agree: a template with
  // high availability on saves a row with its alert and restart values, one with it off deletes
  // the container's row. Without the option neither is touched.
  if (r.HighAvailability) {
    cri.IsHighAvailability = tpl.IsHighAvailability;
    if (tpl.IsHighAvailability) {
      http_common::HaConfig cfg;
      // The configuration is checked here, not in CheckCopied, since it matters only when the
      // template has high availability on.
      cfg.HaStatus = true;
      cfg.HaAlertType = tpl.HaAlertType;
      cfg.HaRestartNumber = tpl.HaRestartNumber;
      cfg.HaRestartTimeInterval = tpl.HaRestartTimeInterval;
      if (Status st = ha::CheckHaConfig(cfg); !st.Ok()) return st;
      if (Status st = ha::SaveHaConfig(ex, cri.NodeID, cri.Name, cfg); !st.Ok()) {
        logger::Errorf("apply template to cri,create ha failed: %s", st.Message());
        return st;
      }
    } else if (auto gone = ha::DeleteHaConfig(ex, cri.NodeID, cri.Name); !gone) {
      logger::Errorf("apply template to cri,delete ha failed: %s", gone.Message());
      return gone.Err();
    }
  }
  if (Status st = container::ReplaceLists(ex, cri, *lists); !st.Ok()) {
    // Coded failures go back to the caller without a log line; only uncoded ones are logged here.
    if (!st.Coded()) logger::Errorf("apply template to cri,%s", st.Message());
    return st;
  }
  cri.Softstop = tpl.Softstop;
  cri.StorageOption = tpl.StorageOption;
  // Stores the settings assigned to cri above; without it the IPC, quota, level and other fields
  // would change only in memory.
  return cri.Update(ex);
}

// The node is asked only when networks are selected and the template has some, so other
// applications work while the node is out of reach. The empty list returned then is harmless,
// because ApplyTemplateToCri compares bridges only if there are networks. A missing client and a
// failed call both end as a network mismatch, with the cause in the log.
Expected<std::vector<std::string>> Service::BridgesFor(const models::Node& node, const models::Template& tpl,
                                                       const ApplyTemplateRequest& req) {
  std::vector<std::string> names;
  if (!req.Network || tpl.GetNetworkCount(db_) == 0) return names;
  auto set = clients_.GetClientFactory(node.IP);
  auto info = set ? set->NetworkClient->GetNetworkInfo(client::Ctx::ForOperator(), ::network::Empty())
                  : errcode::Expected<::network::NetworkInfoResponse>(errcode::GetGrpcClientError);
  if (!info) {
    logger::Warnf("获取节点 %d 网络信息失败: %s", node.ID, info.Message());
    return Status::Fail(kNetworkMismatch);
  }
  for (const auto& b : info->ovs_bridges()) names.push_back(b.name());
  return names;
}

// The node, the template and the bridges are settled before the transaction opens, so a slow node
// does not hold it open. Inside, the container is looked up and locked before anything is written.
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

// Returns the new container's id once its rows are committed and the install is queued, not once
// the image is there. Until the task ends, the status stays at installing; then it becomes stopped
// or install failed.
Expected<uint64_t> Service::CreateContainerFromTemplate(uint64_t node_id,
                                                        const http_common::CreateContainerFromTemplateRequest& req) {
  if (std::find(system_names_.begin(), system_names_.end(), req.Name) != system_names_.end()) {
    logger::Errorf("bad request: 容器名称不能为%s", req.Name);
    return errcode::InstallContainerForbidden;
  }
  if (Status st = container::CheckContainerName(req.Name); !st.Ok()) return st;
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
    // Starts from a blank row inside the body, so a second run of it would not carry over an id or
    // settings from the first.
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
    // The count is taken before the insert, so it leaves out the new container: with a maximum of
    // 10, a count of 9 passes and a count of 10 is refused. A maximum of 0 means no limit.
    if (node.MaxContainer != 0 && *count >= node.MaxContainer) return errcode::MaxContainerExceedError;
    if (Status st = cri.Create(tx); !st.Ok()) return st;
    std::vector<models::CriEnvironment> envs(1);
    // The entry needs the id that Create gives the row, so the insert has to come first.
    envs[0].ContainerID = cri.ID;
    envs[0].Key = "UUID";
    envs[0].Value = cri.UUID.String();
    if (Status st = cri.CreateEnvs(tx, envs); !st.Ok()) return st;
    models::ContainerSecurityMode mode;
    mode.NodeID = node_id;
    mode.Name = req.Name;
    if (Status st = mode.Create(tx); !st.Ok()) return st;
    if (Status st = volume::CreateRootVolume(tx, cri); !st.Ok()) return st;
    // Applied last, once the rows it builds on exist. A refusal here, such as a missing bridge,
    // rolls back the container, its UUID entry, its security mode and its root volume together.
    return ApplyTemplateToCri(tx, cri, tpl, req.Template, *bridges);
  });
  if (!made.Ok()) return made;

  auto set = clients_.GetClientFactory(node.IP);
  const uint64_t id = cri.ID;
  // The task outlives this call, so it holds copies of the client set, id and image reference
  // instead of references to locals. The database is held by pointer and must outlive the
  // background pool's work.
  auto task = [db = &db_, set, id, ref = cri.RegistryImage]() {
    ::docker::InstallRequest install;
    install.set_image(ref);
    // With no client for the node the install counts as failed, so the status still leaves
    // installing.
    Status st = set ? set->DockerClient->Install(client::Ctx::ForOperator(), install).Err()
                    : Status(errcode::GetGrpcClientError);
    if (!st.Ok()) logger::Errorf("GRPC: Install container error: %s \n", st.Message());
    // The move applies only while the row is still installing, so a status set by someone else in
    // the meantime is not overwritten.
    auto to = st.Ok() ? http_common::CRIStatusStopped : http_common::CRIStatusInstallFailed;
    (void)backup::MoveStatus(*db, id, {http_common::CRIStatusInstalling}, to);
  };
  // A task that was not accepted will not set the status, so it is done here. The row stays,
  // marked as failed, although the caller gets an error and no id.
  if (Status queued = service_common::SubmitLongCall(background_, std::move(task)); !queued.Ok()) {
    (void)backup::MoveStatus(db_, id, {http_common::CRIStatusInstalling}, http_common::CRIStatusInstallFailed);
    return queued;
  }
  return id;
}

// Success means the name is free, so the lookup's result is turned round: a found template is the
// refusal and "not found" is OK. Other database errors are passed on, so a failed lookup is not
// taken for a free name.
Status Service::ValidateGenerateTemplateRequest(const std::string& name) {
  models::Template tpl;
  tpl.Name = name;
  Status st = tpl.GetByName(db_);
  if (st.Ok()) return errcode::IsExistsError.WithDetails("template already exist");
  if (db::IsRecordNotFound(st)) return Status::OK();
  return st;
}

namespace {

// The container's lists as the template's rows; the caller inserts them.
template <class Row, class Item>
std::vector<Row> TemplateRows(const std::vector<Item>& items, uint64_t template_id) {
  // The items carry no template id, so it is stamped on each row afterwards; the template must
  // already be created.
  auto rows = container::RowsOf<Row>(items);
  for (auto& r : rows) r.TemplateID = template_id;
  return rows;
}

}  // namespace

// The name is checked before the transaction, then the container is read, its lists checked, the
// template row created and the lists inserted under its id. The template is declared outside the
// transaction so that its id can be returned after the commit.
Expected<uint64_t> Service::GenerateTemplateFromContainer(uint64_t node_id, const std::string& container_name,
                                                          const std::string& name, const std::string& description) {
  if (Status st = container::CheckTemplateName(name); !st.Ok()) return st;
  models::Template tpl;
  // One reading of the container and one insert per list, all or nothing:
  // a template never lacks a list the container has.
  Status st = db_.Transaction([&](db::Tx& tx) -> Status {
    models::Cri cri;
    cri.NodeID = node_id;
    cri.Name = container_name;
    if (Status s = cri.GetByNodeIDAndName(tx); !s.Ok()) return s;
    auto lists = container::ReadLists(tx, cri);
    if (!lists) return lists.Err();
    // A template holds only what a container may be given again.
    if (Status s = container::CheckLists(*lists); !s.Ok()) return s;
    auto ha_row = ha::GetHaConfig(tx, node_id, container_name);
    if (!ha_row) return ha_row.Err().Wrap("read high availability");

    tpl = models::Template();
    // Copies just the RunSettings part that both models share, so a field added there is carried
    // over without a change here. The template's own fields are filled in afterwards.
    static_cast<models::RunSettings&>(tpl) = static_cast<const models::RunSettings&>(cri);
    tpl.Name = name;
    tpl.Description = description;
    tpl.IsHighAvailability = cri.IsHighAvailability;
    // The alert and restart values are taken whenever the container has a configuration row, even
    // if its flag is off. Without a row they keep the model's defaults.
    if (ha_row->has_value()) {
      tpl.HaAlertType = (*ha_row)->HaAlertType;
      tpl.HaRestartNumber = (*ha_row)->HaRestartNumber;
      tpl.HaRestartTimeInterval = (*ha_row)->HaRestartTimeInterval;
    }
    tpl.Debug = lists->DebugMode.value_or(false);
    tpl.ProcessMode = lists->ProcessMode.value_or(false);
    tpl.KeyFile = lists->KeyFileMode.value_or(false);
    tpl.NetworkProcessMode = lists->NetworkProcessMode.value_or(false);
    if (Status s = tpl.Create(tx); !s.Ok()) return s;

    const uint64_t t = tpl.ID;
    auto insert = [](Status s, const char* list) { return s.Ok() ? s : s.Wrap(fmt::format("copy {}", list)); };
    // These lines dereference each list unchecked and so rely on ReadLists having set all eight;
    // only the modes above have a fallback.
    auto envs = TemplateRows<models::TemplateEnvironment>(*lists->Envs, t);
    auto dirs = TemplateRows<models::TemplateSharedDirectory>(*lists->SharedDirectories, t);
    auto nets = TemplateRows<models::TemplateNetwork>(*lists->Networks, t);
    auto files = TemplateRows<models::TemplateFile>(*lists->KeyFiles, t);
    auto procs = TemplateRows<models::TemplateProc>(*lists->Processes, t);
    auto rules = TemplateRows<models::TemplateNetworkWhitelist>(*lists->NetworkWhitelist, t);
    auto items = TemplateRows<models::TemplateNetworkProcessWhitelist>(*lists->NetworkProcesses, t);
    auto volumes = TemplateRows<models::TemplateVolume>(*lists->Volumes, t);
    // The braces build every Status before the loop looks at one, so all inserts are tried even
    // after a failure. The loop returns the first failure in this order, which rolls everything
    // back. An empty list counts as done without a call.
    for (Status s : {
             envs.empty() ? Status::OK() : insert(tpl.CreateEnvs(tx, envs), "environment"),
             dirs.empty() ? Status::OK() : insert(tpl.CreateSharedDirectories(tx, dirs), "shared directories"),
             nets.empty() ? Status::OK() : insert(tpl.CreateNetworks(tx, nets), "networks"),
             files.empty() ? Status::OK() : insert(tpl.CreateKeyFiles(tx, files), "key files"),
             procs.empty() ? Status::OK() : insert(tpl.CreateProcesses(tx, procs), "processes"),
             rules.empty() ? Status::OK() : insert(tpl.CreateNetworkWhiteList(tx, rules), "network whitelist"),
             items.empty() ? Status::OK()
                           : insert(tpl.CreateNetworkProcessWhiteList(tx, items), "network process whitelist"),
             volumes.empty() ? Status::OK() : insert(tpl.CreateVolumes(tx, volumes), "volumes"),
         })
      if (!s.Ok()) return s;
    return Status::OK();
  });
  if (!st.Ok()) return st;
  return tpl.ID;
}

}  // namespace server::service::container_template
