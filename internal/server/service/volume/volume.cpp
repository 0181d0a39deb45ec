/*
 * Keeps the volume rows of containers in step with the volumes that exist on the nodes. Operator
 * requests enter through Service, which loads the node, the container and the row, and checks that
 * the change is allowed. For a container that is not running the node is called at once; for a
 * running one a grow or removal is only recorded as a status. ApplyContainerVolume settles those
 * statuses before a run and returns the volumes to mount. The rest reads: listings join the rows
 * with use figures from the newest node samples, and audit events are turned into log lines.
 */
#include "internal/server/service/volume/volume.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/server/service/container/values.h"
#include "pkg/http-common/audit.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/stats.h"
#include "pkg/utils/json_parse.h"

namespace server::service::volume {

namespace cv = ::container_volume;
namespace client = service_common::client;
using http_common::VolumeInfo;
using http_common::VolumeItem;

namespace {

// Sizes are kept in GiB in the rows and requests, while the node's calls take MiB: 10 becomes
// 10240.
constexpr int64_t kMiBPerGiB = 1024;
// This name and the endpoint "/" together mark the root volume, which is only a row:
// ApplyContainerVolume passes over it, and update and delete refuse it. ValidEndpoint rejects "/",
// so that half of the mark is kept for the root.
const char* const kRootName = "-";
const char* const kRootEndpoint = "/";

bool IsRoot(const std::string& name, const std::string& endpoint) {
  return name == kRootName && endpoint == kRootEndpoint;
}

// Grow and removal act only on volumes that the node holds and no other
// change waits for: a grow must not cancel a pending removal, and only the
// first pending grow's size is the one to return to.
bool Changeable(const std::string& status) {
  return status == http_common::VolumeStatusAvailable || status == http_common::VolumeStatusInuse ||
         status == http_common::VolumeStatusResizing;
}

// Text made of white space alone gives an empty string, as the two ends meet. The casts matter:
// isspace is undefined for negative values, which a plain char can hold for bytes above 127.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Works byte by byte, which is enough for the ASCII keys it is used on. The cast to unsigned char
// is needed for the same reason as in Trim.
std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Uses the time zone of the server process. localtime_r fills a local struct, so parallel calls do
// not overwrite each other as they could with localtime. A four-digit year gives 19 characters,
// well within the buffer.
std::string LocalTime(storage::db::Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The host path stays behind: it is a matter between server and node and is not part of the listed
// item.
VolumeItem ItemOf(const VolumeInfo& v, double used) {
  VolumeItem item;
  item.ID = v.ID;
  item.Name = v.Name;
  item.Desc = v.Desc;
  item.Size = static_cast<double>(v.Size);
  item.Used = used;
  item.Endpoint = v.Endpoint;
  item.Status = v.Status;
  return item;
}

// The values are given by position, so their order must follow the fields of VolumeInfo.
VolumeInfo InfoOf(const models::ContainerVolume& v) {
  return VolumeInfo{v.ID, v.Name, v.Desc, v.Size, v.HostPath, v.Endpoint, v.Status};
}

// The use of each data volume of the container, by volume name, from the
// node's newest host sample. The node reports a volume as its mount
// directory ".../<uuid>/<name>/mount".
std::map<std::string, double> DataVolumeUse(storage::db::Executor& ex, const std::string& ip, const std::string& uuid) {
  // Stays empty on every failure below. A missing or broken sample thus costs the listing its use
  // figures, shown as 0, but not the listing itself.
  std::map<std::string, double> use;
  models::SystemStats sample;
  if (Status st = sample.Get(ex, ip); !st.Ok()) {
    logger::Errorf("failed to query node metrics: %s", st.Message());
    return use;
  }
  // The parser reports bad text through a discarded value and not an exception, so both that and a
  // wrong top-level type are tested before fields are read.
  auto j = utils::ParseJSONOrDiscarded(sample.Metrics);
  if (j.is_discarded() || !j.is_object()) {
    logger::Errorf("unmarshal system stats err: %s", "invalid metrics text");
    return use;
  }
  auto dv = j.find("dv");
  if (dv == j.end() || !dv->is_array()) return use;
  for (const auto& e : *dv) {
    if (!e.is_object()) continue;
    std::string path = e.value("path", "");
    // The sample covers the whole node, so entries of other containers are passed over here.
    if (path.find(uuid) == std::string::npos) continue;
    std::vector<std::string> parts;
    size_t start = 0;
    // Runs one step past the last character, so the end of the text closes the last part just as a
    // slash would. "/data/u1/vol1/mount" gives "", "data", "u1", "vol1" and "mount"; the second
    // part from the end, "vol1", is the volume name.
    for (size_t i = 0; i <= path.size(); ++i)
      if (i == path.size() || path[i] == '/') {
        parts.push_back(path.substr(start, i - start));
        start = i + 1;
      }
    // Guards the index below: with fewer than two parts, size() - 2 would wrap around to a huge
    // number.
    if (parts.size() < 2) continue;
    auto du = e.find("du");
    // A missing or non-numeric figure counts as 0, so the volume still gets an entry. If two
    // entries lead to the same name, the later one stands.
    use[parts[parts.size() - 2]] = du != e.end() && du->is_number() ? du->get<double>() : 0;
  }
  return use;
}

// The root volume's use: the container's disk use in the node's newest
// container sample, while it runs.
double SystemVolumeUse(storage::db::Executor& ex, const models::Cri& cri, const std::string& ip) {
  // A container that is not running gets 0 without a query, as the newest sample may still show
  // figures from before it stopped.
  if (cri.Status != http_common::CRIStatusRunning) return 0;
  models::ContainerStats sample;
  if (Status st = sample.Get(ex, ip); !st.Ok()) {
    logger::Errorf("failed to query container metrics: %s", st.Message());
    return 0;
  }
  auto j = utils::ParseJSONOrDiscarded(sample.Metrics);
  if (j.is_discarded() || !j.is_array()) {
    logger::Errorf("failed to query container metrics: %s", "invalid metrics text");
    return 0;
  }
  // The sample lists the node's containers, matched here by name; the first match decides. A
  // running container that is not in the sample yet gets 0.
  for (const auto& e : j)
    if (e.is_object() && e.value("n", "") == cri.Name) {
      auto du = e.find("du");
      return du != e.end() && du->is_number() ? du->get<double>() : 0;
    }
  return 0;
}

// Gives one item for each row, in the same order; GetContainerVolume relies on that. The host
// sample is read once for all data volumes, the container sample only when the root row comes up.
// Rows without a figure show 0.
std::vector<VolumeItem> Aggregate(storage::db::Executor& ex, const models::Node& node, const models::Cri& cri,
                                  const std::vector<VolumeInfo>& rows) {
  auto data = DataVolumeUse(ex, node.IP, cri.UUID.String());
  std::vector<VolumeItem> items;
  items.reserve(rows.size());
  for (const auto& v : rows) {
    double used = 0;
    if (IsRoot(v.Name, v.Endpoint)) {
      used = SystemVolumeUse(ex, cri, node.IP);
    } else if (auto it = data.find(v.Name); it != data.end()) {
      used = it->second;
    }
    items.push_back(ItemOf(v, used));
  }
  return items;
}

// Fills in what identifies the volume and nothing else. ApplyContainerVolume then sets just the
// fields it means to change, so the status or size read earlier is not carried along by accident.
models::ContainerVolume RowOf(const models::Cri& cri, const VolumeInfo& v) {
  models::ContainerVolume row;
  row.ID = v.ID;
  row.NodeID = cri.NodeID;
  row.ContainerName = cri.Name;
  row.ContainerID = cri.UUID.String();
  row.Name = v.Name;
  return row;
}

}  // namespace

bool ValidVolumeName(const std::string& name) { return container::ValidVolumeName(name); }

bool NormalisedAbsolute(const std::string& path) { return container::NormalisedAbsolute(path); }

// The path "/" is normalised and absolute, so it has to be excluded by itself: a data volume
// mounted there would take the place of the root volume.
bool ValidEndpoint(const std::string& endpoint) { return endpoint != "/" && NormalisedAbsolute(endpoint); }

Status CheckNewVolume(const std::string& name, const std::string& endpoint, int64_t size_gib) {
  return container::CheckVolume(name, endpoint, size_gib);
}

// Cuts a gRPC error down to the part an operator can use: "rpc error: code = Internal desc = no
// space left" becomes "no space left". Text without the marker is returned whole.
std::string AgentText(const Status& st) {
  const std::string& text = st.Message();
  static const std::string kDesc = "desc = ";
  size_t at = text.find(kDesc);
  return at == std::string::npos ? text : text.substr(at + kDesc.size());
}

// Reads the bracketed list of an audit description. "x[Name: data; Size: 10->20]" gives Name
// "data" and Size "10G->20G". Text without a bracket gives a log with only the operation type, and
// parts that cannot be read are passed over, so no input is an error.
ContainerVolumeLog ConvertAuditEventDescToOperateLog(const std::string& operate_type, const std::string& desc) {
  ContainerVolumeLog log;
  log.OperateType = operate_type;
  size_t open = desc.find('[');
  if (open == std::string::npos) return log;
  std::string items = desc.substr(open + 1);
  // Ends the list at the first closing bracket. When there is none, the rest of the text counts as
  // the list.
  if (size_t close = items.find(']'); close != std::string::npos) items.resize(close);
  // Removes the spaces inside values as well as those around the separators, so the keys and
  // values below need no further care for them.
  items.erase(std::remove(items.begin(), items.end(), ' '), items.end());
  if (items.empty()) return log;
  size_t start = 0;
  // The bound includes the end, where find gives npos and the last piece is empty. After the last
  // piece start is size() + 1, which ends the loop. A trailing semicolon therefore yields one
  // empty piece, dropped for want of a colon.
  while (start <= items.size()) {
    size_t end = items.find(';', start);
    if (end == std::string::npos) end = items.size();
    std::string piece = Trim(items.substr(start, end - start));
    // Must move on before the checks below: their continue would otherwise come back to the same
    // piece for ever.
    start = end + 1;
    // Only the first colon separates key and value, so a value may contain colons itself.
    size_t colon = piece.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Lower(piece.substr(0, colon));
    std::string value = piece.substr(colon + 1);
    if (key.empty() || value.empty()) continue;
    // Keys compare in lower case, so "Name" and "name" are the same. An unknown key is ignored,
    // and a repeated one overwrites the earlier value.
    if (key == "desc") {
      log.Desc = value;
    } else if (key == "name") {
      log.Name = value;
    } else if (key == "size") {
      // A grow is recorded as two numbers, "10->20", and each gets its own unit; a single size
      // such as "10" becomes "10G".
      if (size_t arrow = value.find("->"); arrow != std::string::npos)
        log.Size = fmt::format("{}G->{}G", value.substr(0, arrow), value.substr(arrow + 2));
      else
        log.Size = value + "G";
    } else if (key == "endpoint") {
      log.Endpoint = value;
    }
  }
  return log;
}

// Builds one line from the time, the operation with the event type and volume name, the details in
// brackets and the result. A volume of 10 GiB at /data gives the details "[Size: 10G; Endpoint:
// /data]".
std::string OperateLogLine(const models::Audit& row) {
  ContainerVolumeLog log = ConvertAuditEventDescToOperateLog(row.OperationType, row.EventDesc);
  std::string line =
      fmt::format("{}: {}{}{}", LocalTime(row.CreatedAt), row.OperationType, http_common::EventTypeVolume, log.Name);
  // A removal shows just the name. For the other operations empty details are left out, and with
  // none at all the brackets go too.
  if (row.OperationType != http_common::OperationTypeDelete) {
    std::vector<std::string> items;
    if (!log.Desc.empty()) items.push_back("Desc: " + log.Desc);
    if (!log.Size.empty()) items.push_back("Size: " + log.Size);
    if (!log.Endpoint.empty()) items.push_back("Endpoint: " + log.Endpoint);
    if (!items.empty()) line += fmt::format("[{}]", fmt::join(items, "; "));
  }
  // Only a result other than success carries the detail text, which holds the reason.
  if (row.Result == http_common::AuditResultSuccess)
    line += fmt::format(", {}。", row.Result);
  else
    line += fmt::format(", {}(详情: {})。", row.Result, row.ResultDetail);
  return line;
}

// ---- Service ----------------------------------------------------------------

Expected<Service::Target> Service::Load(uint64_t node_id, const std::string& container_name) {
  // The node is read first, so a wrong node id is reported as such and not as a missing container.
  // Both misses become NotFound with the name or id in the details; other database errors pass
  // unchanged.
  Target t;
  t.node.ID = node_id;
  if (Status st = t.node.Get(db_); !st.Ok()) {
    if (storage::db::IsRecordNotFound(st))
      return errcode::NotFound.WithDetails(fmt::format("node {} not found", node_id));
    return st;
  }
  t.cri.NodeID = node_id;
  t.cri.Name = container_name;
  if (Status st = t.cri.GetByNodeIDAndName(db_); !st.Ok()) {
    if (storage::db::IsRecordNotFound(st))
      return errcode::NotFound.WithDetails(fmt::format("container {} not found", container_name));
    return st;
  }
  return t;
}

// The live volume row `id`; `missing` with "volume %d not found" when
// there is none.
Expected<models::ContainerVolume> Service::LoadVolume(uint64_t id, const errcode::Error& missing) {
  // The caller chooses the coded error for a missing row: an update answers VolumeNotFound, the
  // other callers NotFound.
  models::ContainerVolume row;
  row.ID = id;
  if (Status st = row.GetByID(db_); !st.Ok()) {
    if (storage::db::IsRecordNotFound(st)) return missing.WithDetails(fmt::format("volume {} not found", id));
    return st;
  }
  return row;
}

// A set that is returned is never null, so callers may dereference it once they have checked the
// result.
Expected<service_common::ClientFactoryPtr> Service::ClientsOf(const models::Node& node) const {
  auto set = clients_.GetClientFactory(node.IP);
  if (!set) return errcode::GetGrpcClientError;
  return set;
}

// Goes from checks to a pending row, then to the node, then to an available row. The row is
// written before the node is asked, so the volume is on record while the call runs. A refusal by
// the node takes the row away again.
Status Service::CreateContainerVolume(uint64_t node_id, const std::string& container_name,
                                      const http_common::CreateContainerVolumeRequest& req) {
  if (Status st = CheckNewVolume(req.Name, req.Endpoint, req.Size); !st.Ok()) return st;
  auto t = Load(node_id, container_name);
  if (!t) return t.Err();
  const models::Cri& cri = t->cri;
  // A running container cannot take a new volume, and here the request is refused and not stored
  // for later, unlike a grow or a removal.
  if (cri.Status != http_common::CRIStatusStopped && cri.Status != http_common::CRIStatusRestoring)
    return errcode::VolumeOperationError;

  models::ContainerVolume probe;
  probe.NodeID = node_id;
  probe.ContainerName = container_name;
  // Looks for the name first and the endpoint second among this container's volumes, each with its
  // own coded error. When both are taken, the caller hears about the name. The tuples hold
  // pointers, so neither strings nor errors are copied.
  for (auto [column, value, taken] : {std::tuple{"name", &req.Name, &errcode::VolumeExistsError},
                                      std::tuple{"endpoint", &req.Endpoint, &errcode::VolumeEndpointExistsError}}) {
    http_common::Queries q;
    q.query[column] = *value;
    auto n = probe.CountByQueries(db_, q);
    if (!n) return n.Err();
    if (*n > 0) return *taken;
  }

  models::ContainerVolume row;
  row.NodeID = node_id;
  row.ContainerID = cri.UUID.String();
  row.ContainerName = container_name;
  row.Name = req.Name;
  row.Desc = req.Desc;
  row.Size = req.Size;
  row.Endpoint = req.Endpoint;
  // Pending says that the node has not confirmed the volume. Update and delete refuse a row in
  // this state, as Changeable does not list it.
  row.Status = http_common::VolumeStatusPending;
  if (Status st = row.Create(db_); !st.Ok()) {
    logger::Errorf("create container volume error, %s", st.Message());
    return st;
  }
  auto set = ClientsOf(t->node);
  if (!set) return set.Err();

  cv::AddContainerVolumeRequest add;
  add.set_container_uuid(row.ContainerID);
  add.set_container_id(cri.ContainerID);
  add.set_volume_name(row.Name);
  add.set_size_mb(row.Size * kMiBPerGiB);
  auto reply = (*set)->ContainerVolume->AddContainerVolume(client::Ctx::ForOperator(), add);
  // Two kinds of failure end here: the call itself failed, or the node answered without success.
  // Only the first has an error text to pass on, hence the fixed sentence for the second.
  if (!reply || !reply->success()) {
    // The node made nothing it keeps; the name is free for another try.
    std::string text = reply ? std::string("the node did not add the volume") : AgentText(reply.Err());
    logger::Errorf("add volume failed, %s", text);
    // A failed delete is only logged: the operator needs the node's reason, which is returned in
    // either case.
    if (Status st = row.Delete(db_); !st.Ok()) logger::Errorf("delete volume failed, %s", st.Message());
    return errcode::VolumeOperationError.WithDetails(text);
  }
  // Available means present on the node but not yet mounted. ApplyContainerVolume turns it into in
  // use when the container is next run.
  row.Status = http_common::VolumeStatusAvailable;
  // The path is known only from the node's reply, which is why the row has to be written a second
  // time.
  row.HostPath = reply->device_path();
  return row.Update(db_);
}

// Changes the description, the size or both. The description is written in each case, so a request
// that only grows the volume must repeat the present one to be sure of keeping it.
Status Service::UpdateContainerVolume(uint64_t node_id, const std::string& container_name, uint64_t volume_id,
                                      const http_common::UpdateContainerVolumeRequest& req) {
  auto t = Load(node_id, container_name);
  if (!t) return t.Err();
  auto loaded = LoadVolume(volume_id, errcode::VolumeNotFound);
  if (!loaded) return loaded.Err();
  models::ContainerVolume row = std::move(*loaded);
  // The volume was found by its id alone. This comparison stops an id that belongs to another
  // container or node from being changed through this one.
  if (row.ContainerName != container_name || row.NodeID != node_id)
    return errcode::InvalidParams.WithDetails("invalid volume");
  if (row.IsRoot()) return errcode::VolumeOperationError.WithDetails("cannot update system volume");
  // Volumes never shrink. For a volume of 10 GiB, a request for 5 or 0 is refused, 10 changes only
  // the description and 20 is a grow.
  if (req.Size <= 0 || req.Size < row.Size)
    return errcode::InvalidParams.WithDetails("newSize must large than oldSize");

  // A separate record, not the loaded row, carries the update: it names the volume by node,
  // container and name and holds only what this request changes.
  models::ContainerVolume change;
  change.NodeID = row.NodeID;
  change.ContainerName = row.ContainerName;
  change.Name = row.Name;
  change.Desc = req.Desc;
  if (req.Size > row.Size) {
    if (!Changeable(row.Status))
      return errcode::VolumeOperationError.WithDetails(fmt::format("volume is {}", row.Status));
    // The volume of a running container is left alone; the wish is stored and ApplyContainerVolume
    // sends it to the node before the next run. Growing from 10 to 20 and then to 30 in the
    // meantime leaves OldSize at 10 and Size at 30.
    if (t->cri.Status == http_common::CRIStatusRunning) {
      // A second grow before the run keeps the size the volume has on the
      // node, which a refused grow returns to.
      change.OldSize = row.Status == http_common::VolumeStatusResizing ? row.OldSize : row.Size;
      change.Status = http_common::VolumeStatusResizing;
      change.Size = req.Size;
    } else {
      auto set = ClientsOf(t->node);
      if (!set) return set.Err();
      cv::ResizeContainerVolumeRequest resize;
      resize.set_container_uuid(t->cri.UUID.String());
      resize.set_container_id(t->cri.ContainerID);
      resize.set_volume_name(row.Name);
      resize.set_size_mb(req.Size * kMiBPerGiB);
      auto reply = (*set)->ContainerVolume->ResizeContainerVolume(client::Ctx::ForOperator(), resize);
      // Returns before the row is written, so a failed call leaves the old size and the old
      // description in place.
      if (!reply) return reply.Err();
      // Stored only after the node's call returned without an error, so the row does not run ahead
      // of the node.
      change.Size = req.Size;
      // A grow pending from a run that never came is done now.
      if (row.Status == http_common::VolumeStatusResizing) change.Status = http_common::VolumeStatusInuse;
    }
  }
  return change.Update(db_);
}

// A running container's volume is only marked and goes at the next run; otherwise the node's
// volume and then the row are removed here.
Status Service::DeleteContainerVolume(uint64_t node_id, const std::string& container_name, uint64_t volume_id) {
  auto t = Load(node_id, container_name);
  if (!t) return t.Err();
  auto loaded = LoadVolume(volume_id, errcode::NotFound);
  if (!loaded) return loaded.Err();
  models::ContainerVolume row = std::move(*loaded);
  // The same ownership check as in UpdateContainerVolume, needed because the id alone found the
  // row.
  if (row.ContainerName != container_name || row.NodeID != node_id)
    return errcode::InvalidParams.WithDetails("invalid volume ID");
  if (row.IsRoot()) return errcode::VolumeOperationError.WithDetails("cannot delete system volume");
  // A volume the node failed on ("error") may go too: otherwise it would
  // hold its name for ever.
  if (!Changeable(row.Status) && row.Status != http_common::VolumeStatusError)
    return errcode::VolumeOperationError.WithDetails(fmt::format("volume is {}", row.Status));
  // The volume may be mounted at this moment, so it stays on the node. The deleting status also
  // blocks further changes, because Changeable does not accept it.
  if (t->cri.Status == http_common::CRIStatusRunning) {
    models::ContainerVolume change;
    change.NodeID = row.NodeID;
    change.ContainerName = row.ContainerName;
    change.Name = row.Name;
    change.Status = http_common::VolumeStatusDeleting;
    return change.Update(db_);
  }
  auto set = ClientsOf(t->node);
  if (!set) return set.Err();
  cv::DeleteContainerVolumeRequest del;
  del.set_container_uuid(t->cri.UUID.String());
  del.set_container_id(t->cri.ContainerID);
  del.set_volume_name(row.Name);
  auto reply = (*set)->ContainerVolume->DeleteContainerVolume(client::Ctx::ForOperator(), del);
  // The row outlives a failed call, so the volume stays visible and the request can be repeated.
  // Deleting the row first could leave a volume on the node that no record names.
  if (!reply) return reply.Err();
  return row.Delete(db_);
}

// The root volume is listed along with the data volumes, since it has a row like them.
Expected<std::vector<VolumeItem>> Service::ListContainerVolume(uint64_t node_id, const std::string& container_name) {
  auto t = Load(node_id, container_name);
  if (!t) return t.Err();
  models::ContainerVolume probe;
  probe.NodeID = node_id;
  probe.ContainerName = container_name;
  auto rows = probe.List(db_);
  if (!rows) return rows.Err();
  return Aggregate(db_, t->node, t->cri, *rows);
}

Expected<VolumeItem> Service::GetContainerVolume(uint64_t node_id, const std::string& container_name,
                                                 uint64_t volume_id) {
  auto t = Load(node_id, container_name);
  if (!t) return t.Err();
  auto loaded = LoadVolume(volume_id, errcode::NotFound);
  if (!loaded) return loaded.Err();
  models::ContainerVolume row = std::move(*loaded);
  // front() is valid because Aggregate returns exactly one item for the one row passed in.
  return Aggregate(db_, t->node, t->cri, {InfoOf(row)}).front();
}

// Audit events are matched by node and container name, and names can be used again. The time
// window from the creation of this container keeps out the events of an earlier one of the same
// name.
Expected<std::vector<std::string>> Service::GetContainerVolumeOperateLogs(uint64_t node_id,
                                                                          const std::string& container_name) {
  auto t = Load(node_id, container_name);
  if (!t) return t.Err();
  using FV = models::Audit::FilterValue;
  std::map<std::string, FV> filters{
      {"start_at", FV(storage::db::Value(t->cri.CreatedAt))},
      {"event_type", FV(storage::db::Value(http_common::EventTypeVolume))},
      {"operation_type", FV(std::vector<storage::db::Value>{storage::db::Value(http_common::OperationTypeAdd),
                                                            storage::db::Value(http_common::OperationTypeUpdate),
                                                            storage::db::Value(http_common::OperationTypeDelete)})},
      {"object_name", FV(storage::db::Value(container_name))},
      {"node_id", FV(storage::db::Value(node_id))},
  };
  // Sets the upper end of that window only for a container that has been deleted; for a live one
  // it stays open.
  if (t->cri.DeletedAt) filters["end_at"] = FV(storage::db::Value(*t->cri.DeletedAt));
  auto rows = models::Audit().ListByFilter(db_, std::move(filters));
  if (!rows) {
    logger::Errorf("failed to query container operateLogs: %s", rows.Message());
    return rows.Err();
  }
  std::vector<std::string> lines;
  lines.reserve(rows->size());
  // The lines keep the order in which the query returned the events.
  for (const auto& row : *rows) lines.push_back(OperateLogLine(row));
  return lines;
}

// ---- The container life cycle's side ---------------------------------------

Status CreateRootVolume(storage::db::Executor& ex, const models::Cri& cri) {
  // Writes a record and calls no node. It starts as in use because the root exists with the
  // container and has no pending step for ApplyContainerVolume to carry out.
  models::ContainerVolume row;
  row.NodeID = cri.NodeID;
  row.ContainerName = cri.Name;
  row.ContainerID = cri.UUID.String();
  row.Name = kRootName;
  row.Desc = "root";
  row.Endpoint = kRootEndpoint;
  // A fixed figure in GiB, not read from the node; the use shown beside it comes from the
  // container sample.
  row.Size = 10;
  row.Status = http_common::VolumeStatusInuse;
  return row.Create(ex);
}

// Brings each data volume to its settled state and returns those to mount. Refused adds, grows and
// removals are recorded and the pass goes on, so one bad volume does not hold up the run. A failed
// row write or row delete stops it, as does a check the node did not answer. Rows settled before
// such a stop stay settled, and a new pass takes up the rest.
Expected<std::vector<VolumeInfo>> ApplyContainerVolume(storage::db::Executor& ex,
                                                       const service_common::ClientFactory& set,
                                                       const models::Cri& cri) {
  models::ContainerVolume probe;
  probe.NodeID = cri.NodeID;
  probe.ContainerName = cri.Name;
  auto rows = probe.List(ex);
  if (!rows) return rows.Err();
  // Removals first: a volume that replaces one of the same name (a
  // template's) is added only once the old one is gone.
  std::stable_partition(rows->begin(), rows->end(),
                        [](const VolumeInfo& v) { return v.Status == http_common::VolumeStatusDeleting; });
  const std::string uuid = cri.UUID.String();
  auto& node = *set.ContainerVolume;
  std::vector<VolumeInfo> mounts;
  // For the updates whose loss must end the pass: the failure is logged here and the caller
  // returns it.
  auto write = [&ex](const models::ContainerVolume& change) -> Status {
    Status st = change.Update(ex);
    if (!st.Ok()) logger::Errorf("update volume failed, %s", st.Message());
    return st;
  };

  for (const auto& v : *rows) {
    if (IsRoot(v.Name, v.Endpoint)) continue;
    // Two records are kept for each volume: change is what goes to the database, mounted is what
    // the caller gets. They are separate because change lacks the endpoint and, in most cases, the
    // path and size.
    models::ContainerVolume change = RowOf(cri, v);
    VolumeInfo mounted = v;
    mounted.Status = http_common::VolumeStatusInuse;
    if (v.Status == http_common::VolumeStatusPending) {
      cv::AddContainerVolumeRequest req;
      req.set_container_uuid(uuid);
      req.set_container_id(cri.ContainerID);
      req.set_volume_name(v.Name);
      req.set_size_mb(v.Size * kMiBPerGiB);
      auto reply = node.AddContainerVolume(client::Ctx::ForOperator(), req);
      if (!reply || !reply->success()) {
        logger::Errorf("add volume failed, %s", reply ? "the node did not add the volume" : reply.Message());
        // A volume the node did not make is marked as failed and left out of the mounts, and the
        // container runs without it.
        change.Status = http_common::VolumeStatusError;
      } else {
        change.Status = http_common::VolumeStatusInuse;
        change.HostPath = reply->device_path();
        // The listed row had no path from the node yet, so the copy for the caller needs it as
        // well as the database.
        mounted.HostPath = change.HostPath;
      }
      // Written before the volume joins the mounts, so a volume is handed out only when its new
      // state is on record.
      if (Status st = write(change); !st.Ok()) return st;
      if (change.Status == http_common::VolumeStatusInuse) mounts.push_back(mounted);
    } else if (v.Status == http_common::VolumeStatusResizing) {
      // Reads the whole row again for OldSize, which the listed VolumeInfo does not supply.
      models::ContainerVolume full;
      full.ID = v.ID;
      if (Status st = full.GetByID(ex); !st.Ok()) return st;
      cv::ResizeContainerVolumeRequest req;
      req.set_container_uuid(uuid);
      req.set_container_id(cri.ContainerID);
      req.set_volume_name(v.Name);
      req.set_size_mb(v.Size * kMiBPerGiB);
      auto reply = node.ResizeContainerVolume(client::Ctx::ForOperator(), req);
      // A refused grow is not fatal, as the volume still exists at its former size. If 10 to 30 is
      // refused, both the row and the mount go back to 10.
      if (!reply || !reply->success()) {
        logger::Errorf("resize volume failed, %s", reply ? reply->message() : reply.Message());
        change.Size = full.OldSize;
        mounted.Size = full.OldSize;
      }
      // Set after success and refusal alike: the grow is settled either way and is not tried again
      // at the next run.
      change.Status = http_common::VolumeStatusInuse;
      if (Status st = write(change); !st.Ok()) return st;
      // Mounted in both cases, unlike a failed add, because the data is there whatever became of
      // the grow.
      mounts.push_back(mounted);
    } else if (v.Status == http_common::VolumeStatusDeleting) {
      cv::DeleteContainerVolumeRequest req;
      req.set_container_uuid(uuid);
      req.set_container_id(cri.ContainerID);
      req.set_volume_name(v.Name);
      auto reply = node.DeleteContainerVolume(client::Ctx::ForOperator(), req);
      // When the call fails, the volume may still be on the node, so the row is kept and marked as
      // failed. From that status DeleteContainerVolume lets an operator try again.
      if (!reply) {
        logger::Errorf("delete volume failed, %s", reply.Message());
        change.Status = http_common::VolumeStatusError;
        (void)change.Update(ex);
        continue;
      }
      // The row goes only after the node's volume. If this delete fails, the status is still
      // deleting, so the next pass asks the node once more.
      if (Status st = change.Delete(ex); !st.Ok()) {
        logger::Errorf("delete volume failed, %s", st.Message());
        return st;
      }
    } else if (v.Status == http_common::VolumeStatusAvailable || v.Status == http_common::VolumeStatusInuse) {
      // These volumes should already be on the node, so the node is only asked to confirm that
      // before the path is used.
      cv::CheckContainerVolumeRequest req;
      req.set_container_uuid(uuid);
      req.set_volume_name(v.Name);
      auto reply = node.CheckContainerVolume(client::Ctx::ForOperator(), req);
      // No answer says nothing about the volume, so its status is left alone and the whole pass
      // ends. An answer that denies the volume is handled below and concerns that volume alone.
      if (!reply) {
        logger::Errorf("check volume failed, %s", reply.Message());
        return reply.Err();
      }
      if (!reply->success()) {
        // The node has no such volume: mounting its path would have Docker
        // make an empty source on the node's root disk.
        logger::Errorf("check volume failed, %s", reply->message());
        change.Status = http_common::VolumeStatusError;
        if (Status st = write(change); !st.Ok()) return st;
        continue;
      }
      // The first run after the volume was added moves it to in use. One that is in use already
      // needs no write.
      if (v.Status == http_common::VolumeStatusAvailable) {
        change.Status = http_common::VolumeStatusInuse;
        if (Status st = write(change); !st.Ok()) return st;
      }
      // Reached only by volumes the node has confirmed, with the path from the row.
      mounts.push_back(mounted);
    }
    // "error": left for the operator, never mounted.
  }
  return mounts;
}

// One call covers all volumes the node holds for this container, so rows are neither read nor
// changed, and volumes whose rows are marked as failed are included in the request.
Status RemoveVolumesFromNode(const models::Cri& cri, const service_common::ClientFactory& set) {
  cv::RemoveContainerAllVolumeRequest req;
  req.set_container_uuid(cri.UUID.String());
  req.set_container_id(cri.ContainerID);
  if (auto reply = set.ContainerVolume->RemoveContainerAllVolume(client::Ctx::ForOperator(), req); !reply) {
    logger::Errorf("remove all volume failed, %s", reply.Message());
    return reply.Err();
  }
  return Status::OK();
}

Status RemoveContainerVolumes(storage::db::Executor& ex, const models::Cri& cri,
                              const service_common::ClientFactory& set) {
  // The node comes first: if it fails, the rows remain and the removal can be repeated. With the
  // rows gone first, a failure would leave volumes on the node without a record.
  if (Status st = RemoveVolumesFromNode(cri, set); !st.Ok()) return st;
  // Node and container name select the rows, so the root volume's row is removed with the others.
  models::ContainerVolume all;
  all.NodeID = cri.NodeID;
  all.ContainerName = cri.Name;
  // When this fails, the node's volumes are already gone while the rows remain. The error is
  // returned so that the caller does not take the removal as complete.
  if (Status st = all.BatchDelete(ex); !st.Ok()) {
    logger::Errorf("remove volume record failed, %s", st.Message());
    return st;
  }
  return Status::OK();
}

}  // namespace server::service::volume
