// Container records: install, list, uninstall and the small reads.
#include "internal/server/service/container/cri.h"

#include "internal/server/service/service-common/long_calls.h"

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/server/service/container/values.h"
#include "pkg/errcode/errcode.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/storage/db/models/stats.h"
#include "pkg/storage/db/statement.h"
#include "pkg/utils/json_parse.h"
#include "pkg/uuid/uuid.h"

namespace server::service::container {

namespace client = service_common::client;
using nlohmann::json;

namespace {

// Rounded to one decimal place, halves away from zero.
double Round1(double v) { return std::round(v * 10) / 10; }

// A missing key or a value that is not a number reads as 0, so a sample lacking one field still
// adds up instead of throwing.
double Num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

// Running sums for one container. They start at zero, so the first volume found for a UUID can be
// added without a check that the entry exists.
struct VolumeUse {
  double total = 0, used = 0;
};

// Container volumes from a host sample, by container UUID: the third path
// element from the end names the container.
std::map<std::string, VolumeUse> VolumesOf(const std::string& metrics) {
  // An unreadable sample gives an empty map rather than an error, and the list then counts no
  // volume space for its containers.
  std::map<std::string, VolumeUse> out;
  json j = utils::ParseJSONOrDiscarded(metrics);
  if (j.is_discarded()) {
    logger::Errorf("unmarshal system stats err: %s", "not JSON");
    return out;
  }
  // The shape is checked before the loop because indexing a JSON value of the wrong type throws.
  if (!j.is_object() || !j.contains("dv") || !j["dv"].is_array()) return out;
  for (const auto& v : j["dv"]) {
    if (!v.is_object() || !v.contains("path") || !v["path"].is_string()) continue;
    std::vector<std::string> parts;
    std::string p = v["path"].get<std::string>();
    size_t i = 0;
    // Splits on every slash and keeps empty parts: "/data/u1/vol/_data" becomes "", "data", "u1",
    // "vol", "_data", and the third from the end is "u1". A trailing slash would add an empty last
    // part and shift the key by one.
    while (true) {
      size_t k = p.find('/', i);
      parts.push_back(p.substr(i, k == std::string::npos ? std::string::npos : k - i));
      if (k == std::string::npos) break;
      i = k + 1;
    }
    if (parts.size() < 3) continue;
    // Several volumes of one container fall under the same key and are summed.
    auto& u = out[parts[parts.size() - 3]];
    u.total += Num(v, "dt");
    u.used += Num(v, "du");
  }
  return out;
}

}  // namespace

void Cri::Background(std::function<void()> task) { utils::SubmitOrRun(background_, std::move(task)); }

// Success means only that the rows are committed and the pull is queued. How the pull ended is
// told later by the row's Status, which leaves "installing" when the task finishes.
Status Cri::InstallContainer(uint64_t node_id, const std::string& image_name, const std::string& image_tag,
                             const std::string& name, const std::string& description) {
  if (Status st = CheckContainerName(name); !st.Ok()) return st;
  models::Image image;
  image.Name = image_name;
  image.Version = image_tag;
  // The image must already be on record under this name and version. The lookup fills in
  // RegistryUrl, which is stored as the row's RegistryImage and is the reference the node pulls.
  if (Status st = image.GetImageByNameAndVersion(db_); !st.Ok()) return st;
  auto node = LoadNode(db_, node_id);
  if (!node) return node.Err();

  // The row and its companions together: a failure leaves nothing behind,
  // so the name stays free.
  models::Cri cri;
  Status st = db_.Transaction([&](storage::db::Tx& tx) -> Status {
    models::Cri probe;
    probe.NodeID = node_id;
    auto count = probe.CountByNodeID(tx);
    if (!count) return count.Err();
    // Zero means no limit. With a limit of 3, a node that already has 3 rows refuses the next one,
    // and the refusal ends the transaction before a row is written.
    if (node->MaxContainer != 0 && *count >= node->MaxContainer) return errcode::MaxContainerExceedError;
    // The record is declared outside the lambda because its ID and RegistryImage are needed after
    // the commit. Resetting it here makes the body start from a blank record each time it runs.
    cri = models::Cri();
    cri.NodeID = node_id;
    cri.Name = name;
    cri.Description = description;
    cri.ImageName = image_name;
    cri.ImageTag = image_tag;
    cri.RegistryImage = image.RegistryUrl;
    cri.Status = http_common::CRIStatusInstalling;
    // This comes before the companion rows, since they take cri.ID and cri.UUID, and neither is
    // set by hand here.
    if (Status s = cri.Create(tx); !s.Ok()) return s;
    models::CriEnvironment env;
    env.ContainerID = cri.ID;
    env.Key = "UUID";
    env.Value = cri.UUID.String();
    if (Status s = env.Create(tx); !s.Ok()) return s;
    models::ContainerSecurityMode mode;
    mode.NodeID = node_id;
    mode.Name = name;
    if (Status s = mode.Create(tx); !s.Ok()) return s;
    // The two companions link back differently: the environment row holds the numeric row ID,
    // while this one holds the UUID in its ContainerID. ListContainers looks the system volume up
    // by the same UUID.
    models::ContainerVolume root;
    root.NodeID = node_id;
    root.ContainerName = name;
    root.ContainerID = cri.UUID.String();
    root.Name = "-";
    root.Desc = "root";
    root.Endpoint = "/";
    root.Size = 10;
    root.Status = "inuse";
    return root.Create(tx);
  });
  if (!st.Ok()) return st;

  Status queued = service_common::SubmitLongCall(
      background_, [db = &db_, clients = &clients_, ip = node->IP, id = cri.ID, ref = cri.RegistryImage] {
        // The task runs after the request may have ended, so it works on its own copies of the
        // address, row ID and image reference. The database and the clients are held by pointer
        // and must outlive the pool's tasks. The fresh record carries just the ID and the Status
        // to write.
        models::Cri row;
        row.ID = id;
        auto agent = clients->GetClientFactory(ip);
        // The preset error stands when no client for the node can be had, so that case ends as a
        // failed install too.
        Status pulled = errcode::GetGrpcClientError;
        if (agent) {
          docker::InstallRequest req;
          req.set_image(ref);
          auto r = agent->DockerClient->Install(client::Ctx::ForOperator(), req);
          pulled = r ? Status::OK() : r.Err();
        }
        if (pulled.Ok()) {
          row.Status = http_common::CRIStatusStopped;
        } else {
          logger::Errorf("GRPC: Install container error: %s \n", pulled.Message());
          row.Status = http_common::CRIStatusInstallFailed;
        }
        if (Status w = row.UpdateStatus(*db); !w.Ok())
          logger::Errorf("install container: status %s not written: %s", row.Status, w.Message());
      });
  // No task will ever move this row on if the queue refuses it, so it is marked failed here
  // instead of staying "installing". The row itself is kept, and the caller gets the refusal.
  if (!queued.Ok()) {
    models::Cri row;
    row.ID = cri.ID;
    row.Status = http_common::CRIStatusInstallFailed;
    if (Status w = row.UpdateStatus(db_); !w.Ok())
      logger::Errorf("install container: status %s not written: %s", row.Status, w.Message());
  }
  return queued;
}

// Merges the database rows with the stored host sample, the agent's container list and the stored
// container stats. Only the node, the rows and the total can fail the request; trouble with the
// other sources is logged or passed over, and the fields they feed keep their earlier values.
Expected<ContainerList> Cri::ListContainers(uint64_t node_id, const http_common::Queries& q) {
  auto node = LoadNode(db_, node_id);
  if (!node) return node.Err();

  std::map<std::string, VolumeUse> volumes;
  models::SystemStats sys;
  if (Status st = sys.Get(db_, node->IP); !st.Ok())
    logger::Errorf("get node metrics error: %s \n", st.Message());
  else
    volumes = VolumesOf(sys.Metrics);

  models::Cri probe;
  probe.NodeID = node_id;
  auto rows = probe.ListByNodeID(db_, q);
  if (!rows) return rows.Err();
  ContainerList out;
  if (rows->empty()) return out;
  // The total is the database's count of matching rows, whatever the agent
  // answers; a count that cannot be read fails the list.
  auto total = probe.Count(db_, q.query);
  if (!total) return total.Err();
  out.Total = *total;
  out.Containers = std::move(*rows);

  auto agent = clients_.GetClientFactory(node->IP);
  // Without a client, or with a failed or empty answer, the rows go out with their stored status
  // and none of the details filled in below.
  if (!agent) return out;
  auto listed = agent->DockerClient->ListContainer(client::Ctx::Background(), docker::EmptyRequest());
  if (!listed || listed->containers().empty()) return out;
  std::map<std::string, std::string> states;
  for (const auto& c : listed->containers()) {
    std::string n = c.name();
    // Docker reports names with a leading slash, so "/web" is cut to "web" to match the stored
    // name.
    if (!n.empty() && n[0] == '/') n.erase(0, 1);
    states[n] = c.status();
  }

  std::map<std::string, json> stats;
  models::ContainerStats cs;
  if (Status st = cs.Get(db_, node->IP); !st.Ok()) {
    logger::Errorf("GRPC: List container metrics error: %s \n", st.Message());
  } else {
    json j = utils::ParseJSONOrDiscarded(cs.Metrics);
    if (j.is_array()) {
      // Keyed by container name; if a name occurs twice in the sample, the later entry wins.
      for (auto& e : j)
        if (e.is_object() && e.contains("n") && e["n"].is_string()) stats[e["n"].get<std::string>()] = e;
    } else {
      logger::Errorf("GRPC: List container metrics error: %s \n", "not a list");
    }
  }
  bool with_nets = false;
  // Any non-empty value switches the networks on; its content is not read.
  if (auto it = q.query.find("with_nets"); it != q.query.end() && !it->second.empty()) with_nets = true;

  for (auto& item : out.Containers) {
    VolumeUse vol;
    if (auto it = volumes.find(item.UUID); it != volumes.end()) vol = it->second;
    // The agent's state wins over the stored one. A container the agent does not report cannot be
    // running, so a stored "running" is shown as stopped, while "installing" or "install_failed"
    // stays as it is. This changes the answer only, not the row.
    if (auto it = states.find(item.Name); it != states.end() && !it->second.empty())
      item.Status = it->second;
    else if (item.Status == http_common::CRIStatusRunning)
      item.Status = http_common::CRIStatusStopped;
    if (auto envs = probe.ListEnvs(db_, item.ID)) item.Envs = std::move(*envs);
    if (auto dirs = probe.ListShareDirectories(db_, item.ID)) item.ShareDirectories = std::move(*dirs);
    // Used for the disk size when the container has no stats entry, so the result of the read is
    // not checked.
    http_common::VolumeInfo root;
    (void)probe.GetSystemVolume(db_, node_id, item.UUID, root);
    if (with_nets) {
      logger::Infof("thrift sdk need networks!");
      models::ContainerNetwork n;
      n.NodeID = node_id;
      n.ContainerName = item.Name;
      if (auto nets = n.ListByNodeIDAndContainerName(db_)) {
        for (const auto& r : *nets)
          item.Networks.push_back({r.ID, r.Name, r.IP, r.Netmask, r.Gateway, r.Mac, r.PlatformNetwork});
      }
    }
    auto unread = storage::db::Count(db_, storage::db::Statement::Of<models::Alert>()
                                              .Eq("node_id", node_id)
                                              .Eq("readed", false)
                                              .Eq("alert_type", "container")
                                              .Eq("alert_object", item.Name));
    if (unread)
      item.UnreadAlerts = *unread;
    else
      logger::Errorf("get alert count by container err: %s", unread.Message());
    // Stays "stopped" unless the agent answers and the process tree holds app.sh. This is one
    // agent call per listed container, made in turn, so a long page takes longer.
    item.ProcessStats = "stopped";
    export_::ProcessDetailReq preq;
    preq.set_sessionid(node->IP);
    preq.set_containername(item.Name);
    if (auto procs = agent->ExportClient->GetContainerProcess(client::Ctx::Background(), preq);
        procs && HasAppSHProcess(*procs))
      item.ProcessStats = "running";
    if (auto it = stats.find(item.Name); it != stats.end()) {
      const json& s = it->second;
      item.CPUUsage = Num(s, "c");
      item.MemoryUsage = Num(s, "mu");
      item.MemoryTotal = Num(s, "mtot");
      // The container's own disk figures and its volumes' are added before rounding: 10.04 and
      // 5.23 make 15.27, shown as 15.3.
      item.DiskSize = Round1(Num(s, "dt") + vol.total);
      item.DiskUsage = Round1(Num(s, "du") + vol.used);
      item.DiskReadIOPS = Num(s, "dr");
      item.DiskWriteIOPS = Num(s, "dw");
      item.NetworkBandwidthUpload = Num(s, "ns");
      item.NetworkBandwidthDownload = Num(s, "nr");
    } else {
      // With no stats entry the size is the root volume's plus the sampled volumes', and the usage
      // covers the volumes alone. The CPU, memory, IOPS and bandwidth fields are left untouched.
      item.DiskSize = Round1(static_cast<double>(root.Size) + vol.total);
      item.DiskUsage = vol.used;
    }
  }
  return out;
}

// Walks the process tree depth first with its own stack, so a deep tree costs no recursion.
// Children are pushed in reverse to be visited in the reply's order. The match is a substring of
// the command text, so "sh /opt/app.sh start" counts, and so does "myapp.sh". The stack holds
// pointers into the reply, which must not change meanwhile.
bool HasAppSHProcess(const export_::ProcessDetailRes& reply) {
  std::vector<const export_::ProcessDetail*> stack;
  for (int i = reply.process_size() - 1; i >= 0; --i) stack.push_back(&reply.process(i));
  while (!stack.empty()) {
    const auto* p = stack.back();
    stack.pop_back();
    if (p->common().find("app.sh") != std::string::npos) return true;
    for (int i = p->children_size() - 1; i >= 0; --i) stack.push_back(&p->children(i));
  }
  return false;
}

// The node is cleared first and the database after it. A failure to reach the agent, remove the
// container or remove its volumes returns early, while the container's row still exists to be
// found by another attempt.
Status Cri::UninstallContainer(uint64_t node_id, const std::string& name) {
  auto t = Find(db_, node_id, name);
  if (!t) return t.Err();
  // Counted while this container's own row still exists, so 1 means nobody else uses the image and
  // force_remove is set below, while 2 means another container shares it and the flag stays off.
  auto users = t->cri.GetCountByRegistryImage(db_);
  if (!users) return users.Err();
  StopPolicy(*t);
  auto agent = AgentOf(clients_, t->node);
  if (!agent) return agent.Err();
  docker::UninstallRequest req;
  req.set_container_id(t->cri.ContainerID);
  req.set_image(t->cri.RegistryImage);
  req.set_force_remove(*users <= 1);
  if (auto r = (*agent)->DockerClient->Uninstall(client::Ctx::ForOperator(), req); !r) {
    logger::Errorf("GRPC: Uninstall container error: %s \n", r.Message());
    return r.Err();
  }
  if (Status st = hooks_.Volumes().RemoveAll(*t); !st.Ok()) {
    logger::Errorf("Remove container volume error: %s \n", st.Message());
    return st;
  }
  hooks_.Net().OnUninstall(*t);

  // Every row of the container goes now, in this request: a container
  // installed again under the same name right after keeps its own rows.
  const auto& c = t->cri;
  // From here to the transaction a failed delete is logged or ignored and the work goes on, since
  // the container is already gone from the node. Only the last transaction decides the result.
  if (Status st = c.DeleteEnvs(db_); !st.Ok()) logger::Warnf("delete container envs: %s", st.Message());
  if (Status st = c.DeleteNetworks(db_); !st.Ok()) logger::Warnf("delete container networks: %s", st.Message());
  models::ContainerFile files;
  files.NodeID = node_id;
  files.Name = name;
  if (Status st = files.DeleteByNodeIDAndName(db_); !st.Ok())
    logger::Errorf("Failed to delete key file entries from DB: %s", st.Message());
  models::ContainerProc procs;
  procs.NodeID = node_id;
  procs.Name = name;
  if (Status st = procs.DeleteByNodeIDAndName(db_); !st.Ok())
    logger::Errorf("Failed to delete process entries from DB: %s", st.Message());
  models::ContainerSecurityMode mode;
  mode.NodeID = node_id;
  mode.Name = name;
  // The record is loaded by node and name before it can be deleted, so a container without one
  // ends in the log line and not in a failed uninstall.
  if (Status st = mode.GetByNodeIDAndName(db_); !st.Ok()) {
    logger::Errorf("Failed to get container security mode : %s", st.Message());
  } else if (Status d = mode.Delete(db_); !d.Ok()) {
    logger::Errorf("Failed to delete container security mode: %s", d.Message());
  }
  (void)CleanHaConfig(name, node_id);
  if (Status st = c.DeleteNetworkWhiteList(db_); !st.Ok()) logger::Warnf("delete whitelist rows: %s", st.Message());
  c.DeleteAlerts(db_);
  // The row goes together with the rows that a start's delayed work or a
  // stop under way may still write: they write only under this row's lock.
  Status deleted = db_.Transaction([&](storage::db::Tx& tx) -> Status {
    if (Status st = c.Delete(tx); !st.Ok()) return st;
    return hooks_.Net().DeleteWithRow(tx, *t);
  });
  if (!deleted.Ok()) return deleted;

  // The Docker container is gone; the module forgets its id too.
  Background([agent = *agent, id = c.ContainerID, name] {
    // The task owns copies of the agent handle, the id and the name, because the row is already
    // deleted and the request may be over. A failure here can only be logged.
    logger::Infof("Starting async container security policy removal: ContainerID=%s", id);
    // Only the id is set. The other fields keep their protobuf defaults, and those are what switch
    // the mode off.
    docker::CriSecModeRequest off;
    off.set_container_id(id);
    if (auto r = agent->DockerClient->SetCriSecMode(client::Ctx::ForOperator(), off); !r)
      logger::Errorf("GRPC: Failed to disable security mode for container %s: %s", id, r.Message());
    logger::Infof("Security policy removal completed for container: %s", name);
  });
  return Status::OK();
}

Status Cri::CleanHaConfig(const std::string& name, uint64_t node_id) {
  models::Ha ha;
  ha.NodeID = node_id;
  ha.ContainerName = name;
  if (Status st = ha.Get(db_); !st.Ok()) {
    // Having no HA record is the normal case for many containers and counts as success; other read
    // errors are passed on.
    if (st.Is(errcode::ErrorKind::kNotFound)) return Status::OK();
    return st;
  }
  return ha.Delete(db_);
}

Expected<TerminalResponse> Cri::RemoteTerminal(uint64_t node_id, const std::string& name) {
  auto t = Find(db_, node_id, name);
  if (!t) return t.Err();
  // Built from the database row and the fixed port alone. The node is not asked, so an answer does
  // not show that the container is running.
  return TerminalResponse{t->cri.ContainerID, "tcp://" + t->node.IP + ":" + std::to_string(kTerminalPort)};
}

Expected<GetContainerImageVersResponse> Cri::GetContainerImageVersV3(uint64_t node_id, const std::string& name,
                                                                     const http_common::Queries& q) {
  auto t = Find(db_, node_id, name);
  if (!t) return t.Err();
  models::Image probe;
  probe.Name = t->cri.ImageName;
  auto images = probe.ListApprovedImageByName(db_, q);
  if (!images) return images.Err();
  GetContainerImageVersResponse out{t->cri.ImageName, t->cri.ImageTag, {}};
  // Leaves out the version in use: with tag 1.2 and approved versions 1.1, 1.2 and 1.3, the answer
  // lists 1.1 and 1.3. The comparison is exact, so "v1.2" would be listed as another version.
  for (const auto& i : *images)
    if (i.Version != t->cri.ImageTag) out.Versions.push_back(i.Version);
  return out;
}

Expected<CriInfoResponse> Cri::GetCriInfoByUUID(const std::string& text) {
  // Malformed text is refused here, before the database is asked.
  auto parsed = uuid::UUID::Parse(text);
  if (!parsed) return parsed.Err();
  models::Cri c;
  c.UUID = *parsed;
  if (Status st = c.GetByUUID(db_); !st.Ok()) return st;
  return CriInfoResponse{c.ID, c.Name, c.UUID.String(), c.NodeID, c.ContainerID};
}

// Returns the Docker id as stored in the row, without asking the node for it.
Expected<std::string> Cri::GetContainerID(uint64_t node_id, const std::string& name) {
  auto c = LoadContainer(db_, node_id, name);
  if (!c) return c.Err();
  return c->ContainerID;
}

}  // namespace server::service::container
