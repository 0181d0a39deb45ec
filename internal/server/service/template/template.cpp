/*
 * Carries out the template routes as reads and writes on the template tables. A setting is checked
 * first and then goes through Set, which confirms that the template is live and writes just the
 * named columns. The child lists share four function templates, AddChild, Child, ChangeChild and
 * RemoveChild, where the row type picks the matching Fill and CheckRow overloads. Volumes add
 * guards of their own around these, so that the root volume written with a new template stays as
 * it is. No state is kept between calls except the reference to the database.
 */
#include "internal/server/service/template/template.h"

#include <algorithm>
#include <set>

#include "internal/server/service/ha/ha.h"
#include "internal/server/service/template/fill.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/ipc.h"
#include "pkg/storage/db/models/node.h"

namespace server::service::template_ {

namespace m = storage::db::models;
namespace hc = http_common;

// Either match is enough: "-" at "/data" and "data" at "/" are both refused, while "data" at
// "/data" passes.
bool UsesRootVolumeName(std::string_view name, std::string_view endpoint) { return name == "-" || endpoint == "/"; }

// ---- the template itself ---------------------------------------------------------

Status Template::Check(uint64_t id) {
  // The row is loaded into a local and dropped, since callers want only the status. A method that
  // needs the fields does its own Get.
  m::Template t;
  t.ID = id;
  return t.Get(db_);
}

// Apart from its id, t holds only default values here, so it must go through UpdateFields with the
// listed columns; writing the whole row would replace the other settings with those defaults.
// Column names are plain strings that the compiler does not check, so a misspelt one shows up only
// at run time.
Status Template::Set(uint64_t id, std::vector<std::pair<std::string, storage::db::Value>> sets) {
  if (Status st = Check(id); !st.Ok()) return st;
  m::Template t;
  t.ID = id;
  return t.UpdateFields(db_, sets);
}

// The member pointer lets one function serve each boolean setting: GetDebug passes
// &m::Template::Debug and gets t.Debug back. A stored false is a value inside the Expected,
// distinct from a failed read.
Expected<bool> Template::Switch(uint64_t id, bool m::Template::*field) {
  m::Template t;
  t.ID = id;
  if (Status st = t.Get(db_); !st.Ok()) return st;
  return t.*field;
}

Expected<uint64_t> Template::CreateTemplate(const hc::CreateTemplateRequest& req) {
  if (Status st = container::CheckTemplateName(req.Name); !st.Ok()) return st;
  m::Template t;
  t.Name = req.Name;
  t.Description = req.Description;
  // A template without its root volume could never get one, since no route
  // makes a root volume: both rows are written or neither.
  Status st = db_.Transaction([&](storage::db::Tx& tx) -> Status {
    // The template row goes first because Create fills in t.ID, which the root volume needs as its
    // TemplateID.
    if (Status created = t.Create(tx); !created.Ok()) return created;
    m::TemplateVolume root = RootVolume(t.ID);
    if (Status made = root.Create(tx); !made.Ok()) {
      // Logged before the wrap, so the log has the failure's own message. Returning it from the
      // lambda is what makes the transaction drop the template row as well.
      logger::Errorf("Create template default volume err: %s", made.Message());
      return made.Wrap("create the root volume");
    }
    return Status::OK();
  });
  if (!st.Ok()) return st;
  // The lambda captured t by reference, so the id set inside the transaction is visible here.
  return t.ID;
}

Expected<hc::ListTemplateResponse> Template::ListTemplates(const hc::Queries& q) {
  auto page = m::Template().List(db_, q);
  if (!page) return page.Err();
  hc::ListTemplateResponse out;
  // The total is the one the query reports, not the number of items copied below.
  out.Total = page->total;
  for (const auto& t : page->items) {
    hc::TemplateItem item;
    item.ID = t.ID;
    item.Name = t.Name;
    item.Description = t.Description;
    item.Cpus = t.Cpus;
    FillOther(item, t, false);
    // These are two further calls with the database for each template, so a page of 20 makes 40 of
    // them.
    item.DiskCount = t.GetDiskCount(db_);
    item.NetworkCount = t.GetNetworkCount(db_);
    out.Templates.push_back(std::move(item));
  }
  return out;
}

// Writes the description and nothing else; the name keeps its value.
Status Template::UpdateTemplate(uint64_t id, const hc::UpdateTemplateDescRequest& req) {
  return Set(id, {{"description", req.Description}});
}

// Unlike Check, this keeps the loaded row, so Delete is called on a record with its fields filled
// and not on a bare id.
Status Template::DeleteTemplate(uint64_t id) {
  m::Template t;
  t.ID = id;
  if (Status st = t.Get(db_); !st.Ok()) return st;
  return t.Delete(db_);
}

// The value is judged before the template is looked up, so a bad timeout for an absent template
// reports the timeout. The level, quota, IPC and high-availability updates use the same order.
Status Template::UpdateTemplateSoftStop(uint64_t id, int64_t timeout) {
  if (Status st = container::CheckSoftstop(timeout); !st.Ok()) return st;
  return Set(id, {{"softstop", timeout}});
}

Status Template::UpdateTemplateGraphicalLaunch(uint64_t id, bool on) { return Set(id, {{"graphical_launch", on}}); }

Status Template::UpdateTemplateLevel(uint64_t id, int64_t level) {
  if (Status st = container::CheckLevel(level); !st.Ok()) return st;
  return Set(id, {{"level", level}});
}

Status Template::UpdateTemplateQuota(uint64_t id, const hc::ContainerQuota& q) {
  if (Status st = container::CheckQuota(q); !st.Ok()) return st;
  // All eleven columns are written each time, so a caller that wants to change one limit must send
  // the other ten with their current values. A new quota field has to be added both here and in
  // FillQuota, or it would be stored but not read back, or the reverse.
  return Set(id, {{"cpu_priority", q.CPUPriority},
                  {"disk_priority", q.DiskPriority},
                  {"cpus", q.Cpus},
                  {"memory_reservation", q.MemoryReservation},
                  {"memory_limit", q.MemoryLimit},
                  {"download_bandwidth", q.DownloadBandwidth},
                  {"upload_bandwidth", q.UploadBandwidth},
                  {"device_read_bps", q.DeviceReadBps},
                  {"device_write_bps", q.DeviceWriteBps},
                  {"device_read_iops", q.DeviceReadIOps},
                  {"device_write_iops", q.DeviceWriteIOps}});
}

Expected<hc::ContainerQuota> Template::GetTemplateQuota(uint64_t id) {
  m::Template t;
  t.ID = id;
  if (Status st = t.Get(db_); !st.Ok()) return st;
  hc::ContainerQuota q;
  FillQuota(q, t);
  return q;
}

Status Template::UpdateTemplateAccessControl(uint64_t id, bool on) { return Set(id, {{"access_control", on}}); }

// With Enable off, the name in the request is neither checked nor stored, and the column is
// cleared. The former name is not kept for switching it on again.
Status Template::UpdateTemplateIPC(uint64_t id, const hc::UpdateTemplateIPCRequest& req) {
  if (req.Enable)
    if (Status st = container::CheckIpcName(req.IPCName); !st.Ok()) return st;
  return Set(id, {{"ipc", req.Enable ? req.IPCName : std::string()}});
}

Status Template::UpdateHa(uint64_t id, const hc::HaConfig& ha) {
  // A container made from the template runs with these settings.
  if (Status st = ha::CheckHaConfig(ha); !st.Ok()) return st;
  // The alert type and restart values are stored even when HaStatus is false, so a request that
  // only switches the feature off still replaces them.
  return Set(id, {{"is_high_availability", ha.HaStatus},
                  {"ha_alert_type", ha.HaAlertType},
                  {"ha_restart_number", ha.HaRestartNumber},
                  {"ha_restart_time_interval", ha.HaRestartTimeInterval}});
}

Expected<hc::HaConfig> Template::GetTemplateHa(uint64_t id) {
  m::Template t;
  t.ID = id;
  if (Status st = t.Get(db_); !st.Ok()) return st;
  hc::HaConfig ha;
  // A fixed list, the same for each template and not read from the row; the stored choice is
  // HaAlertType.
  ha.HaAlerts = {"every", "only"};
  ha.HaStatus = t.IsHighAvailability;
  ha.HaAlertType = t.HaAlertType;
  ha.HaRestartNumber = t.HaRestartNumber;
  ha.HaRestartTimeInterval = t.HaRestartTimeInterval;
  return ha;
}

// In the pairs below the getter names its setting by member pointer and the update names it by
// column string. Nothing ties the two together, so a change to one side must be made on the other
// too.
Expected<bool> Template::GetDebug(uint64_t id) { return Switch(id, &m::Template::Debug); }
Status Template::UpdateDebug(uint64_t id, bool on) { return Set(id, {{"debug", on}}); }
Expected<bool> Template::GetProcessMode(uint64_t id) { return Switch(id, &m::Template::ProcessMode); }
Status Template::UpdateProcessMode(uint64_t id, bool on) { return Set(id, {{"process_mode", on}}); }
Expected<bool> Template::GetKeyFileMode(uint64_t id) { return Switch(id, &m::Template::KeyFile); }
Status Template::UpdateKeyFileMode(uint64_t id, bool on) { return Set(id, {{"key_file", on}}); }
Expected<bool> Template::GetNetworkProcessWhiteListMode(uint64_t id) {
  return Switch(id, &m::Template::NetworkProcessMode);
}
Status Template::UpdateNetworkProcessWhiteListMode(uint64_t id, bool on) {
  return Set(id, {{"network_process_mode", on}});
}

Expected<std::vector<hc::NodeIPCItem>> Template::ListAllIpc() {
  auto nodes = m::Node().List(db_);
  if (!nodes) return nodes.Err();
  std::vector<hc::NodeIPCItem> out;
  for (const auto& node : *nodes) {
    m::Ipc key;
    // The IPC rows hold the node id as text, so node 7 is looked up as "7".
    key.NodeID = std::to_string(node.ID);
    auto ipcs = key.ListIpcByNodeID(db_);
    if (!ipcs) {
      logger::Errorf("list ipcs of node %d failed: %s", node.ID, ipcs.Message());
      // One unreadable node must not cost the caller the whole list. A node that was read but has
      // no groups still gets an item, with an empty IPCs list, so the two cases can be told apart.
      continue;
    }
    hc::NodeIPCItem item;
    item.NodeID = node.ID;
    for (const auto& ipc : *ipcs) item.IPCs.push_back({ipc.ID, ipc.Name});
    out.push_back(std::move(item));
  }
  return out;
}

// ---- the child lists ---------------------------------------------------------------

template <class R, class Req>
Expected<uint64_t> Template::AddChild(uint64_t id, const Req& req) {
  // Checked before anything is built, so that no child is created for a template that is not live.
  if (Status st = Check(id); !st.Ok()) return st;
  R row;
  // The overload is chosen by R at compile time, so a new kind of child needs both a Fill and a
  // CheckRow in fill.h.
  Fill(row, req);
  // The rules run on the filled row and not on the request, because Fill may change a value:
  // whitelist protocols are normalized there, and the check must see what will be stored.
  if (Status st = CheckRow(row); !st.Ok()) return st;
  // The owner comes from the path. No Fill writes TemplateID, so a request cannot choose another
  // template.
  row.TemplateID = id;
  if (Status st = row.Create(db_); !st.Ok()) return st;
  return row.ID;
}

template <class R>
Expected<R> Template::Child(uint64_t id, uint64_t child_id) {
  if (Status st = Check(id); !st.Ok()) return st;
  R row;
  // Both ids act as search keys, and GetOfTemplate loads the rest of the row. If row 12 belongs to
  // template 3, asking for it under template 5 answers NotFound.
  row.ID = child_id;
  row.TemplateID = id;
  // Only a row of the template in the path: an id of another template's
  // row must not reach it.
  if (Status st = m::GetOfTemplate(db_, row); !st.Ok())
    return storage::db::IsRecordNotFound(st) ? Status(errcode::NotFound) : st;
  return row;
}

// Fill replaces each field the request type carries, so the request must describe the whole entry
// and not just the part that changes. ID and TemplateID stay as loaded, which keeps the update on
// the same row. A failed check leaves the table untouched, since only the local copy was altered.
template <class R, class Req>
Status Template::ChangeChild(uint64_t id, uint64_t child_id, const Req& req) {
  auto row = Child<R>(id, child_id);
  if (!row) return row.Err();
  Fill(*row, req);
  if (Status st = CheckRow(*row); !st.Ok()) return st;
  return row->Update(db_);
}

// Deleting goes through Child so that ownership is proven first; a bare child id would reach rows
// of other templates.
template <class R>
Status Template::RemoveChild(uint64_t id, uint64_t child_id) {
  auto row = Child<R>(id, child_id);
  if (!row) return row.Err();
  return row->Delete(db_);
}

// The row type is spelled out because it appears in no parameter and cannot be deduced; the
// request type is.
Expected<uint64_t> Template::CreateEnv(uint64_t id, const hc::Env& req) {
  return AddChild<m::TemplateEnvironment>(id, req);
}
Expected<std::vector<hc::Env>> Template::ListEnv(uint64_t id) {
  // Without this check an absent template could look like one with an empty list. The other list
  // methods check for the same reason.
  if (Status st = Check(id); !st.Ok()) return st;
  return m::Template().ListEnvs(db_, id);
}
Status Template::UpdateEnv(uint64_t id, uint64_t env_id, const hc::Env& req) {
  return ChangeChild<m::TemplateEnvironment>(id, env_id, req);
}
Status Template::DeleteEnv(uint64_t id, uint64_t env_id) { return RemoveChild<m::TemplateEnvironment>(id, env_id); }

Expected<uint64_t> Template::CreateShareDirectory(uint64_t id, const hc::ShareDirectoryItem& req) {
  return AddChild<m::TemplateSharedDirectory>(id, req);
}
Expected<std::vector<hc::ShareDirectoryItem>> Template::ListShareDirectory(uint64_t id) {
  if (Status st = Check(id); !st.Ok()) return st;
  return m::Template().ListSharedDirectories(db_, id);
}
Status Template::UpdateShareDirectory(uint64_t id, uint64_t dir_id, const hc::ShareDirectoryItem& req) {
  return ChangeChild<m::TemplateSharedDirectory>(id, dir_id, req);
}
Status Template::DeleteShareDirectory(uint64_t id, uint64_t dir_id) {
  return RemoveChild<m::TemplateSharedDirectory>(id, dir_id);
}

Expected<uint64_t> Template::CreateNetwork(uint64_t id, const hc::NetworkItem& req) {
  return AddChild<m::TemplateNetwork>(id, req);
}
Expected<std::vector<hc::NetworkItem>> Template::ListNetwork(uint64_t id) {
  if (Status st = Check(id); !st.Ok()) return st;
  return m::Template().ListNetworks(db_, id);
}
Status Template::UpdateNetwork(uint64_t id, uint64_t network_id, const hc::NetworkItem& req) {
  return ChangeChild<m::TemplateNetwork>(id, network_id, req);
}
Status Template::DeleteNetwork(uint64_t id, uint64_t network_id) {
  return RemoveChild<m::TemplateNetwork>(id, network_id);
}

Expected<uint64_t> Template::CreateKeyFile(uint64_t id, const hc::CreateOrUpdateKeyFileRequest& req) {
  return AddChild<m::TemplateFile>(id, req);
}
Expected<std::vector<hc::KeyFileItem>> Template::ListKeyFiles(uint64_t id) {
  if (Status st = Check(id); !st.Ok()) return st;
  return m::Template().ListKeyFiles(db_, id);
}
// The path and both protection flags are replaced together, so a request to change one flag must
// also carry the other.
Status Template::UpdateKeyFile(uint64_t id, uint64_t file_id, const hc::CreateOrUpdateKeyFileRequest& req) {
  return ChangeChild<m::TemplateFile>(id, file_id, req);
}
Status Template::DeleteKeyFile(uint64_t id, uint64_t file_id) { return RemoveChild<m::TemplateFile>(id, file_id); }

Expected<uint64_t> Template::CreateProcess(uint64_t id, const hc::CreateOrUpdateProcessRequest& req) {
  return AddChild<m::TemplateProc>(id, req);
}
Expected<std::vector<hc::ProcessItem>> Template::ListProcesses(uint64_t id) {
  if (Status st = Check(id); !st.Ok()) return st;
  return m::Template().ListProcesses(db_, id);
}
Status Template::UpdateProcess(uint64_t id, uint64_t process_id, const hc::CreateOrUpdateProcessRequest& req) {
  return ChangeChild<m::TemplateProc>(id, process_id, req);
}
Status Template::DeleteProcess(uint64_t id, uint64_t process_id) {
  return RemoveChild<m::TemplateProc>(id, process_id);
}

Expected<uint64_t> Template::CreateNetworkWhiteList(uint64_t id, const hc::ContainerNetworkWhiteList& req) {
  return AddChild<m::TemplateNetworkWhitelist>(id, req);
}
Expected<std::vector<hc::NetworkWhiteListItem>> Template::ListNetworkWhiteList(uint64_t id) {
  if (Status st = Check(id); !st.Ok()) return st;
  auto rows = m::Template().ListNetworkWhiteList(db_, id);
  if (!rows) return rows.Err();
  // The ids are included because the update and delete routes need them. The protocols, stored in
  // normalized form, are split back into a list here.
  return WhitelistItems(*rows, true);
}
Status Template::UpdateNetworkWhiteList(uint64_t id, uint64_t rule_id, const hc::ContainerNetworkWhiteList& req) {
  return ChangeChild<m::TemplateNetworkWhitelist>(id, rule_id, req);
}
Status Template::DeleteNetworkWhiteList(uint64_t id, uint64_t rule_id) {
  return RemoveChild<m::TemplateNetworkWhitelist>(id, rule_id);
}

Expected<uint64_t> Template::CreateNetworkProcessWhiteList(
    uint64_t id, const hc::ContainerOrUpdateNetworkProcessWhiteListRequest& req) {
  return AddChild<m::TemplateNetworkProcessWhitelist>(id, req);
}
Expected<std::vector<hc::ContainerNetworkProcessWhitelist>> Template::ListNetworkProcessWhiteList(uint64_t id) {
  if (Status st = Check(id); !st.Ok()) return st;
  return m::Template().ListNetworkProcessWhiteList(db_, id);
}
Status Template::UpdateNetworkProcessWhiteList(uint64_t id, uint64_t entry_id,
                                               const hc::ContainerOrUpdateNetworkProcessWhiteListRequest& req) {
  return ChangeChild<m::TemplateNetworkProcessWhitelist>(id, entry_id, req);
}
Status Template::DeleteNetworkProcessWhiteList(uint64_t id, uint64_t entry_id) {
  return RemoveChild<m::TemplateNetworkProcessWhitelist>(id, entry_id);
}

Expected<uint64_t> Template::CreateVolume(uint64_t id, const hc::CreateOrUpdateVolumeRequest& req) {
  // This has to come before AddChild, because CheckRow accepts a root volume without further
  // checks and would let a second one in.
  if (UsesRootVolumeName(req.VolumeName, req.Endpoint)) return ReservedVolumeName();
  return AddChild<m::TemplateVolume>(id, req);
}
Expected<std::vector<hc::TemplateVolumeItem>> Template::ListVolumes(uint64_t id) {
  // Loads the template itself instead of calling Check, since GetTemplateVolumes is called on the
  // loaded row.
  m::Template t;
  t.ID = id;
  if (Status st = t.Get(db_); !st.Ok()) return st;
  auto rows = t.GetTemplateVolumes(db_);
  if (!rows) return rows.Err();
  return VolumeItems(*rows, true);
}
Status Template::UpdateVolume(uint64_t id, uint64_t volume_id, const hc::CreateOrUpdateVolumeRequest& req) {
  // Stops an ordinary volume from taking over the root volume's name or mount point. ChangeChild
  // is not used here because the stored row has to be examined between loading and filling.
  if (UsesRootVolumeName(req.VolumeName, req.Endpoint)) return ReservedVolumeName();
  auto row = Child<m::TemplateVolume>(id, volume_id);
  if (!row) return row.Err();
  // Must run before Fill, which overwrites the name and endpoint. Afterwards, a root volume being
  // changed to "data" at "/data" would no longer be recognized.
  if (IsRootVolume(row->Name, row->Endpoint)) return RootVolumeRefusal();
  Fill(*row, req);
  if (Status st = CheckRow(*row); !st.Ok()) return st;
  return row->Update(db_);
}
Status Template::DeleteVolume(uint64_t id, uint64_t volume_id) {
  auto row = Child<m::TemplateVolume>(id, volume_id);
  if (!row) return row.Err();
  // RemoveChild has no such test and would delete the root volume, which no route could create
  // again.
  if (IsRootVolume(row->Name, row->Endpoint)) return RootVolumeRefusal();
  return row->Delete(db_);
}

}  // namespace server::service::template_
