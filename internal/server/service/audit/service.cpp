/*
 * Turns audited requests into rows of the audit table and reads those rows back. GetAuditLogInfo
 * builds a recorder for a tag and lets it read the request; the caller later passes it inside a
 * snapshot to Record, which lets it read the reply and inserts its records. Create takes another
 * path and builds a record from an agent's event, after looking up its node and container.
 * Whichever way a record arrives, RowOf makes its texts storable before the insert.
 */
#include "internal/server/service/audit/service.h"

#include <fmt/format.h>

#include "internal/server/service/service-common/backend/backend.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/audit.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/setting.h"
#include "pkg/utils/utils.h"

namespace server::service::audit {

namespace m = storage::db::models;

std::string AuditInfo(const http_common::AuditLog& l) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {}}}", l.EventType, l.EventDesc, l.OperationType, l.ObjectType,
                     l.ObjectName, l.ObjectID, l.UserName, l.UserID, l.Result, l.ResultDetail, l.NodeID);
}

namespace {

// The table's texts are utf8: one the column cannot hold (a request's bytes
// that are not UTF-8, a character beyond the Basic Multilingual Plane)
// would fail the whole insert and lose the row. Such characters become
// U+FFFD instead.
struct StorableTexts {
  template <class F, class... Extra>
  void operator()(std::string_view, F& field, const Extra&...) {
    // The compile-time test lets one visitor take fields of any type: for those that are not
    // std::string the body is empty.
    if constexpr (std::is_same_v<F, std::string>) {
      if (utils::UnstorableText(field)) field = utils::ToValidUTF8(field, /*bmp_only=*/true);
    }
  }
};

m::Audit RowOf(const http_common::AuditLog& l) {
  m::Audit a;
  // Assigns only the AuditLog part; whatever else the row holds keeps its default. The cleaning
  // below works on this copy, so the caller's record stays as it was.
  static_cast<http_common::AuditLog&>(a) = l;
  StorableTexts texts;
  static_cast<http_common::AuditLog&>(a).Visit(texts);
  return a;
}

}  // namespace

Expected<RecorderPtr> Service::GetAuditLogInfo(web::Context& c, Tag tag) const {
  const TagDetail* detail = FindTag(tag);
  Factory factory = FactoryFor(tag);
  if (!detail || !factory) return Status::Failf("impl.BuildAuditRequest: no audit tag {}", tag);
  // Only a JSON body is read: an upload is never held for the audit trail.
  // The parse is the request's one parse, so the handler's binding sees the
  // same value, or the same refusal of a body nested too deep.
  RequestBody body;
  std::optional<uint64_t> length = c.ContentLength();
  std::shared_ptr<const web::ParsedBody> parsed;
  // An absent length compares unequal to 0, so a body of undeclared length is still parsed; only a
  // declared length of 0 skips the parse.
  if (length != uint64_t{0} && IsJSON(c.Header("Content-Type"))) {
    parsed = web::ParseBodyOnce(c);
    if (parsed->read) {
      // These are raw pointers into what parsed owns. They hold for the BuildAuditRequest call
      // below, so a recorder must copy what it needs later.
      body.parse = parsed.get();
      body.json = parsed->value.get();
      body.truncated = parsed->size > kMaxCapturedBytes;
    } else {
      // Without a read body only the declared length can tell; an absent length counts as not
      // truncated.
      body.truncated = length && *length > kMaxCapturedBytes;
    }
  }
  RecorderPtr rec = factory(db_, *detail);
  if (Status st = rec->BuildAuditRequest(c, body); !st.Ok()) return st.Wrap("impl.BuildAuditRequest");
  return rec;
}

Status Service::Record(const AuditSnapshot& snapshot) const {
  if (Status st = snapshot.recorder->BuildAuditResponse(snapshot); !st.Ok()) return st.Wrap("audit.BuildAuditResponse");
  for (const auto& log : snapshot.recorder->Complete()) {
    // No transaction is opened here: if the second of three inserts fails, the first row stays and
    // the third is not tried.
    if (Status st = Insert(log); !st.Ok())
      return st.Wrap(fmt::format("dbAudit.Create error, auditInfo: {}", AuditInfo(log)));
  }
  return {};
}

Status Service::Insert(const http_common::AuditLog& log) const {
  m::Audit row = RowOf(log);
  return row.Create(db_);
}

Status Service::Insert(const std::vector<http_common::AuditLog>& logs) const {
  std::vector<m::Audit> rows;
  rows.reserve(logs.size());
  for (const auto& log : logs) rows.push_back(RowOf(log));
  return storage::db::CreateMany(db_, rows);
}

Expected<http_common::GetAuditLogListResponses> Service::List(const http_common::Queries& q) const {
  auto rows = m::Audit().List(db_, q);
  if (!rows) return rows.Err().Wrap("GetUsers.List");
  http_common::GetAuditLogListResponses out;
  out.pager = *q.pager;
  out.Items.reserve(rows->size());
  for (const auto& r : *rows) {
    http_common::AuditLogItem item;
    item.ID = r.ID;
    item.CreatedAt = r.CreatedAt;
    item.Log = r;
    out.Items.push_back(std::move(item));
  }
  // Counts by the filter alone, without the pager: with 45 matches and pages of 20, Items holds
  // one page while TotalRows is 45.
  auto total = m::Audit().Count(db_, q.query);
  if (!total) return total.Err().Wrap("dbAudit.Count");
  out.pager.TotalRows = *total;
  return out;
}

Status Service::Create(const http_common::CreateAuditLogRequest& req) const {
  http_common::AuditLog log{.EventType = req.EventType,
                            .EventDesc = req.EventDesc,
                            .OperationType = req.OperationType,
                            .ObjectType = req.ObjectType,
                            .Result = req.Result};
  m::Node node;
  node.IP = req.NodeIP;
  // Fills node in place. It must come first because the container lookup needs node.ID; if either
  // lookup fails, nothing is stored.
  if (Status st = node.GetNodeByNameOrIP(db_); !st.Ok()) return st.Wrap("dbNode.GetNodeByNameOrIP");
  log.NodeID = node.ID;
  m::Cri probe;
  probe.NodeID = node.ID;
  probe.ContainerID = req.ContainerID;
  auto cri = probe.GetByNodeAndContainerID(db_);
  if (!cri) return cri.Err().Wrap("dbCri.GetByNodeAndContainerID");
  log.ObjectName = cri->Name;
  log.ObjectID = cri->ID;
  m::Audit row = RowOf(log);
  return row.Create(db_);
}

Status Service::UpdateCleanPolicy(int64_t months) const {
  // Clean below receives only the key, not the months, so the new value has to be stored before
  // the purge starts.
  if (Status st = m::Setting().Set(db_, kCleanPolicyKey, months); !st.Ok())
    return st.Wrap("dbSetting.UpdateAuditLogCleanPolicy");
  // Captures the DB and not this, so a queued purge needs the DB to stay alive but not the
  // Service. A failed purge is only logged, as the policy itself is already stored.
  auto clean = [&db = db_] {
    if (Status st = service_common::backend::Clean(db, kCleanPolicyKey); !st.Ok())
      logger::Errorf("backend.Clean error: %s", st.Message());
  };
  // Falls back to purging on the calling thread when there is no pool or the pool does not take
  // the task.
  if (!background_ || !background_->TrySubmit(clean)) clean();
  return {};
}

}  // namespace server::service::audit
