/*
 * Answers the HTTP requests for a container's network settings by checking path and body and
 * handing the work to a service object built for that one request from the shared database, agent
 * clients and background pool. A handler takes the node id first, then the other path values, then
 * the body, and stops at the first one refused. The helpers that return nullopt or false have
 * already sent the failure, so their callers must return without replying again. The three route
 * groups differ on purpose in two things: which node ids they accept, and whether a service error
 * reaches the client as it is or behind a fixed code.
 */
#include "internal/server/api/container_network/container_network.h"

#include <charconv>

#include "internal/server/api/handler.h"
#include "internal/server/service/node_network_whitelist/node_network_whitelist.h"
#include "pkg/http-common/network.h"
#include "pkg/http-common/template.h"
#include "pkg/logger/logger.h"
#include "pkg/response/response.h"

namespace server::api::container_network {

namespace nnw = service::node_network_whitelist;
namespace net = service::network;

namespace {

// Parses the whole text as a decimal, or gives nullopt. from_chars skips no blanks and takes no
// plus sign, so "12" gives 12 and "-5" gives -5, while "+5", " 5" and a number beyond 64 bits
// fail.
std::optional<int64_t> Signed(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing characters: for "12ab" from_chars succeeds with 12 but stops at
  // the "a", which would otherwise pass as node 12.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A status without a code matches nothing; the first test also keeps the dereference valid.
bool Is(const errcode::Status& st, const errcode::Error& e) { return st.Coded() && *st.Coded() == e; }

// Failures the interface services add to the fixed answers: bad values,
// an interface the node holds, and a node the view cannot reach.
bool PassedOn(const errcode::Status& st) {
  // Callers use this to choose between the service's own error and the route's general one. A true
  // result sends the status unchanged; otherwise the detail stays in the log, unless the caller
  // names a further code to let through.
  return Is(st, errcode::InvalidParams) || Is(st, errcode::IsBeingUsedError) || Is(st, errcode::GetGrpcClientError) ||
         Is(st, errcode::NodeNotFound);
}

// Writes the reply straight to the context, with a message and no data field. The ordered JSON
// keeps "code" ahead of "msg".
void Fixed(web::Context& c, const char* msg) { c.JSON(200, nlohmann::ordered_json{{"code", 200}, {"msg", msg}}); }

// The default stands in only for a value GetQuery does not return. One that is there but is no
// number becomes 0: with default "1", no page gives 1 and "abc" gives 0. Negative numbers pass
// through, as no range is checked here.
int QueryInt(const Call& call, const QuerySpec& query_params, const char* key, const char* def) {
  auto v = call.GetQuery(query_params, key);
  return static_cast<int>(Signed(v ? *v : def).value_or(0));
}

// The node id of the interface routes: a positive decimal.
std::optional<uint64_t> InterfaceNode(Call& call) {
  auto id = Signed(call.Ctx().Param("node_id"));
  // Zero is refused along with negatives, so the cast to unsigned below cannot wrap.
  if (!id || *id <= 0) {
    logger::Errorf("invalid node ID: %s", call.Ctx().Param("node_id"));
    call.Fail(errcode::InvalidNodeIDError);
    return std::nullopt;
  }
  return static_cast<uint64_t>(*id);
}

// The node id and name of the whitelist rule routes.
bool RuleTarget(Call& call, uint64_t& node, std::string& name) {
  // Accepts the same ids as InterfaceNode but answers with InvalidParams and a detail text, so the
  // two are not interchangeable for a client that reads error codes.
  auto id = Signed(call.Ctx().Param("node_id"));
  if (!id || *id <= 0) {
    logger::Errorf("Invalid node ID: %s", call.Ctx().Param("node_id"));
    call.Fail(errcode::InvalidParams.WithDetails("invalid node ID"));
    return false;
  }
  name = call.Ctx().Param("name");
  if (name.empty()) {
    logger::Errorf("Container name is required");
    call.Fail(errcode::InvalidParams.WithDetails("container name is required"));
    return false;
  }
  // Set last, so the caller may rely on both outputs only when the result is true; a failed call
  // can leave the node at its old value.
  node = static_cast<uint64_t>(*id);
  return true;
}

// The node id of the network-process routes: any decimal; a negative one
// names no node.
std::optional<uint64_t> ProcessNode(Call& call) {
  auto id = Signed(call.Ctx().Param("node_id"));
  if (!id) {
    call.Fail(errcode::InvalidParams.WithDetails("无效的节点ID"));
    return std::nullopt;
  }
  // Mapping to 0 keeps a negative id from wrapping into a huge unsigned one: "-3" becomes 0, not
  // 18446744073709551613. A literal "0" is let through too, unlike on the other two route groups.
  return *id < 0 ? 0 : static_cast<uint64_t>(*id);
}

}  // namespace

// ---- interfaces ------------------------------------------------------------------

void ContainerNetwork::CreateContainerNetwork(web::Context& c) const {
  Call call(c, "failed to create network: %s");
  auto node = InterfaceNode(call);
  if (!node) return;
  std::string name = c.Param("name");
  if (name.empty()) return call.Fail(errcode::ContainerNameRequiredError);
  http_common::CreateOrUpdateNetworkRequest req;
  if (!call.Bind(req)) return;
  // Lives on the stack and is lent by address to the service, so it must be declared before that
  // call and outlast it.
  net::Network view(db_, clients_);
  auto id = nnw::ContainerNetworkConfig({db_, clients_, background_}, &view).CreateNetwork(*node, name, req);
  if (!id) {
    logger::Errorf("failed to create network: %s", id.Message());
    // An existing configuration is reported by its own code, since the client can act on it; the
    // remaining failures become the general add error, and only the log line above tells them
    // apart.
    if (PassedOn(id.Err()) || Is(id.Err(), errcode::ContainerNetworkConfigAlreadyExisted)) return call.Fail(id.Err());
    return call.Fail(errcode::ContainerNetworkConfigAddError);
  }
  call.Data(http_common::CreateContainerNetworkResponse{true, *id});
}

void ContainerNetwork::ListContainerNetworks(web::Context& c) const {
  Call call(c, "failed to list networks: %s");
  auto node = InterfaceNode(call);
  if (!node) return;
  std::string name = c.Param("name");
  if (name.empty()) return call.Fail(errcode::ContainerNameRequiredError);
  // Listing hands over no network view, unlike create and update. A failure here has no passed-on
  // codes: the client gets the list error whatever the cause.
  auto rows = nnw::ContainerNetworkConfig({db_, clients_, background_}, nullptr).ListNetworks(*node, name);
  if (!rows) {
    logger::Errorf("failed to list networks: %s", rows.Message());
    return call.Fail(errcode::ContainerNetworkConfigListError);
  }
  call.Data(http_common::NetworkList{*rows});
}

namespace {

// Also checks the container name, which is why update and delete use the path's name afterwards
// without testing it again.
std::optional<uint64_t> NetworkID(Call& call) {
  const std::string text = call.Ctx().Param("network_id");
  if (call.Ctx().Param("name").empty() || text.empty()) {
    logger::Errorf("container name and network ID are required");
    call.Fail(errcode::ContainerNameAndNetworkIDRequiredError);
    return std::nullopt;
  }
  uint64_t v = 0;
  // Parses into an unsigned type, so "-1" fails at the sign rather than wrapping, and ids above
  // the signed range still fit. Zero is accepted here.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    logger::Errorf("invalid network ID: %s", text);
    call.Fail(errcode::InvalidContainerNetworkIDError);
    return std::nullopt;
  }
  return v;
}

}  // namespace

void ContainerNetwork::UpdateContainerNetwork(web::Context& c) const {
  Call call(c, "failed to update network: %s");
  auto node = InterfaceNode(call);
  if (!node) return;
  auto id = NetworkID(call);
  if (!id) return;
  http_common::CreateOrUpdateNetworkRequest req;
  if (!call.Bind(req)) return;
  net::Network view(db_, clients_);
  auto st =
      nnw::ContainerNetworkConfig({db_, clients_, background_}, &view).UpdateNetwork(*node, c.Param("name"), *id, req);
  if (!st.Ok()) {
    logger::Errorf("failed to update network: %s", st.Message());
    // A missing configuration keeps its own code, so the client can tell a wrong id from an update
    // that failed.
    if (PassedOn(st) || Is(st, errcode::ContainerNetworkConfigNotFound)) return call.Fail(st);
    return call.Fail(errcode::ContainerNetworkConfigUpdateError);
  }
  Fixed(c, "Container network updated successfully");
}

void ContainerNetwork::DeleteContainerNetwork(web::Context& c) const {
  Call call(c, "failed to delete network: %s");
  auto node = InterfaceNode(call);
  if (!node) return;
  auto id = NetworkID(call);
  if (!id) return;
  // Takes no body and no network view: node, container and network id are enough to name the
  // configuration.
  auto st =
      nnw::ContainerNetworkConfig({db_, clients_, background_}, nullptr).DeleteNetwork(*node, c.Param("name"), *id);
  if (!st.Ok()) {
    logger::Errorf("failed to delete network: %s", st.Message());
    if (PassedOn(st) || Is(st, errcode::ContainerNetworkConfigNotFound)) return call.Fail(st);
    return call.Fail(errcode::ContainerNetworkConfigDeleteError);
  }
  Fixed(c, "Container network deleted successfully");
}

// ---- whitelist rules ---------------------------------------------------------------

namespace {

// A protocol list as the request lines show it: "[tcp udp]".
std::string ProtocolList(const std::vector<std::string>& protocols) {
  std::string out = "[";
  // The space goes before each entry but the first, so one protocol gives "[tcp]" and an empty
  // list gives "[]".
  for (size_t i = 0; i < protocols.size(); ++i) out += (i ? " " : "") + protocols[i];
  return out + "]";
}

}  // namespace

void ContainerNetwork::CreateContainerNetworkWhiteList(web::Context& c) const {
  logger::Infof("Starting CreateContainerNetworkWhiteList API call");
  Call call(c, "Service layer error: %s");
  uint64_t node = 0;
  std::string name;
  if (!RuleTarget(call, node, name)) return;
  http_common::ContainerNetworkWhiteList req;
  if (!call.Bind(req)) return;
  logger::Debugf("Request received - NodeID: %d, Container: %s, CIDR: %s, Port: %d, Protocol: %s", node, name, req.CIDR,
                 req.Port, ProtocolList(req.Protocol));
  auto id = nnw::ContainerNetworkWhitelist({db_, clients_, background_}).CreateWhitelist(node, name, req);
  // Rule routes hand the service's error on as it is, with no general code in its place as on the
  // interface routes.
  if (!id) return call.Fail(id.Err());
  logger::Infof("Successfully created whitelist with ID: %s", *id);
  call.Data(http_common::CreateContainerNetworkWhiteListResponse{*id});
}

void ContainerNetwork::ListContainerNetworkWhiteList(web::Context& c) const {
  logger::Infof("Starting ListContainerNetworkWhiteList API call");
  Call call(c, "Service layer error: %s");
  uint64_t node = 0;
  std::string name;
  if (!RuleTarget(call, node, name)) return;
  logger::Debugf("Request received - NodeID: %d, Container: %s", node, name);
  auto items = nnw::ContainerNetworkWhitelist({db_, clients_, background_}).ListWhitelists(node, name);
  if (!items) return call.Fail(items.Err());
  logger::Infof("Returning %d whitelist items for container %s", items->size(), name);
  call.Data(http_common::ContainerNetworkWhiteListItems{*items});
}

void ContainerNetwork::UpdateContainerNetworkWhiteList(web::Context& c) const {
  logger::Infof("Starting UpdateContainerNetworkWhiteList API call");
  Call call(c, "Service layer error: %s");
  uint64_t node = 0;
  std::string name;
  if (!RuleTarget(call, node, name)) return;
  // The rule id stays text; only emptiness is checked here, and its form is left to the service.
  std::string rule = c.Param("whitelistid");
  if (rule.empty()) {
    logger::Errorf("Whitelist ID is required");
    return call.Fail(errcode::InvalidParams.WithDetails("whitelist ID is required"));
  }
  http_common::ContainerNetworkWhiteList req;
  if (!call.Bind(req)) return;
  logger::Debugf("Request received - NodeID: %d, Container: %s, WhitelistID: %s, CIDR: %s, Port: %d, Protocol: %s",
                 node, name, rule, req.CIDR, req.Port, ProtocolList(req.Protocol));
  auto st = nnw::ContainerNetworkWhitelist({db_, clients_, background_}).UpdateWhitelist(node, name, rule, req);
  if (!st.Ok()) return call.Fail(st);
  logger::Infof("Successfully updated whitelist with ID: %s", rule);
  call.Reply(st);
}

void ContainerNetwork::DeleteContainerNetworkWhiteList(web::Context& c) const {
  logger::Infof("Starting DeleteContainerNetworkWhiteList API call");
  Call call(c, "Service layer error: %s");
  uint64_t node = 0;
  std::string name;
  if (!RuleTarget(call, node, name)) return;
  std::string rule = c.Param("whitelistid");
  if (rule.empty()) {
    logger::Errorf("Whitelist ID is required");
    return call.Fail(errcode::InvalidParams.WithDetails("whitelist ID is required"));
  }
  logger::Debugf("Request received - NodeID: %d, Container: %s, WhitelistID: %s", node, name, rule);
  auto st = nnw::ContainerNetworkWhitelist({db_, clients_, background_}).DeleteWhitelist(node, name, rule);
  if (!st.Ok()) return call.Fail(st);
  logger::Infof("Successfully deleted whitelist with ID: %s", rule);
  call.Reply(st);
}

// ---- network-process whitelist ---------------------------------------------------

void ContainerNetwork::EnableNetworkProcessWhitelist(web::Context& c) const {
  Call call(c, "EnableNetworkProcessWhitelist error: %s");
  auto node = ProcessNode(call);
  if (!node) return;
  http_common::UpdateNetworkWhitelistRequest req;
  if (!call.Bind(req)) return;
  // Reply receives the status whether the call succeeded or failed, so no separate failure branch
  // is needed.
  call.Reply(nnw::ContainerNetworkProcessWhitelist({db_, clients_, background_})
                 .EnableWhitelist(c.Param("name"), *node, req.Enable));
}

void ContainerNetwork::GetNetworkProcessWhitelistEnable(web::Context& c) const {
  Call call(c, "GetNetworkProcessWhitelistEnable error: %s");
  auto node = ProcessNode(call);
  if (!node) return;
  auto on =
      nnw::ContainerNetworkProcessWhitelist({db_, clients_, background_}).GetWhitelistStatus(c.Param("name"), *node);
  // Tests whether the lookup failed, not whether the whitelist is on; a disabled whitelist is a
  // successful answer carrying false.
  if (!on) return call.Fail(on.Err());
  call.Data(http_common::GetNetworkWhitelistEnabledResponse{*on});
}

const QuerySpec& ContainerNetwork::GetContainerNetworkProcessWhitelistListQuery() {
  // Built once on first use, which C++ makes thread-safe, and kept until exit, so the returned
  // reference stays valid. The 20 here and the "20" fallback in the list handler are separate
  // literals; change them together.
  static const QuerySpec query_params = PageSpec(20);
  return query_params;
}

void ContainerNetwork::GetContainerNetworkProcessWhitelistList(web::Context& c) const {
  Call call(c, "GetContainerNetworkProcessWhitelistList error: %s", Call::kDetailed);
  auto node = ProcessNode(call);
  if (!node) return;
  auto items =
      nnw::ContainerNetworkProcessWhitelist({db_, clients_, background_})
          .GetWhitelistItems(c.Param("name"), *node,
                             QueryInt(call, GetContainerNetworkProcessWhitelistListQuery(), "page", "1"),
                             QueryInt(call, GetContainerNetworkProcessWhitelistListQuery(), "page_size", "20"));
  if (!items) return call.Fail(items.Err());
  http_common::ContainerNetworkProcessWhitelistListResponse out;
  // Row ids go out as decimal strings, 7 as "7". With no items the loop adds nothing and the reply
  // is still a success.
  for (const auto& it : *items) out.Whitelist.push_back({std::to_string(it.ID), it.ProcessPath});
  call.Data(out);
}

void ContainerNetwork::CreateContainerNetworkProcessWhitelist(web::Context& c) const {
  Call call(c, "CreateContainerNetworkProcessWhitelist error: %s", Call::kDetailed);
  auto node = ProcessNode(call);
  if (!node) return;
  http_common::CreateOrUpdateContainerNetworkProcessWhitelistRequest req;
  if (!call.Bind(req)) return;
  auto id = nnw::ContainerNetworkProcessWhitelist({db_, clients_, background_})
                .AddWhitelistItem(c.Param("name"), *node, req.ProcessPath);
  if (!id) return call.Fail(id.Err());
  call.Data(http_common::CreateContainerNetworkProcessWhitelistResponse{*id});
}

void ContainerNetwork::UpdateContainerNetworkProcessWhitelist(web::Context& c) const {
  Call call(c, "UpdateContainerNetworkProcessWhitelist error: %s");
  auto node = ProcessNode(call);
  if (!node) return;
  std::string item = c.Param("network_process_whitelist_id");
  if (item.empty()) return call.Fail(errcode::InvalidParams.WithDetails("白名单ID不能为空"));
  http_common::CreateOrUpdateContainerNetworkProcessWhitelistRequest req;
  if (!call.Bind(req)) return;
  call.Reply(nnw::ContainerNetworkProcessWhitelist({db_, clients_, background_})
                 .UpdateWhitelistItem(c.Param("name"), *node, item, req.ProcessPath));
}

void ContainerNetwork::DeleteContainerNetworkProcessWhitelist(web::Context& c) const {
  Call call(c, "DeleteContainerNetworkProcessWhitelist error: %s");
  auto node = ProcessNode(call);
  if (!node) return;
  // The item to remove is named in the body, not in the path as for update, so a delete request
  // without a valid body stops at the bind.
  http_common::DeleteContainerNetworkProcessWhitelistRequest req;
  if (!call.Bind(req)) return;
  call.Reply(nnw::ContainerNetworkProcessWhitelist({db_, clients_, background_})
                 .RemoveWhitelistItem(c.Param("name"), *node, req.NetworkProcessWhitelistID));
}

}  // namespace server::api::container_network
