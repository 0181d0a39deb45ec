/*
 * Answers the node routes by turning the path, query and body of a request into arguments of the
 * node service, and the service's result into a reply. A failed check or parse ends the handler at
 * once, before the service does the requested work. The service object is built for each request
 * from the shared database, configuration and clients. The alert rate is different: it outlives a
 * request and is shared by the two routes on which agents report alerts. Those two run through one
 * common function, which first ties the sender's address to a registered node.
 */
#include "internal/server/api/node/node.h"

#include "internal/server/api/handler.h"
#include "internal/server/service/node/node.h"
#include "pkg/logger/logger.h"
#include "pkg/response/response.h"
#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/utils/net.h"

namespace server::api::node {

namespace svc = service::node;
using errcode::ErrorKind;

namespace {

// POST /nodes and PUT /nodes/:id take textual IPv4 and IPv6 addresses only.
bool CheckAddress(Call& call, const std::string& ip) {
  // On false the reply has already been sent, so the caller must return without another one.
  if (utils::IsIP(ip)) return true;
  call.Fail(errcode::InvalidParams);
  return false;
}

// A key file needs a path and at least one protection.
bool CheckKeyFile(Call& call, const http_common::NodeKeyFile& f) {
  if (f.AbsolutePath.empty()) {
    call.Fail(errcode::InvalidParams.WithDetails("字段不能为空"));
    return false;
  }
  // One protection is enough: delete on and modify off passes, both off is refused.
  if (!f.DeleteProtection && !f.ModifyProtection) {
    call.Fail(errcode::InvalidParams.WithDetails("保护权限不能为空"));
    return false;
  }
  return true;
}

// Answers a missing record NotFound, any other failure as the conventions
// say.
void FailFound(Call& call, const errcode::Status& st) {
  // A failure with a code keeps that code even if its kind is kNotFound; only an uncoded one is
  // turned into the general NotFound.
  if (!st.Coded() && st.Is(ErrorKind::kNotFound)) return call.Fail(errcode::NotFound);
  call.Fail(st);
}

// The list query of the conditional alert list.
http_common::Queries AlertQuery(const http_common::AlertListRequest& req) {
  // The query must come with a pager already in place, because the lines below write through it.
  http_common::Queries q;
  // Zero means "not given" for size and page. A request with Nums 0, Page 3 and ReadType 2 gives
  // size 10, page 3 and "readed" set to "false".
  q.pager->PageSize = req.Nums == 0 ? 10 : static_cast<int>(req.Nums);
  q.pager->Page = req.Page == 0 ? 1 : static_cast<int>(req.Page);
  if (!req.NodeName.empty()) q.query["node_name"] = req.NodeName;
  // Values other than 1 and 2 add no filter, so read and unread alerts are both listed; EntityType
  // below works the same way.
  if (req.ReadType == 1) q.query["readed"] = "true";
  if (req.ReadType == 2) q.query["readed"] = "false";
  if (req.EntityType == 1) q.query["alert_type"] = "node";
  if (req.EntityType == 2) q.query["alert_type"] = "container";
  // A time of 0 leaves that side of the range open, so the alerts of the epoch second itself
  // cannot be asked for by number.
  if (req.StartTime != 0) q.query["start_at"] = std::to_string(req.StartTime);
  if (req.EndTime != 0) q.query["end_at"] = std::to_string(req.EndTime);
  if (req.Asc) q.query["asc"] = "true";
  return q;
}

using AlertOp = errcode::Status (svc::Service::*)(const storage::db::models::Node&, const http_common::MessageQuery&);

// The agents' alert POSTs: only from a registered node's own address, about
// that node, before any other work.
void AgentAlert(web::Context& c, svc::Service s, AlertOp op, const char* log_format, svc::AlertRate& rate) {
  Call call(c, log_format);
  // The node is found by the address of the connection, not by anything in the body, so an unknown
  // sender is turned away before its body is parsed.
  auto node = s.NodeOfSender(c.ClientIP());
  if (!node) return call.Fail(node.Err());
  // The limit is asked per node id, so it needs the lookup above, and it comes before the binding
  // so that a refused message costs no parsing.
  if (!rate.Allow(node->ID)) return call.Fail(errcode::TooManyRequests);
  http_common::MessageQuery m;
  if (!call.Bind(m)) return;
  // The address in the message must match the sender's, or a node could raise alerts about another
  // one.
  if (!utils::SameIP(m.IP, c.ClientIP())) return call.Fail(errcode::ForbiddenError);
  // `op` is the only difference in the work of the two alert routes; it receives the node found
  // above, so it need not look it up again.
  call.Reply((s.*op)(*node, m));
}

}  // namespace

void Node::CreateNode(web::Context& c) const {
  Call call(c, "CreateNode error: %s");
  http_common::CreateNodeRequest req;
  // The address is checked only once the body is bound, since `req.IP` has no useful value before
  // that.
  if (!call.Bind(req) || !CheckAddress(call, req.IP)) return;
  auto id = svc::Service(db_, cfg_, clients_).Create(req.Name, req.Description, req.IP);
  if (!id) return call.Fail(id.Err());
  call.Data(http_common::CreateNodeResponse{*id});
}

const QuerySpec& Node::GetNodeListQuery() {
  // The allowed query is derived from the model's table definition, so a change to that schema can
  // change this route's parameters.
  static const QuerySpec query_params = ListSpec(storage::db::models::Node::Schema().def());
  return query_params;
}

const QuerySpec& Node::ListNodeAlertsMessageQuery() {
  static const QuerySpec query_params = ListSpec(storage::db::models::Alert::Schema().def());
  return query_params;
}

void Node::GetNodeList(web::Context& c) const {
  Call call(c, "GetNodeList error: %s");
  // The configured paging settings and the published description are both applied here, so the
  // service receives a query that is already checked.
  auto q = call.ListQuery(cfg_.Page, GetNodeListQuery());
  if (!q) return;
  call.Reply(svc::Service(db_, cfg_, clients_).List(*q));
}

void Node::GetNodeDetail(web::Context& c) const {
  Call call(c, "GetNodeDetail error: %s");
  auto id = call.PathID("id");
  if (!id) return;
  auto item = svc::Service(db_, cfg_, clients_).GetNodeDetail(*id);
  // The lookup uses `FailFound` so that a missing node is answered NotFound rather than as a
  // general failure.
  if (!item) return FailFound(call, item.Err());
  call.Data(*item);
}

void Node::UpdateNode(web::Context& c) const {
  Call call(c, "UpdateNode error: %s");
  auto id = call.PathID("id");
  if (!id) return;
  http_common::UpdateNodeRequest req;
  if (!call.Bind(req) || !CheckAddress(call, req.IP)) return;
  // The order is name, address, description, while `Create` takes the address last; swapped text
  // arguments may well compile without a warning.
  call.Reply(svc::Service(db_, cfg_, clients_).UpdateNode(*id, req.Name, req.IP, req.Description));
}

void Node::DeleteNode(web::Context& c) const {
  Call call(c, "DeleteNode error: %s");
  auto id = call.PathID("id");
  if (!id) return;
  call.Reply(svc::Service(db_, cfg_, clients_).DeleteNode(*id));
}

void Node::GetNodeIDByName(web::Context& c) const {
  Call call(c, "GetNodeIDByName error: %s");
  auto name = call.Path("name");
  if (!name) return;
  auto id = svc::Service(db_, cfg_, clients_).GetNodeIDByName(*name);
  if (!id) return FailFound(call, id.Err());
  call.Data(http_common::GetNodeResponse{*id});
}

void Node::CreateNodeKeyFile(web::Context& c) const {
  Call call(c, "CreateNodeKeyFile error: %s");
  http_common::NodeKeyFile req;
  // The body is bound before the path id is read, so when both are bad the reply is about the
  // body.
  if (!call.Bind(req)) return;
  auto id = call.PathID("id");
  if (!id || !CheckKeyFile(call, req)) return;
  auto file = svc::Service(db_, cfg_, clients_).CreateNodeKeyFile(*id, req);
  if (!file) return call.Fail(file.Err());
  call.Data(http_common::SecurityIDResponse{*file});
}

void Node::GetNodeKeyFileList(web::Context& c) const {
  Call call(c, "GetNodeKeyFileList error: %s");
  auto id = call.PathID("id");
  if (!id) return;
  call.Reply(svc::Service(db_, cfg_, clients_).ListNodeKeyFiles(*id));
}

void Node::UpdateNodeKeyFile(web::Context& c) const {
  Call call(c, "UpdateNodeKeyFile error: %s");
  http_common::NodeKeyFile req;
  if (!call.Bind(req)) return;
  auto id = call.PathID("id");
  if (!id) return;
  auto file = call.PathID("file_id");
  // The content check comes last and runs only when both ids are good; `CheckKeyFile` answers for
  // itself.
  if (!file || !CheckKeyFile(call, req)) return;
  call.Reply(svc::Service(db_, cfg_, clients_).UpdateNodeKeyFile(*id, *file, req));
}

void Node::DeleteNodeKeyFile(web::Context& c) const {
  Call call(c, "DeleteNodeKeyFile error: %s");
  auto id = call.PathID("id");
  if (!id) return;
  auto file = call.PathID("file_id");
  if (!file) return;
  // The file is named together with its node, so the service can tell to which node the request
  // refers.
  call.Reply(svc::Service(db_, cfg_, clients_).DeleteNodeKeyFile(*id, *file));
}

void Node::ListIpcs(web::Context& c) const {
  Call call(c, "svc.ListIpc error: %s");
  auto id = call.PathID("id");
  if (!id) return;
  call.Reply(svc::Service(db_, cfg_, clients_).ListIpc(*id));
}

void Node::CreateIpc(web::Context& c) const {
  Call call(c, "svc.CreateIpc error: %s");
  http_common::CreateIpcRequest req;
  if (!call.Bind(req)) return;
  // The whole body goes to the service, and no id is taken from the path.
  errcode::Status st = svc::Service(db_, cfg_, clients_).CreateIpc(req);
  // Only an uncoded duplicate is translated; a failure with a code goes through `Reply` unchanged.
  if (!st.Ok() && !st.Coded() && st.Is(ErrorKind::kDuplicate)) {
    // Logged here because the reply below carries IsExistsError instead of `st`, and the original
    // message would otherwise be lost.
    logger::Errorf("svc.CreateIpc error: %s", st.Message());
    return call.Fail(errcode::IsExistsError);
  }
  call.Reply(st);
}

void Node::DeleteIpc(web::Context& c) const {
  Call call(c, "svc.DeleteIpc error: %s");
  auto id = call.PathID("ipc_id");
  if (!id) return;
  errcode::Status st = svc::Service(db_, cfg_, clients_).DeleteIpc(*id);
  if (!st.Ok()) return FailFound(call, st);
  call.Reply(st);
}

void Node::CreateAlertsMessage(web::Context& c) const {
  // This route and the next one pass the same rate object, so both kinds of alert from one node
  // are measured by one limiter.
  AgentAlert(c, svc::Service(db_, cfg_, clients_), &svc::Service::CreateAlertMessage, "CreateAlertMessage error: %s",
             *alert_rate_);
}

void Node::SafeAlertMessage(web::Context& c) const {
  AgentAlert(c, svc::Service(db_, cfg_, clients_), &svc::Service::CreateSafeAlertMessage,
             "CreateSafeAlertMessage error: %s", *alert_rate_);
}

void Node::ListNodeAlertsMessage(web::Context& c) const {
  Call call(c, "ListNodeAlertMessages error: %s");
  // The query is checked before the path id, so a bad query is reported first.
  auto q = call.ListQuery(cfg_.Page, ListNodeAlertsMessageQuery());
  if (!q) return;
  auto id = call.PathID("id");
  if (!id) return;
  call.Reply(svc::Service(db_, cfg_, clients_).ListNodeAlertMessages(*id, *q));
}

void Node::ListAlertsMessage(web::Context& c) const {
  Call call(c, "ListAlertsMessage error: %s");
  http_common::AlertListRequest req;
  if (!call.Bind(req)) return;
  // Here the filters come from the body and not from the URL, so they are first put into the query
  // form that the service's list functions take.
  auto q = AlertQuery(req);
  auto id = call.PathID("id");
  if (!id) return;
  call.Reply(svc::Service(db_, cfg_, clients_).ListAlertsMessage(*id, q));
}

void Node::UpdateNodeAlertMessage(web::Context& c) const {
  Call call(c, "UpdateNodeAlertMessage error: %s");
  auto id = call.PathID("alert_id");
  if (!id) return;
  // An alert is marked by its own id alone; no node id is read or passed.
  call.Reply(svc::Service(db_, cfg_, clients_).MarkAlertRead(*id));
}

void Node::UpdateNodeAlertsMessage(web::Context& c) const {
  Call call(c, "UpdateNodeAlertsMessage error: %s");
  http_common::NodeAlertReaded req;
  if (!call.Bind(req)) return;
  // The ids are passed as received; an empty list is not refused here.
  call.Reply(svc::Service(db_, cfg_, clients_).MarkAlertsRead(req.Ids));
}

void Node::GetNodeAlertThreshold(web::Context& c) const {
  Call call(c, "GetNodeAlertThreshold error: %s");
  auto id = call.PathID("id");
  if (!id) return;
  call.Reply(svc::Service(db_, cfg_, clients_).GetNodeAlertThreshold(*id));
}

void Node::UpdateNodeAlertThreshold(web::Context& c) const {
  Call call(c, "UpdateNodeAlertThreshold error: %s");
  auto id = call.PathID("id");
  if (!id) return;
  // The path id is read before the body, the reverse of the key file routes, which decides the
  // error that is reported when both are bad.
  http_common::NodeAlertThreshold req;
  if (!call.Bind(req)) return;
  call.Reply(svc::Service(db_, cfg_, clients_).UpdateNodeAlertThreshold(*id, req));
}

void Node::GetAlertMessageCount(web::Context& c) const {
  Call call(c, "GetAlertMessageCount error: %s");
  // The result is a plain list with no status, so there is no failure branch before the loop.
  auto counts = svc::Service(db_, cfg_, clients_).GetAlertMessageCount();
  nlohmann::ordered_json out;  // null without alerts
  // The first `push_back` turns the null value into an array.
  for (const auto& one : counts) out.push_back(http_common::ToJSON(one));
  call.Data(out);
}

void Node::UpdateNodeMaxContainers(web::Context& c) const {
  Call call(c, "svc.UpdateNodeMaxContainers error: %s");
  auto id = call.PathID("id");
  if (!id) return;
  http_common::UpdateNodeMaxCrisRequest req;
  if (!call.Bind(req)) return;
  // The limit is passed on without a range check, so its bounds are the service's concern.
  call.Reply(svc::Service(db_, cfg_, clients_).UpdateNodeMaxContainers(*id, req.MaxContainer));
}

void Node::GetNodeMaxContainers(web::Context& c) const {
  Call call(c, "GetNodeMaxContainers error: %s");
  auto id = call.PathID("id");
  if (!id) return;
  auto max = svc::Service(db_, cfg_, clients_).GetNodeMaxContainers(*id);
  if (!max) return FailFound(call, max.Err());
  // The reply wraps the bare number in an object, so the client reads it from a named field.
  call.Data(http_common::UpdateNodeMaxCrisResp{*max});
}

}  // namespace server::api::node
