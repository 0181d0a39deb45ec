/*
 * Reads the lists and switches that belong to a container into one ContainerLists, checks such a
 * set, and writes it back in place of the stored rows. An absent member means "leave as stored"
 * and an empty list means "remove the entries", a difference all three functions keep. Writing
 * checks the values first, then handles each list in turn through the executor it is given. Most
 * lists are deleted and created anew; volumes instead move through statuses, because their data
 * lives on the node, and the switches are updated in place.
 */
#include "internal/server/service/container/lists.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/errcode/errcode.h"
#include "pkg/http-common/volume.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/statement.h"

namespace server::service::container {

namespace db = storage::db;
namespace models = storage::db::models;
namespace hc = http_common;

namespace {

// A list the database would not read or write: "<action> failed: <why>",
// for the caller's log line.
template <class T>
Status Failed(const Expected<T>& r, const char* action) {
  return r.Err().Wrap(fmt::format("{} failed", action));
}
Status Failed(const Status& st, const char* action) { return st.Wrap(fmt::format("{} failed", action)); }

// Rows of the container that a list replaces as a whole go for good,
// soft-deleted ones too: they keep unique keys the new rows need, and a
// deletion suffix (whole seconds) would clash when a list is replaced
// twice within one second.
template <class R>
Status Purge(db::Executor& ex, uint64_t node_id, const char* name_column, const std::string& name) {
  // The column is a parameter because the tables differ: processes and key files call it "name",
  // networks and the two whitelists "container_name".
  return db::HardDelete(ex, db::Statement::Of<R>().Unscoped().Eq("node_id", node_id).Eq(name_column, name)).Err();
}

// The first value of a list the rules refuse, named by the list.
template <class Item, class Fn>
Status CheckEach(const std::optional<std::vector<Item>>& list, const char* name, Fn check) {
  // An absent list passes, and so does an empty one, as the loop has nothing to refuse.
  if (!list) return Status::OK();
  for (size_t i = 0; i < list->size(); ++i) {
    Status st = check((*list)[i]);
    if (st.Ok()) continue;
    std::string detail = errcode::DetailOf(st);
    // The index counts from zero, so a bad third interface is reported as "networks[2]: ..." with
    // the rule's own detail.
    return errcode::InvalidParams.WithDetails(fmt::format("{}[{}]: {}", name, i, detail));
  }
  return Status::OK();
}

// Statuses in which no run of the container is under way or possible.
bool NotRunning(const std::string& status) {
  // Lists the statuses that allow a change, so a status not named here counts as running and
  // ReplaceVolumes refuses.
  return status == hc::CRIStatusStopped || status == hc::CRIStatusInstalling || status == hc::CRIStatusInstallFailed ||
         status == hc::CRIStatusRestoring;
}

// Turns the old volumes into work for the node instead of simply replacing rows. A pending row is
// deleted, one the node has made is marked deleting, and each new volume is added as pending, or
// as in use when it is the root. With "a" available, "b" pending and a new list of "c", "a"
// becomes deleting, "b" disappears and "c" is pending.
Status ReplaceVolumes(db::Executor& ex, const models::Cri& cri, const std::vector<Volume>& volumes) {
  if (!NotRunning(cri.Status))
    return errcode::InvalidParams.WithDetails(
        fmt::format("the volumes of container {} are replaced only while it is stopped (status {}): stop it first, "
                    "or leave the volumes out",
                    cri.Name, cri.Status));
  // Has to be known before the old rows are walked, since it decides whether the stored root row
  // goes. A list without a root volume leaves that row alone.
  const bool new_root =
      std::any_of(volumes.begin(), volumes.end(), [](const Volume& v) { return IsRootVolume(v.Name, v.Endpoint); });
  models::ContainerVolume probe;
  probe.NodeID = cri.NodeID;
  probe.ContainerName = cri.Name;
  auto old = probe.List(ex);
  if (!old) return Failed(old, "read volumes");
  for (const auto& v : *old) {
    models::ContainerVolume row;
    row.ID = v.ID;
    row.NodeID = cri.NodeID;
    row.ContainerName = cri.Name;
    row.Name = v.Name;
    // Rows no node holds go for good.
    auto drop = [&] { return db::HardDelete(ex, db::Statement::Of<models::ContainerVolume>().ById(v.ID)).Err(); };
    if (IsRootVolume(v.Name, v.Endpoint)) {
      // The root volume stands for the container's own file system: only
      // a new root replaces its row.
      if (new_root)
        if (Status st = drop(); !st.Ok()) return Failed(st, "delete volumes");
      continue;
    }
    // Already waiting for removal by an earlier replacement; the row must stay until the node has
    // done that work.
    if (v.Status == hc::VolumeStatusDeleting) continue;
    // A volume the node never made has nothing to remove there.
    if (v.Status == hc::VolumeStatusPending) {
      if (Status st = drop(); !st.Ok()) return Failed(st, "delete volumes");
      continue;
    }
    // The node removes the data at the next run, before it adds the new
    // volumes.
    row.Status = hc::VolumeStatusDeleting;
    if (Status st = row.Update(ex); !st.Ok()) return Failed(st, "delete volumes");
  }
  for (const auto& v : volumes) {
    models::ContainerVolume row;
    // The copy comes first, so that owner and status set below win over anything it brings along.
    v.CopyTo(row);
    row.NodeID = cri.NodeID;
    row.ContainerName = cri.Name;
    // Volumes store the container's UUID here, while environment and shared directories store the
    // row id and processes and key files the Docker id. The run request looks volumes up by this
    // UUID.
    row.ContainerID = cri.UUID.String();
    // The root volume needs no work on the node, so it is in use at once; the others wait as
    // pending and are not mounted until that changes.
    row.Status = IsRootVolume(v.Name, v.Endpoint) ? hc::VolumeStatusInuse : hc::VolumeStatusPending;
    if (Status st = row.Create(ex); !st.Ok()) return Failed(st, "create volumes");
  }
  return Status::OK();
}

}  // namespace

// Reads table by table and stops at the first one that fails, so a caller gets a full set or an
// error. Passing the result to ReplaceLists asks for every list to be replaced, which refuses
// while an interface is up or the container is running.
Expected<ContainerLists> ReadLists(db::Executor& ex, const models::Cri& cri) {
  ContainerLists out;
  auto envs = cri.ListEnvs(ex, cri.ID);
  if (!envs) return Failed(envs, "read environment");
  // Sets the list even when there are no rows: an absent one would read as "leave as stored".
  out.Envs.emplace();
  // The container's own UUID variable is left out, matching ReplaceLists, which neither deletes
  // nor accepts it. A copy of these lists so does not carry one container's identity to another.
  for (const auto& e : *envs)
    if (e.Key != "UUID") out.Envs->push_back(EnvVar::Of(e));
  auto dirs = cri.ListShareDirectories(ex, cri.ID);
  if (!dirs) return Failed(dirs, "read shared directories");
  out.SharedDirectories = ItemsOf<SharedDirectory>(*dirs);

  models::ContainerNetwork nets;
  nets.NodeID = cri.NodeID;
  nets.ContainerName = cri.Name;
  auto net_rows = nets.ListByNodeIDAndContainerName(ex);
  if (!net_rows) return Failed(net_rows, "read networks");
  out.Networks = ItemsOf<Interface>(*net_rows);

  models::ContainerFile files;
  files.NodeID = cri.NodeID;
  files.Name = cri.Name;
  auto file_rows = files.ListByNodeIDAndName(ex);
  if (!file_rows) return Failed(file_rows, "read key files");
  out.KeyFiles = ItemsOf<KeyFile>(*file_rows);

  models::ContainerProc procs;
  procs.NodeID = cri.NodeID;
  procs.Name = cri.Name;
  auto proc_rows = procs.ListByNodeIDAndName(ex);
  if (!proc_rows) return Failed(proc_rows, "read processes");
  out.Processes = ItemsOf<Process>(*proc_rows);

  auto rules = models::GetWhitelistsByContainer(ex, cri.NodeID, cri.Name);
  if (!rules) return Failed(rules, "read network whitelist");
  out.NetworkWhitelist = ItemsOf<Rule>(*rules);

  models::ContainerNetworkProcessWhitelistItem items;
  items.NodeID = cri.NodeID;
  items.ContainerName = cri.Name;
  auto item_rows = items.ListWhitelistByNodeAndContainer(ex);
  if (!item_rows) return Failed(item_rows, "read network process whitelist");
  out.NetworkProcesses = ItemsOf<NetworkProcess>(*item_rows);

  models::ContainerVolume volumes;
  volumes.NodeID = cri.NodeID;
  volumes.ContainerName = cri.Name;
  auto volume_rows = volumes.List(ex);
  if (!volume_rows) return Failed(volume_rows, "read volumes");
  // Volumes awaiting removal are no longer part of the container's wanted state; listing them
  // would have ReplaceLists create them again.
  out.Volumes.emplace();
  for (const auto& v : *volume_rows)
    if (v.Status != hc::VolumeStatusDeleting) out.Volumes->push_back(Volume::Of(v));

  models::ContainerSecurityMode mode;
  mode.NodeID = cri.NodeID;
  mode.Name = cri.Name;
  Status got = mode.GetByNodeIDAndName(ex);
  // No row means the modes were never set, which reads as all three off. Any other error fails the
  // read, so a database fault is not mistaken for "off".
  if (!got.Ok() && !db::IsRecordNotFound(got)) return Failed(got, "read security mode");
  out.DebugMode = got.Ok() && mode.DebugModeSwitch;
  out.ProcessMode = got.Ok() && mode.ProcListSwitch;
  out.KeyFileMode = got.Ok() && mode.KeyFileSwitch;

  models::ContainerNetworkProcessWhitelistConfig sw;
  sw.NodeID = cri.NodeID;
  sw.ContainerName = cri.Name;
  got = sw.GetByNodeAndContainerName(ex);
  if (!got.Ok() && !db::IsRecordNotFound(got)) return Failed(got, "read network process whitelist switch");
  out.NetworkProcessMode = got.Ok() && sw.Enabled;
  return out;
}

// All the checks run while the braced list is built, before the loop looks at a result. With
// several bad lists the first in this order is reported: a bad environment key wins over a bad
// volume. The switches need no check.
Status CheckLists(const ContainerLists& l) {
  for (Status st : {
           CheckEach(l.Envs, "envs", [](const EnvVar& e) { return CheckEnvKey(e.Key); }),
           CheckEach(l.SharedDirectories, "share_directories",
                     [](const SharedDirectory& d) { return CheckSharedDirectory(d.Source, d.Target); }),
           CheckEach(l.Networks, "networks", [](const Interface& n) { return CheckInterface(n); }),
           CheckEach(l.KeyFiles, "key_files",
                     [](const KeyFile& f) { return CheckPathInContainer("absolute_path", f.AbsolutePath); }),
           CheckEach(l.Processes, "processes",
                     [](const Process& p) { return CheckPathInContainer("absolute_path", p.AbsolutePath); }),
           CheckEach(l.NetworkWhitelist, "network_whitelist",
                     [](const Rule& r) { return CheckStoredWhitelistRule(r.CIDR, r.Port, r.Protocol); }),
           CheckEach(l.NetworkProcesses, "network_processes",
                     [](const NetworkProcess& p) { return CheckPathInContainer("process_path", p.ProcessPath); }),
           CheckEach(l.Volumes, "volumes",
                     [](const Volume& v) {
                       // The root volume stands for the container's own file system, so the name,
                       // endpoint and size rules for ordinary volumes are not applied to it.
                       return IsRootVolume(v.Name, v.Endpoint) ? Status::OK() : CheckVolume(v.Name, v.Endpoint, v.Size);
                     }),
       })
    if (!st.Ok()) return st;
  return Status::OK();
}

// Values are checked before the first write, but a refusal can still follow writes: the
// running-container check for volumes comes after most lists were replaced. Whether a failed call
// leaves nothing behind therefore depends on `ex` being a transaction that the caller rolls back.
Status ReplaceLists(db::Executor& ex, const models::Cri& cri, const ContainerLists& l) {
  if (Status st = CheckLists(l); !st.Ok()) return st;
  const uint64_t node_id = cri.NodeID;
  const std::string& name = cri.Name;

  if (l.Networks) {
    // An interface that is up lives on the node until the container stops;
    // a row replaced under it would leave it there for good.
    models::ContainerNetwork probe;
    probe.NodeID = node_id;
    probe.ContainerName = name;
    auto current = probe.ListByNodeIDAndContainerName(ex);
    if (!current) return Failed(current, "read networks");
    for (const auto& n : *current)
      if (n.Status == "up")
        return errcode::InvalidParams.WithDetails(fmt::format(
            "interface {} of container {} is up: stop the container before its interfaces are replaced", n.Name, name));
    // The old rows must go before the new ones are created, since both may use the same unique
    // keys.
    if (Status st = Purge<models::ContainerNetwork>(ex, node_id, "container_name", name); !st.Ok())
      return Failed(st, "delete networks");
    auto rows = RowsOf<models::ContainerNetwork>(*l.Networks);
    for (auto& r : rows) {
      // Owner and status are set here whatever the given items held. New interfaces begin as
      // "inactive", so the "up" test above does not block a second replacement before the next
      // start.
      r.NodeID = node_id;
      r.ContainerName = name;
      r.Status = "inactive";
    }
    // An empty list ends with the purge; the create call is skipped when it has no rows to write.
    // The other lists below do the same.
    if (!rows.empty())
      if (Status st = cri.CreateNetworks(ex, rows); !st.Ok()) return Failed(st, "create networks");
  }
  if (l.Envs) {
    // Pairs with the skip in the loop: the stored UUID survives and a given one is ignored. For a
    // list of UUID and TZ, only TZ is written.
    if (Status st = cri.DeleteEnvsWithoutUUID(ex); !st.Ok()) return Failed(st, "delete envs");
    std::vector<models::CriEnvironment> rows;
    for (const auto& e : *l.Envs) {
      // The container keeps its own.
      if (e.Key == "UUID") continue;
      models::CriEnvironment r;
      e.CopyTo(r);
      // Environment rows belong to the container's row id, which stays the same across runs,
      // unlike the Docker id.
      r.ContainerID = cri.ID;
      rows.push_back(std::move(r));
    }
    if (!rows.empty())
      if (Status st = cri.CreateEnvs(ex, rows); !st.Ok()) return Failed(st, "create envs");
  }
  if (l.Processes) {
    if (Status st = Purge<models::ContainerProc>(ex, node_id, "name", name); !st.Ok())
      return Failed(st, "delete processes");
    auto rows = RowsOf<models::ContainerProc>(*l.Processes);
    for (auto& r : rows) {
      // The Docker id of the latest run, empty if the container never ran. DeliverPolicy puts the
      // new id into the policy rows at the next start.
      r.ContainerID = cri.ContainerID;
      r.NodeID = node_id;
      r.Name = name;
    }
    if (!rows.empty())
      if (Status st = cri.CreateProcesses(ex, rows); !st.Ok()) return Failed(st, "create processes");
  }
  if (l.NetworkWhitelist) {
    if (Status st = Purge<models::ContainerNetworkWhitelist>(ex, node_id, "container_name", name); !st.Ok())
      return Failed(st, "delete network whitelist");
    auto rows = RowsOf<models::ContainerNetworkWhitelist>(*l.NetworkWhitelist);
    for (auto& r : rows) {
      r.NodeID = node_id;
      r.ContainerName = name;
    }
    if (!rows.empty())
      if (Status st = cri.CreateNetworkWhiteList(ex, rows); !st.Ok()) return Failed(st, "create network whitelist");
  }
  if (l.SharedDirectories) {
    // These rows are tied to the container's row id and not to node and name, so Purge does not
    // fit them.
    if (Status st = cri.DeleteShareDirectories(ex); !st.Ok()) return Failed(st, "delete shared directories");
    auto rows = RowsOf<models::CriSharedDirectory>(*l.SharedDirectories);
    for (auto& r : rows) r.ContainerID = cri.ID;
    if (!rows.empty())
      if (Status st = cri.CreateSharedDirectories(ex, rows); !st.Ok()) return Failed(st, "create shared directories");
  }
  if (l.NetworkProcesses) {
    if (Status st = Purge<models::ContainerNetworkProcessWhitelistItem>(ex, node_id, "container_name", name); !st.Ok())
      return Failed(st, "delete network process whitelist");
    auto rows = RowsOf<models::ContainerNetworkProcessWhitelistItem>(*l.NetworkProcesses);
    for (auto& r : rows) {
      r.NodeID = node_id;
      r.ContainerName = name;
      r.ContainerID = cri.ContainerID;
    }
    if (!rows.empty())
      if (Status st = cri.CreateNetworkProcessWhiteList(ex, rows); !st.Ok())
        return Failed(st, "create network process whitelist");
  }
  if (l.NetworkProcessMode) {
    // A soft-deleted switch row keeps the unique key of node and name.
    auto deleted = db::Statement::Of<models::ContainerNetworkProcessWhitelistConfig>()
                       .Unscoped()
                       .Eq("node_id", node_id)
                       .Eq("container_name", name)
                       .Where("`deleted_at` IS NOT NULL");
    // Removes just the soft-deleted row; a live one stays and is updated by the upsert below.
    if (auto gone = db::HardDelete(ex, deleted); !gone) return Failed(gone, "write network process whitelist switch");
    models::ContainerNetworkProcessWhitelistConfig sw;
    sw.NodeID = node_id;
    sw.ContainerName = name;
    sw.ContainerID = cri.ContainerID;
    sw.Enabled = *l.NetworkProcessMode;
    // If node and name already have a row, only these three columns change and the rest of it is
    // kept.
    if (auto n = db::Upsert(ex, sw, {"container_id", "enabled", "updated_at"}); !n)
      return Failed(n, "write network process whitelist switch");
  }
  if (l.KeyFiles) {
    if (Status st = Purge<models::ContainerFile>(ex, node_id, "name", name); !st.Ok())
      return Failed(st, "delete key files");
    auto rows = RowsOf<models::ContainerFile>(*l.KeyFiles);
    for (auto& r : rows) {
      r.ContainerID = cri.ContainerID;
      r.NodeID = node_id;
      r.Name = name;
    }
    if (!rows.empty())
      if (Status st = cri.CreateKeyFiles(ex, rows); !st.Ok()) return Failed(st, "create key files");
  }
  // Does not go through Purge: deleting the rows outright would lose track of volumes whose data
  // is still on the node.
  if (l.Volumes)
    if (Status st = ReplaceVolumes(ex, cri, *l.Volumes); !st.Ok()) return st;

  // The three switches share one row, so it is read first and only the given ones are changed.
  // With debug and process mode stored as on, a call giving just DebugMode false leaves process
  // mode on.
  if (l.DebugMode || l.ProcessMode || l.KeyFileMode) {
    models::ContainerSecurityMode mode;
    mode.NodeID = node_id;
    mode.Name = name;
    Status got = mode.GetByNodeIDAndName(ex);
    if (!got.Ok() && !db::IsRecordNotFound(got)) return Failed(got, "read security mode");
    if (!got.Ok()) {
      // Begins again from an empty row, so switches that were not given take their defaults. The
      // Docker id is set only for a new row; an existing one keeps what it holds.
      mode = models::ContainerSecurityMode();
      mode.NodeID = node_id;
      mode.Name = name;
      mode.ContainerID = cri.ContainerID;
    }
    if (l.DebugMode) mode.DebugModeSwitch = *l.DebugMode;
    if (l.ProcessMode) mode.ProcListSwitch = *l.ProcessMode;
    if (l.KeyFileMode) mode.KeyFileSwitch = *l.KeyFileMode;
    // The lookup's result decides between updating the row found and creating one, so `got` must
    // not be overwritten in between.
    if (Status st = got.Ok() ? db::Save(ex, mode) : mode.Create(ex); !st.Ok()) return Failed(st, "write security mode");
  }
  return Status::OK();
}

}  // namespace server::service::container
