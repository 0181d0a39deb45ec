// The node network routes: the view, the whitelist rules and the
// network-process whitelist of a node.
#include <charconv>

#include "internal/server/api/handler.h"
#include "internal/server/api/node/node.h"
#include "internal/server/service/node_network_whitelist/node_network_whitelist.h"
#include "pkg/http-common/network.h"
#include "pkg/response/response.h"

namespace server::api::node {

namespace nnw = service::node_network_whitelist;
namespace net = service::network;

namespace {

// A signed decimal path number; nullopt (after answering InvalidParams with
// `detail`, or with the parser's text when `detail` is empty) when it does
// not parse.
std::optional<int64_t> SignedID(Call& call, const std::string& text, const char* detail) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end test refuses trailing characters, so "12a" fails although 12 was read. A minus sign is
  // accepted but a plus is not: "-3" gives -3 and "+3" is refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    // With a null `detail` the reply quotes the input, so "12a" is answered with: strconv.Atoi:
    // parsing "12a": invalid syntax.
    call.Fail(
        errcode::InvalidParams.WithDetails(detail ? detail : "strconv.Atoi: parsing \"" + text + "\": invalid syntax"));
    return std::nullopt;
  }
  return v;
}

// A node id that no node has stands for a negative one.
uint64_t NodeOf(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// The unsigned 32-bit node id of the whitelist rule routes.
std::optional<uint64_t> RuleNodeID(Call& call) {
  // The rule routes use the service's own parser instead of `SignedID`, so what counts as a valid
  // node id is decided in one place with the rules.
  auto id = nnw::ParseRuleID(call.Ctx().Param("id"));
  if (!id) {
    call.Fail(errcode::InvalidParams.WithDetails("无效的节点ID"));
    return std::nullopt;
  }
  return *id;
}

// A coded failure as it is, any other as `fallback`.
void FailOr(Call& call, const errcode::Status& st, const errcode::Error& fallback) {
  // The code chosen by the service is more exact than the route's general one, so it wins;
  // `fallback` covers failures that carry no code.
  if (st.Coded()) return call.Fail(st);
  call.Fail(fallback);
}

// `def` stands in only for an absent parameter. Text that is present but empty, malformed or too
// large for an int gives 0, not the default: without "page" the result is 1, with "page=abc" it is
// 0, and the service has to deal with that 0.
int QueryInt(const Call& call, const QuerySpec& query_params, const char* key, const char* def) {
  auto v = call.GetQuery(query_params, key);
  std::string text = v ? *v : def;
  int out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return out;
}

}  // namespace

void Node::GetNodeNetworks(web::Context& c) const {
  Call call(c, "GetNodeNetworks error: %s");
  auto text = call.Path("id");
  if (!text) return;
  // The null detail selects the parser's own text for a bad id, where the process whitelist routes
  // below give a fixed message.
  auto id = SignedID(call, *text, nullptr);
  if (!id) return;
  // A negative id passes the parser and is looked up as 0, so "-3" ends as an unknown node rather
  // than as a bad parameter.
  auto view = net::Network(db_, clients_).GetNodeNetwork(NodeOf(*id));
  if (!view) return FailOr(call, view.Err(), errcode::NodeNetworkInfoGetError);
  call.Data(*view);
}

void Node::GetAllPlatformNetworks(web::Context& c) const {
  Call call(c, "GetAllPlatformNetworks error: %s");
  auto all = net::Network(db_, clients_).GetAllPlatformNetworks();
  // Any failure is answered with this one code, even if the service gave a code of its own.
  if (!all) return call.Fail(errcode::PlatformNetworkInfoGetError);
  call.Data(http_common::AllPlatformNetworksResponse{*all});
}

void Node::CreateNodeNetworkWhiteList(web::Context& c) const {
  Call call(c, "CreateNodeNetworkWhiteList error: %s");
  auto id = RuleNodeID(call);
  // `RuleNodeID` has already answered a bad id, so a second reply here would be wrong; the same
  // holds for the early returns after `SignedID`.
  if (!id) return;
  http_common::NodeNetworkWhiteList req;
  if (!call.Bind(req)) return;
  // The whitelist service gets a pointer to this view, so the view must be declared first and stay
  // alive until the call returns.
  net::Network view(db_, clients_);
  auto r = nnw::NodeNetworkWhitelist({db_, clients_, background_}, &view).CreateRule(*id, req);
  if (!r) return FailOr(call, r.Err(), errcode::NetworkWhitelistAddError);
  call.Data(*r);
}

void Node::ListNodeNetworkWhiteList(web::Context& c) const {
  Call call(c, "ListNodeNetworkWhiteList error: %s");
  auto id = RuleNodeID(call);
  if (!id) return;
  // Listing gets no network view, while the three routes that change a rule pass one.
  auto r = nnw::NodeNetworkWhitelist({db_, clients_, background_}, nullptr).ListRules(*id);
  if (!r) return call.Fail(errcode::NetworkWhitelistGetError);
  call.Data(*r);
}

void Node::UpdateNodeNetworkWhiteList(web::Context& c) const {
  Call call(c, "UpdateNodeNetworkWhiteList error: %s");
  auto id = RuleNodeID(call);
  if (!id) return;
  std::string rule = c.Param("whitelistid");
  // The rule id stays text, and only an empty one is refused here; any other form is left to the
  // service to judge.
  if (rule.empty()) return call.Fail(errcode::InvalidParams.WithDetails("规则ID不能为空"));
  http_common::NodeNetworkWhiteList req;
  if (!call.Bind(req)) return;
  net::Network view(db_, clients_);
  auto r = nnw::NodeNetworkWhitelist({db_, clients_, background_}, &view).UpdateRule(*id, rule, req);
  if (!r) return FailOr(call, r.Err(), errcode::NetworkWhitelistUpdateError);
  call.Data(*r);
}

void Node::DeleteNodeNetworkWhiteList(web::Context& c) const {
  Call call(c, "DeleteNodeNetworkWhiteList error: %s");
  auto id = RuleNodeID(call);
  if (!id) return;
  std::string rule = c.Param("whitelistid");
  if (rule.empty()) return call.Fail(errcode::InvalidParams.WithDetails("规则ID不能为空"));
  net::Network view(db_, clients_);
  auto st = nnw::NodeNetworkWhitelist({db_, clients_, background_}, &view).DeleteRule(*id, rule);
  if (!st.Ok()) return FailOr(call, st, errcode::NetworkWhitelistDeleteError);
  // Deleting yields only a status, so the success body is this fixed message instead of a stored
  // rule.
  call.Data(nlohmann::ordered_json{{"msg", "节点网络白名单删除成功"}});
}

void Node::EnableNodeNetworkWhitelist(web::Context& c) const {
  Call call(c, "EnableNodeNetworkWhitelist error: %s");
  auto id = SignedID(call, c.Param("id"), "无效的节点ID");
  if (!id) return;
  http_common::UpdateNetworkWhitelistRequest req;
  if (!call.Bind(req)) return;
  // `Reply` takes the service's status directly, since switching the whitelist on or off has no
  // data to return.
  call.Reply(nnw::NodeNetworkProcessWhitelist({db_, clients_, background_})
                 .EnableNodeNetworkProcessWhitelist(NodeOf(*id), req.Enable));
}

void Node::GetWhitelistEnable(web::Context& c) const {
  // This route alone builds its `Call` with `kDetailed`; keep the flag when copying the pattern of
  // its neighbours.
  Call call(c, "GetWhitelistEnable error: %s", Call::kDetailed);
  auto id = SignedID(call, c.Param("id"), "无效的节点ID");
  if (!id) return;
  auto on = nnw::NodeNetworkProcessWhitelist({db_, clients_, background_}).GetWhitelistStatus(NodeOf(*id));
  if (!on) return call.Fail(on.Err());
  call.Data(http_common::GetNetworkWhitelistEnabledResponse{*on});
}

const QuerySpec& Node::GetNodeProcessWhitelistListQuery() {
  // The page size 20 here is repeated as the text default in the handler below; change both
  // together, or the published query and the handler will differ.
  static const QuerySpec query_params = PageSpec(20);
  return query_params;
}

void Node::GetNodeProcessWhitelistList(web::Context& c) const {
  Call call(c, "GetNodeProcessWhitelistList error: %s");
  auto id = SignedID(call, c.Param("id"), "无效的节点ID");
  if (!id) return;
  // Page and size reach the service without a range check, so 0 and negative numbers arrive there
  // as they are.
  auto page = nnw::NodeNetworkProcessWhitelist({db_, clients_, background_})
                  .GetWhitelistItems(NodeOf(*id), QueryInt(call, GetNodeProcessWhitelistListQuery(), "page", "1"),
                                     QueryInt(call, GetNodeProcessWhitelistListQuery(), "page_size", "20"));
  if (!page) return call.Fail(page.Err());
  http_common::NetworkProcessWhitelistListResponse out;
  // Ids leave as decimal text, so item 7 is sent as "7"; the client hands that text back in the
  // path of the update and delete routes.
  for (const auto& it : page->items) out.NetworkProcessWhitelistList.push_back({std::to_string(it.ID), it.ProcessPath});
  call.Data(out);
}

void Node::CreateNodeProcessWhitelist(web::Context& c) const {
  Call call(c, "CreateNodeProcessWhitelist error: %s");
  auto id = SignedID(call, c.Param("id"), "无效的节点ID");
  if (!id) return;
  http_common::CreateOrUpdateNetworkProcessWhitelistRequest req;
  if (!call.Bind(req)) return;
  auto r = nnw::NodeNetworkProcessWhitelist({db_, clients_, background_}).AddWhitelistItem(NodeOf(*id), req.Path);
  if (!r) return call.Fail(r.Err());
  // The new id is sent as text, in the same form as in the list, so a client can use either one in
  // a later path.
  call.Data(http_common::CreateNetworkProcessWhitelistResponse{std::to_string(*r)});
}

void Node::UpdateNodeProcessWhitelist(web::Context& c) const {
  Call call(c, "UpdateNodeProcessWhitelist error: %s");
  auto id = SignedID(call, c.Param("id"), "无效的节点ID");
  if (!id) return;
  // Both path ids are checked before the body is read, so a bad id is reported even when the body
  // is bad too.
  auto item = SignedID(call, c.Param("process_whitelist_id"), "无效的白名单ID");
  if (!item) return;
  http_common::CreateOrUpdateNetworkProcessWhitelistRequest req;
  if (!call.Bind(req)) return;
  // The item is passed together with its node, and a negative id of either kind becomes 0 before
  // the call.
  call.Reply(nnw::NodeNetworkProcessWhitelist({db_, clients_, background_})
                 .UpdateWhitelistItem(NodeOf(*id), NodeOf(*item), req.Path));
}

void Node::DeleteNodeProcessWhitelist(web::Context& c) const {
  Call call(c, "DeleteNodeProcessWhitelist error: %s");
  auto id = SignedID(call, c.Param("id"), "无效的节点ID");
  if (!id) return;
  // The node id is parsed first, so when both are bad the reply names the node id.
  auto item = SignedID(call, c.Param("process_whitelist_id"), "无效的白名单ID");
  if (!item) return;
  call.Reply(
      nnw::NodeNetworkProcessWhitelist({db_, clients_, background_}).RemoveWhitelistItem(NodeOf(*id), NodeOf(*item)));
}

}  // namespace server::api::node
