// Alerts: the two messages agents post, the alert lists and counts, read
// flags, and the per-node thresholds.
#include "internal/server/service/node/alert_rate.h"
#include "internal/server/service/node/node.h"

#include <map>

#include <nlohmann/json.hpp>

#include "internal/server/service/node/samples.h"
#include "pkg/query/query.h"
#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/stats.h"
#include "pkg/utils/json_parse.h"
#include "pkg/utils/net.h"

namespace server::service::node {

namespace models = storage::db::models;

namespace {

// Fills what both kinds of agent message share. The container reference is left to the caller:
// CreateAlertMessage sets ContainerId from a row, CreateSafeAlertMessage sets ContainerIdStr from
// the message.
models::Alert ContainerAlert(const models::Node& node, const http_common::MessageQuery& m) {
  models::Alert a;
  a.AlertType = "container";
  a.NodeId = node.ID;
  a.NodeName = node.Name;
  a.AlertObject = m.ContainerName;
  a.Message = AlertMessageText(m.Message);
  return a;
}

// The node's alerts that the filters select, unpaged; a failed count is 0.
int64_t CountAlerts(storage::db::DB& db, uint64_t node_id, const http_common::Query& filters) {
  return query::Count(db, storage::db::Statement::Of<models::Alert>().Eq("node_id", node_id), filters).ValueOr(0);
}

// Status is the inverse of the read flag: 1 while the alert is unread, 0 once it was read.
http_common::HomeAlertMessage HomeItem(const models::Alert& a) {
  http_common::HomeAlertMessage m;
  m.ID = a.Id;
  m.Status = a.Readed ? 0 : 1;
  m.Message = a.Message;
  m.AlermType = -1;
  m.CTime = a.CreatedAt;
  m.UTime = a.UpdatedAt;
  return m;
}

}  // namespace

// Finds the node by the sender's address. The exact text is looked up first, and only when that
// yields no row are the nodes scanned with SameIP. A source that is no IP address is refused
// before the database is asked, with the same ForbiddenError an unknown address gets.
Expected<models::Node> Service::NodeOfSender(const std::string& source) {
  if (!utils::IsIP(source)) return errcode::ForbiddenError;
  models::Node n;
  n.IP = source;
  if (Status st = n.GetNodeByIP(db_); st.Ok()) return n;
  // The stored text may spell the address another way.
  auto nodes = n.ListEntity(db_);
  if (!nodes) return nodes.Err();
  for (auto& candidate : *nodes)
    if (utils::SameIP(candidate.IP, source)) return std::move(candidate);
  return errcode::ForbiddenError;
}

// The message carries the agent's container id as text, while the alert refers to the container's
// row. The row is therefore looked up within this node first, and without one the call fails and
// no alert is stored.
Status Service::CreateAlertMessage(const models::Node& node, const http_common::MessageQuery& m) {
  models::Cri cri;
  cri.NodeID = node.ID;
  cri.ContainerID = m.ContainerIDStr;
  auto found = cri.GetByNodeAndContainerID(db_);
  if (!found) return found.Err();
  models::Alert a = ContainerAlert(node, m);
  a.ContainerId = found->ID;
  return a.Create(db_);
}

// Unlike CreateAlertMessage, this looks up no container row: the id text is stored as it came, so
// the alert is kept even when no row has that id.
Status Service::CreateSafeAlertMessage(const models::Node& node, const http_common::MessageQuery& m) {
  models::Alert a = ContainerAlert(node, m);
  a.ContainerIdStr = m.ContainerIDStr;
  return a.Create(db_);
}

Expected<http_common::AlertMessageResponse> Service::ListNodeAlertMessages(uint64_t node_id,
                                                                           const http_common::Queries& q) {
  http_common::AlertMessageResponse out;
  // Counts the matches over all pages. A failed count reads 0 and does not stop the listing,
  // whereas a failed list below ends the call.
  out.Count = CountAlerts(db_, node_id, q.query);
  auto alerts = models::Alert().List(db_, node_id, q);
  if (!alerts) return alerts.Err();
  for (const auto& a : *alerts) {
    http_common::NodeAlertMessage m;
    m.ID = a.Id;
    m.NodeName = a.NodeName;
    m.ResourceName = a.AlertObject;
    m.AlertType = a.AlertType;
    m.CreateTime = a.CreatedAt;
    m.LastTime = a.UpdatedAt;
    m.Message = a.Message;
    m.Readed = a.Readed;
    out.Messages.push_back(std::move(m));
  }
  return out;
}

// Splits the listed alerts by type into HAlarms (node) and CAlarms (container, with the
// container's name). An alert of another type would still count in Total and Nums but appear in
// neither list. The caller must set q.pager, which is dereferenced here.
Expected<http_common::AlertsMessageResponse> Service::ListAlertsMessage(uint64_t node_id,
                                                                        const http_common::Queries& q) {
  http_common::AlertsMessageResponse out;
  out.Total = CountAlerts(db_, node_id, q.query);
  auto alerts = models::Alert().ListAlert(db_, node_id, q);
  if (!alerts) return alerts.Err();
  out.Message = "Get alarms success";
  out.Nums = static_cast<int64_t>(alerts->size());
  int64_t size = q.pager->PageSize;
  // Rounds up, so a partly filled last page counts: 41 alerts at 20 a page give (41 + 19) / 20 = 3
  // pages, and 40 give 2. The size check keeps a page size of 0 from dividing by zero.
  out.Pages = size > 0 ? (out.Total + size - 1) / size : 0;
  out.Page = q.pager->Page;
  for (const auto& a : *alerts) {
    if (a.AlertType == "node") out.HAlarms.push_back(HomeItem(a));
    if (a.AlertType == "container") out.CAlarms.push_back({HomeItem(a), a.AlertObject});
  }
  return out;
}

// CountGroupNode gives a group per node and alert type, so a node can come up twice; the map
// merges its groups into one entry. The result is in ascending node id order, and a node with no
// group has no entry.
std::vector<http_common::AlertCount> Service::GetAlertMessageCount() {
  std::map<uint64_t, http_common::AlertCount> by_node;
  for (const auto& g : models::Alert().CountGroupNode(db_)) {
    auto& c = by_node[g.NodeId];
    c.NodeID = g.NodeId;
    if (g.AlertType == "node") c.Count = g.Count;
    if (g.AlertType == "container") c.ContainerCount = g.Count;
  }
  std::vector<http_common::AlertCount> out;
  for (auto& [_, c] : by_node) out.push_back(c);
  return out;
}

// Joins two sources: the thresholds come from the node's row, the totals from its newest host
// sample, which is found by the node's IP. Without a sample that holds all three numbers the whole
// call fails, thresholds included.
Expected<http_common::NodeAlertThreshold> Service::GetNodeAlertThreshold(uint64_t id) {
  models::Node n;
  n.ID = id;
  if (Status st = n.Get(db_); !st.Ok()) return st;
  models::SystemStats row;
  if (Status st = row.Get(db_, n.IP); !st.Ok()) return st;
  auto j = utils::ParseJSONOrDiscarded(row.Metrics);
  if (!j.is_object()) return Status::Fail("the newest host sample does not decode");
  auto ctotal = SampleNumber(j, "ctotal"), m = SampleNumber(j, "m"), d = SampleNumber(j, "d");
  if (!ctotal || !m || !d) return Status::Fail("the newest host sample does not decode");
  http_common::NodeAlertThreshold t;
  t.CPUThreshold = n.CPUThreshold;
  t.MemoryThreshold = n.MemoryThreshold;
  t.DiskThreshold = n.DiskThreshold;
  t.CPUTotal = static_cast<int64_t>(*ctotal);
  // Scaled before the cast drops the fraction: an m of 15.5 gives 15872, while casting first would
  // give 15360.
  t.MemoryTotal = static_cast<int64_t>(1024 * *m);
  t.DiskTotal = static_cast<int64_t>(*d);
  return t;
}

// A negative threshold means "leave as stored", so a caller can change one and pass -1 for the
// others; 0 is a value like any other and is written. The totals in `t` are ignored.
Status Service::UpdateNodeAlertThreshold(uint64_t id, const http_common::NodeAlertThreshold& t) {
  models::Node n;
  n.ID = id;
  if (Status st = n.Get(db_); !st.Ok()) return st;
  if (t.CPUThreshold >= 0) n.CPUThreshold = t.CPUThreshold;
  if (t.MemoryThreshold >= 0) n.MemoryThreshold = t.MemoryThreshold;
  if (t.DiskThreshold >= 0) n.DiskThreshold = t.DiskThreshold;
  return n.Update(db_);
}

Status Service::MarkAlertRead(uint64_t alert_id) {
  models::Alert a;
  a.Id = alert_id;
  return a.UpdateAlertReaded(db_);
}

// Marks the alerts one by one and stops at the first failure: with ids 1, 2, 3 and a failure at 2,
// alert 1 stays read and 3 is not tried. An empty list is OK.
Status Service::MarkAlertsRead(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids)
    if (Status st = MarkAlertRead(id); !st.Ok()) return st;
  return {};
}

}  // namespace server::service::node
