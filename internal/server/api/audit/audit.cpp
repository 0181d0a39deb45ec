/*
 * Serves the audit log's HTTP calls and the WebSocket over which agents report events. List and
 * the clean policy calls each build a short-lived service or settings object on the shared
 * database and answer through Call. Create first matches the peer address to a registered node,
 * then upgrades the connection and hands it to an EventStream, which stores each message as a row
 * of that node. RefusalLog limits the log lines for peers that match no node.
 */
#include "internal/server/api/audit/audit.h"

#include <memory>
#include <variant>

#include "internal/server/api/handler.h"
#include "internal/server/service/audit/service.h"
#include "internal/server/service/settings/settings.h"
#include "pkg/http-common/audit.h"
#include "pkg/logger/logger.h"
#include "pkg/response/response.h"
#include "pkg/storage/db/models/audit.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/utils/json_parse.h"
#include "pkg/utils/net.h"
#include "pkg/web/request_log.h"

namespace server::api::audit {

using namespace std::chrono_literals;

namespace svc = service::audit;
namespace m = storage::db::models;

namespace {

// The node registered under the connection's peer address, compared as
// addresses: a node stored as "10.0.0.5" is the peer "::ffff:10.0.0.5" too.
// No forwarding header counts: the agents reach the server directly.
std::optional<m::Node> NodeAt(storage::db::DB& db, const std::string& peer) {
  // Both sides are brought to canonical form. The direct lookup comes first, and the scan over all
  // nodes catches addresses stored in another spelling.
  auto want = utils::CanonicalIP(peer);
  if (!want) return std::nullopt;
  m::Node node;
  node.IP = *want;
  if (node.GetNodeByIP(db).Ok()) return node;
  // A failed listing gives the same result as no match, so the caller refuses the connection.
  auto all = m::Node().ListEntity(db);
  if (!all) return std::nullopt;
  for (auto& n : *all)
    if (utils::CanonicalIP(n.IP) == want) return std::move(n);
  return std::nullopt;
}

// The events of one agent's connection, each an audit row of its node.
class EventStream final : public web::WebSocketHandler {
 public:
  EventStream(storage::db::DB& db, m::Node node) : db_(db), node_(std::move(node)) {}

  // The reply's second field says whether to end the connection: true for a malformed or foreign
  // event, false where only this message is lost.
  web::WebSocketReply OnMessage(web::WebSocket::Message msg) override {
    http_common::CreateAuditLogRequest req;
    errcode::Status bad;
    nlohmann::json j = utils::ParseJSONOrDiscarded(msg.data);
    if (j.is_discarded())
      bad = errcode::Status::Fail("invalid character in JSON message");
    else
      bad = http_common::FromJSON(j, req);
    if (!bad.Ok()) {
      logger::Errorf("bad request: %s", bad.Message());
      return {bad.Message(), true};
    }
    // An agent reports its own node's events only.
    if (!utils::SameIP(req.NodeIP, node_.IP)) return {errcode::ForbiddenError.Text(), true};
    // Replaces the agent's spelling with the stored one, so the row carries the same address text
    // as the node's record.
    req.NodeIP = node_.IP;
    if (errcode::Status st = svc::Service(db_).Create(req); !st.Ok()) {
      logger::Warnf("svc.CreateAuditLog error: %s", st.Message());
      // A container the node does not have (yet) costs this message only.
      return {st.Message(), !st.Is(errcode::ErrorKind::kNotFound)};
    }
    return {};
  }

  void OnEnd(const errcode::Status& why) override { logger::Errorf("clientConn.ReadMessage: %s", why.Message()); }

 private:
  // Borrowed, so the database must outlive every open connection; the node below is the stream's
  // own copy.
  storage::db::DB& db_;
  const m::Node node_;
};

}  // namespace

const QuerySpec& Audit::ListQuery() {
  // Built on the first call and shared by later ones.
  static const QuerySpec query_params = ListSpec(storage::db::models::Audit::Schema().def());
  return query_params;
}

void Audit::List(web::Context& c) const {
  Call call(c, "audit.List error: %s");
  auto q = call.ListQuery(cfg_.Page, ListQuery());
  if (!q) return;
  call.Reply(svc::Service(db_).List(*q));
}

void Audit::GetCleanPolicy(web::Context& c) const {
  Call call(c, "get setting audit.log.clean.policy failed, error: %s", Call::kDetailed);
  auto value = service::settings::Settings(db_).GetSetting(svc::kCleanPolicyKey);
  if (!value) return call.Fail(value.Err());
  nlohmann::ordered_json reply;
  // Keeps the type of the stored value, so a number is not sent as a string.
  std::visit([&reply](const auto& v) { reply["value"] = v; }, *value);
  call.Data(reply);
}

void Audit::UpdateCleanPolicy(web::Context& c) const {
  Call call(c, "svc.UpdateCleanPolicy error: %s");
  http_common::UpdateAuditCleanPolicyRequest req;
  if (!call.Bind(req)) return;
  // The minimum itself is allowed: with MinMonth 6, 5 is refused and 6 passes.
  if (req.Month < cfg_.Audit.MinMonth)
    return call.Fail(errcode::InvalidParams.WithDetails("must >= " + std::to_string(cfg_.Audit.MinMonth)));
  call.Reply(svc::Service(db_, background_).UpdateCleanPolicy(req.Month));
}

// Returns how many refusals the next log line stands for, or 0 to stay silent. The first knock
// gives 1; three more within the minute give 0 each, and one after it gives 4.
uint64_t RefusalLog::Due(const std::string& address) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  // Entries logged within the last minute are kept even above 4096, since dropping them would let
  // their addresses log again too soon.
  if (seen_.size() > 4096) std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.logged >= 1min; });
  auto [it, fresh] = seen_.try_emplace(address, Seen{now, 0});
  Seen& s = it->second;
  ++s.since;
  if (!fresh && now - s.logged < 1min) return 0;
  uint64_t n = s.since;
  s = {now, 0};
  return n;
}

void Audit::Create(web::Context& c) const {
  // Checked before the upgrade, so that a refusal can still be sent as an ordinary HTTP response.
  auto node = NodeAt(db_, c.ClientIP());
  if (!node) {
    // The request log would take a line per knock; this line says it once
    // a minute.
    c.Set(web::kSkipRequestLog, true);
    if (uint64_t n = refusals_->Due(c.ClientIP()); n == 1)
      logger::Warnf("audit websocket refused: no node is registered at %s", c.ClientIP());
    else if (n > 1)
      logger::Warnf("audit websocket refused: no node is registered at %s (%d times since the last line)", c.ClientIP(),
                    n);
    return response::HttpResponse(c, errcode::ForbiddenError);
  }
  auto ws = c.UpgradeWebSocket();
  if (!ws) return logger::Errorf("websocket upgrade error: %s", ws.Message());
  // The stream is held by shared pointer because it has to live on after this method returns.
  if (errcode::Status st = (*ws)->ServeAsync(std::make_shared<EventStream>(db_, std::move(*node)), {}); !st.Ok())
    logger::Errorf("websocket upgrade error: %s", st.Message());
}

}  // namespace server::api::audit
